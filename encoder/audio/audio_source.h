// The sound file a run puts beside its video (OXL_AUDIO), opened before
// anything starts. A WAV stream is read as the run goes, from a file or a
// pipe, its header checked here; any other format is read whole, for the
// browser to decode, within kMaxAudioFileBytes.
#ifndef ENCODER_AUDIO_AUDIO_SOURCE_H_
#define ENCODER_AUDIO_AUDIO_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/task/error.h"
#include "base/task/signal.h"
#include "encoder/audio/wav_reader.h"
#include "encoder/input/png_split.h"

namespace encoder {

// The largest compressed file the browser is given to decode whole. Its
// decoder holds the file and all of its samples, as float32 at 48 kHz,
// about 44 MB of the browser's memory per minute of sound (a 16 MB MP3 of
// 17 minutes took the browser from 435 to 1,165 MiB): 12 MiB is some 13
// minutes of MP3 at 128 kbit/s, about 560 MB more, the browser then near
// 1 GiB. FLAC or a higher bitrate holds fewer minutes in it, a lower bitrate
// more. WAV has no limit: it is read as it plays.
inline constexpr size_t kMaxAudioFileBytes = size_t{12} << 20;

// Opens `path` for reading, as given; the error names the path and the
// cause.
base::Result<int> OpenAudioFile(const std::string& path);

class AudioSource {
 public:
  enum class Kind { kPCM, kFile };

  // Takes `fd` (from OpenAudioFile) and reads what must come first: a
  // WAV's header, or a whole compressed file. The error is one line,
  // "<path>: <cause>".
  static base::Result<std::unique_ptr<AudioSource>> Read(int fd,
                                                         std::string path);
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  Kind kind() const { return wav_ ? Kind::kPCM : Kind::kFile; }
  const std::string& path() const { return path_; }

  // kPCM: the samples' rate and the channels they are handed on in (one or
  // two), and the next frames, as WavReader::ReadFrames; 0 once they end,
  // or once `stop` (StopOn) closed while the input had nothing to read.
  int64_t rate() const;
  int channels() const;
  size_t ReadFrames(float* out, size_t max_frames);
  void StopOn(const base::Signal& stop);

  // kFile: the file's bytes.
  std::shared_ptr<const std::string> bytes() const { return bytes_; }

 private:
  class Replay;
  AudioSource(int fd, std::string path);

  const int fd_;
  const std::string path_;
  std::unique_ptr<Replay> reader_;
  std::optional<WavReader> wav_;
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace encoder

#endif  // ENCODER_AUDIO_AUDIO_SOURCE_H_
