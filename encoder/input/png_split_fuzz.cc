// Fuzzes the splitter and the header check: the images must be exactly the
// input from its first signature on, cut before every later signature, each
// beginning with one, whatever the read sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "encoder/input/png_split.h"
#include "encoder/testing/scripted_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t step = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  base::Queue<encoder::ByteView> q(encoder::kPNGQueueCapacity);
  encoder::FuzzReader reader(data + 1, size - 1, step);
  std::thread t([&] { encoder::splitPNGStream(reader, q, base::Signal()); });
  std::string joined;
  while (auto image = q.Take()) {
    if (image->str().substr(0, 8) != encoder::kPNGSignature) std::abort();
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
  if (joined != (first == std::string_view::npos ? "" : input.substr(first))) {
    std::abort();
  }
  return 0;
}
