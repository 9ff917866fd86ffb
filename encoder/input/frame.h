// What the pipeline passes from the splitter to the recorder loop.
#ifndef ENCODER_INPUT_FRAME_H_
#define ENCODER_INPUT_FRAME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace encoder {

// An immutable view of bytes that shares ownership of their storage, so an
// image can be handed on without copying and outlive the buffer it was cut
// from.
class ByteView {
 public:
  ByteView() = default;
  ByteView(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view str() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // The bytes this view keeps in memory, as a budget counts them: at least
  // its own, and for the first image of a block of storage also what the
  // block before holds and no image counted (bytes dropped, the copy of
  // this image's start, room left unread). Summed over the images, that is
  // the storage they keep, up to twice their own bytes.
  size_t held() const { return held_ > size_ ? held_ : size_; }
  void set_held(size_t n) { held_ = n; }

  // When the splitter read the image's last byte, on the monotonic clock:
  // the image's arrival time.
  std::chrono::steady_clock::time_point read_at() const { return read_at_; }
  void set_read_at(std::chrono::steady_clock::time_point t) { read_at_ = t; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t held_ = 0;
  std::chrono::steady_clock::time_point read_at_{};
};

// Shaped like the DevTools screencast frame; only data and the device size
// are filled in.
struct ScreencastFrameMetadata {
  double offsetTop = 0;
  double pageScaleFactor = 0;
  double deviceWidth = 0;
  double deviceHeight = 0;
  double scrollOffsetX = 0;
  double scrollOffsetY = 0;
  double timestamp = 0;
};

struct FrameRecord {
  ByteView data;
  ScreencastFrameMetadata metadata;
  int64_t sessionId = 0;
};

}  // namespace encoder

#endif  // ENCODER_INPUT_FRAME_H_
