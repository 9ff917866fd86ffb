// The encoder's own per-frame work: base64 of a 1080p-sized PNG, and the
// frame's data URL written into a message buffer the way the recorder loop
// builds it, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "encoder/page/base64.h"
#include "encoder/recorder/frame_call.h"

namespace {

constexpr size_t kImageBytes = 230 * 1024;  // a 1080p testsrc2 PNG

std::shared_ptr<std::string> Image() {
  static const auto image = [] {
    auto s = std::make_shared<std::string>(kImageBytes, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : *s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::memcpy(s->data(), "\x89PNG\r\n\x1a\n", 8);
    return s;
  }();
  return image;
}

void BM_Memcpy(benchmark::State& state) {
  auto image = Image();
  std::string out(image->size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), image->data(), image->size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * image->size()));
}
BENCHMARK(BM_Memcpy);

void BM_Base64Encode(benchmark::State& state) {
  auto image = Image();
  std::string out;
  for (auto _ : state) {
    out.clear();
    encoder::AppendBase64(out, reinterpret_cast<const uint8_t*>(image->data()),
                          image->size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * image->size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  std::string text = encoder::Base64Encode(*Image());
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(encoder::Base64Decode(text, out));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

// One frame's message buffer: the fixed text around the data URL, and the
// data URL written in place by the writer the recorder loop hands on.
void BM_FrameMessage(benchmark::State& state) {
  auto image = Image();
  encoder::ByteView view(image, reinterpret_cast<const uint8_t*>(image->data()),
                         image->size());
  std::string message;
  for (auto _ : state) {
    brpclient::RawJSONWriter w = encoder::dataURLValue(view);
    message.clear();
    message.reserve(w.size_hint + 256);
    message.append(
        R"({"id":7,"method":"Runtime.callFunctionOn","params":{)"
        R"("functionDeclaration":"function(dataURL) { this.addFrame(dataURL); }",)"
        R"("objectId":"1.2.3","arguments":[{"value":)");
    w.write(message);
    message.append("}]}}");
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * image->size()));
}
BENCHMARK(BM_FrameMessage);

}  // namespace

BENCHMARK_MAIN();
