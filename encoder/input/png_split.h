// Cuts concatenated PNG images apart at the PNG signature.
#ifndef ENCODER_INPUT_PNG_SPLIT_H_
#define ENCODER_INPUT_PNG_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/input/frame.h"

namespace encoder {

inline constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};
inline constexpr size_t kPNGQueueCapacity = 5;
inline constexpr size_t kReadBufferBytes = 65536;

// A byte source. Read returns the bytes read (0 is allowed) and whether the
// input has ended, by end of file or by failure: both end the input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  struct ReadResult {
    size_t n = 0;
    bool ended = false;
  };
  virtual ReadResult Read(uint8_t* buf, size_t cap) = 0;
  // `stop` ends the splitter; a reader that waits may give way to it and
  // report the end of input.
  virtual void StopOn(const base::Signal& stop) { (void)stop; }
};

// Reads a file descriptor; EINTR is retried, EAGAIN (a non-blocking
// descriptor) waits until it is readable or the stop signal closes, any
// other failure ends input.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(uint8_t* buf, size_t cap) override;
  void StopOn(const base::Signal& stop) override { stop_ = stop; }

 private:
  int fd_;
  std::optional<base::Signal> stop_;
};

// The splitter task and the queue it fills. The task ends at end of input,
// or at its next put once `stop` is closed; it closes the queue either way.
struct PNGSplitter {
  base::Queue<ByteView> images{kPNGQueueCapacity};
  base::Signal stop;
  std::thread task;
};

// Starts the splitter task on `reader`, which it owns, and returns at once.
std::unique_ptr<PNGSplitter> splitPNGFrames(std::unique_ptr<ByteReader> reader);

// The splitter's work on the calling thread: puts every image on `out`,
// giving way to `stop`, and closes `out`.
void splitPNGStream(ByteReader& reader, const base::Queue<ByteView>& out,
                    const base::Signal& stop);

// The four-byte big-endian number at b[at, at + 4), as PNG writes its chunk
// lengths and sizes; the caller checks that the bytes are there.
inline uint32_t PNGUint32(std::string_view b, size_t at) {
  auto u = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i]));
  };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

struct PNGDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};
base::Result<PNGDimensions> getPNGDimensions(std::string_view image);

}  // namespace encoder

#endif  // ENCODER_INPUT_PNG_SPLIT_H_
