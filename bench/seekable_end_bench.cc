// The seekable recording's scan and end step on a stream the size of a
// one-hour recording at 30 fps: 108,000 frames of about 9.7 KB (about 1 GB)
// in the recorder's layout (an open Segment, a Cluster of unknown size
// every 100 frames, BlockGroups, a key frame at each Cluster's start). The
// stream is made and fed piece by piece, never held whole; the end step
// runs against a sparse file of the stream's length. Prints figures:
// the scan's time and rate, and the end step's time (the target is under
// 1 s).
//
//   build/bench/seekable_end_bench [frames] [bytes per frame]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoder/webm/ebml.h"
#include "encoder/webm/seekable_recording.h"

namespace {

using namespace encoder::webm;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string head() {
  std::string s, body;
  PutString(body, kDocType, "webm");
  PutMaster(s, kEBML, body);
  PutID(s, kSegment);
  PutSize8(s, kUnknownSize);
  body.clear();
  PutUint(body, kTimecodeScale, 1'000'000);
  PutString(body, kMuxingApp, "Chrome");
  PutString(body, kWritingApp, "Chrome");
  PutMaster(s, kInfo, body);
  std::string entry, tracks;
  PutUint(entry, kTrackNumber, 1);
  PutString(entry, kCodecID, "V_VP9");
  PutMaster(tracks, kTrackEntry, entry);
  PutMaster(s, kTracks, tracks);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::atol(argv[1]) : 108'000;
  const size_t frame_bytes =
      argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 9'700;
  const std::string payload(frame_bytes, '\x55');

  encoder::WebMFrameCounter scanner;
  SeekableRecording recording(scanner);
  uint64_t written = 0;
  const auto feed = [&](std::string_view bytes) {
    for (std::string_view out : recording.Feed(bytes)) written += out.size();
  };
  const Clock::time_point scan_start = Clock::now();
  feed(head());
  int64_t cluster_ms = 0;
  for (long i = 0; i < frames; ++i) {
    const int64_t ms = i * 1000 / 30;
    std::string h;
    if (i % 100 == 0) {  // a Cluster at each key frame, as the recorder's
      cluster_ms = ms;
      PutID(h, kCluster);
      PutSize8(h, kUnknownSize);
      PutUint(h, kTimecode, static_cast<uint64_t>(ms));
    }
    std::string reference;
    if (i % 100 != 0) PutInt(reference, kReferenceBlock, -33);
    PutID(h, kBlockGroup);
    PutSize(h, ElementBytes(kBlock, 4 + frame_bytes) + reference.size());
    PutID(h, kBlock);
    PutSize(h, 4 + frame_bytes);
    const int64_t offset = ms - cluster_ms;
    h += '\x81';
    h += static_cast<char>(offset >> 8);
    h += static_cast<char>(offset & 0xFF);
    h += '\0';
    feed(h);
    feed(payload);
    feed(reference);
  }
  const double scan = secondsSince(scan_start);

  char path[] = "/tmp/oxl_seekable_end_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  unlink(path);
  FdOutput out(fd);
  // The stream as the writer left it: its length, the offset at its end.
  if (ftruncate(fd, static_cast<off_t>(written)) != 0 ||
      lseek(fd, 0, SEEK_END) < 0) {
    return 1;
  }
  const Clock::time_point end_start = Clock::now();
  const std::optional<Ending> ending = recording.End();
  if (!ending) return 1;
  if (base::Error err = ApplyEnding(out, *ending)) return 1;
  if (fsync(fd) != 0) return 1;
  const double end = secondsSince(end_start);
  close(fd);

  std::printf("stream: %ld frames, %.2f GB, %zu cues bytes, %zu patches\n",
              frames, static_cast<double>(written) / 1e9, ending->cues.size(),
              ending->patches.size());
  std::printf("scan: %.3f s, %.2f GB/s (frames counted: %lld)\n", scan,
              static_cast<double>(written) / 1e9 / scan,
              static_cast<long long>(scanner.frames()));
  std::printf("end step (End, then the cut, Cues and patches, fsync): %.3f s\n",
              end);
  return 0;
}
