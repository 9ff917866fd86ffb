// Fuzzes the splitter and the header check: the images must be exactly the
// input from its first signature on, cut before every later signature, each
// beginning with one, whatever the read sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "encoder/input/png_split.h"

namespace {

class FuzzReader : public encoder::ByteReader {
 public:
  // A step of 0 becomes 1, since a read that brings no bytes and is not the end would get the
  // splitter no further.
  FuzzReader(const uint8_t* data, size_t size, uint8_t step)
      : data_(data), size_(size), step_(step == 0 ? 1 : step) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    // Calls 0, 3, 6 and so on ask for the full capacity and the two between ask for step_, so one
    // run mixes large and small reads.
    size_t want = calls_++ % 3 == 0 ? cap : step_;
    size_t n = std::min({want, cap, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return {n, pos_ == size_};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t step = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  base::Queue<encoder::ByteView> q(encoder::kPNGQueueCapacity);
  FuzzReader reader(data + 1, size - 1, step);
  // The queue is bounded, so the splitter needs its own thread while this one drains it.
  std::thread t([&] { encoder::splitPNGStream(reader, q, base::Signal()); });
  std::string joined;
  while (auto image = q.Take()) {
    if (image->str().substr(0, 8) != encoder::kPNGSignature) std::abort();
    // The search starts at 1 because the image's own signature sits at 0; a hit further on is a
    // missed cut.
    if (image->str().find(encoder::kPNGSignature, 1) !=
        std::string_view::npos) {
      std::abort();
    }
    auto dims = encoder::getPNGDimensions(image->str());
    if (!dims.ok() && dims.error().text().empty()) std::abort();
    joined += image->str();
  }
  t.join();
  size_t first = input.find(encoder::kPNGSignature);
  // Joined images equal to the input prove that no byte was lost, added or reordered.
  if (joined != (first == std::string_view::npos ? "" : input.substr(first))) {
    std::abort();
  }
  return 0;
}
