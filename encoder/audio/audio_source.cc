/*
 * Opens an audio input and sorts it by its first bytes into one of two forms. A WAV stays a
 * stream: ReadFrames pulls samples through the WAV reader, which reads the descriptor by way of
 * Replay. Other input is read whole into memory during Read, and ReadFrames then gives 0 frames.
 * OpenAudioFile yields a descriptor that Read takes over, and the AudioSource closes it when
 * destroyed.
 */
#include "encoder/audio/audio_source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace encoder {

// The descriptor's reader, which first gives back the bytes read to tell
// the format.
class AudioSource::Replay : public ByteReader {
 public:
  Replay(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    // A read never joins the head and the descriptor, so it may return less than cap: with a
    // 12-byte head and cap 8, reads give 8, then 4, then go to the descriptor.
    if (pos_ < head_.size()) {
      const size_t n = std::min(cap, head_.size() - pos_);
      memcpy(buf, head_.data() + pos_, n);
      pos_ += n;
      return {n, false};
    }
    return fd_.Read(buf, cap);
  }
  void StopOn(const base::Signal& stop) override { fd_.StopOn(stop); }

 private:
  FdReader fd_;
  std::string head_;
  size_t pos_ = 0;
};

base::Result<int> OpenAudioFile(const std::string& path) {
  // A named FIFO's open waits for its writer: opened without one, it would
  // read as empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::New("cannot open OXL_AUDIO " + path + ": " +
                            strerror(errno));
  }
  // Then non-blocking: a pipe that stays silent must not hold the run's
  // end, which stops the reader (FdReader waits on EAGAIN for its stop
  // signal).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Error::New("cannot open OXL_AUDIO " + path +
                            ": it is a directory");
  }
  return fd;
}

AudioSource::AudioSource(int fd, std::string path)
    : fd_(fd), path_(std::move(path)) {}

AudioSource::~AudioSource() {
  // The users go before what they use: wav_ reads through *reader_, which reads fd_.
  wav_.reset();
  reader_.reset();
  ::close(fd_);
}

base::Result<std::unique_ptr<AudioSource>> AudioSource::Read(int fd,
                                                             std::string path) {
  // From here s owns fd, so each failure return below closes it too.
  std::unique_ptr<AudioSource> s(new AudioSource(fd, std::move(path)));
  auto fail = [&s](const std::string& why) {
    return base::Error::New(s->path_ + ": " + why);
  };
  // The first 12 bytes tell a WAV ("RIFF", a size, "WAVE").
  FdReader fd_reader(fd);
  std::string head;
  bool ended = false;
  // A pipe may deliver fewer bytes than asked for. Asking only for the missing ones leaves
  // everything after byte 12 in the descriptor.
  while (head.size() < 12 && !ended) {
    uint8_t buf[12];
    const ByteReader::ReadResult r = fd_reader.Read(buf, 12 - head.size());
    head.append(reinterpret_cast<const char*>(buf), r.n);
    ended = r.ended;
  }
  if (head.empty()) return fail("the file is empty");
  const bool wav = head.size() == 12 && head.compare(0, 4, "RIFF") == 0 &&
                   head.compare(8, 4, "WAVE") == 0;
  if (wav) {
    s->reader_ = std::make_unique<Replay>(fd, std::move(head));
    base::Result<WavReader> w = WavReader::Open(*s->reader_);
    if (!w.ok()) return fail(w.error().text());
    s->wav_.emplace(std::move(*w));
    return s;
  }
  auto bytes = std::make_shared<std::string>(std::move(head));
  // Input that ended within its first 12 bytes skips this loop and is kept as it is.
  while (!ended) {
    const size_t old = bytes->size();
    bytes->resize(old + (size_t{1} << 16));
    const ByteReader::ReadResult r = fd_reader.Read(
        reinterpret_cast<uint8_t*>(bytes->data() + old), bytes->size() - old);
    bytes->resize(old + r.n);
    ended = r.ended;
    // Checked after each read of at most 64 KiB, so an endless input cannot grow the buffer much
    // past the limit.
    if (bytes->size() > kMaxAudioFileBytes) {
      return fail("longer than " + std::to_string(kMaxAudioFileBytes >> 20) +
                  " MiB, the most of a compressed file that the browser is "
                  "given to decode whole; pass it as WAV, which is read as it "
                  "plays: OXL_AUDIO=<(ffmpeg -nostdin -i FILE -f wav -)");
    }
  }
  s->bytes_ = std::move(bytes);
  return s;
}

int64_t AudioSource::rate() const {
  return wav_ ? static_cast<int64_t>(wav_->format().sample_rate) : 48000;
}

int AudioSource::channels() const { return wav_ ? wav_->out_channels() : 2; }

size_t AudioSource::ReadFrames(float* out, size_t max_frames) {
  return wav_ ? wav_->ReadFrames(out, max_frames) : 0;
}

void AudioSource::StopOn(const base::Signal& stop) {
  if (reader_) reader_->StopOn(stop);
}

}  // namespace encoder
