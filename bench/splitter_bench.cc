// Splitter throughput on a 200 MB in-memory stream of real PNG frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encoder/input/png_split.h"

namespace {

// Thirty 1280x720 test frames from ffmpeg, repeated to 200 MB.
const std::string& Stream() {
  // Built once, on the first call. Both benchmarks call this before their timed loops, so running
  // ffmpeg and the copying stay out of the figures.
  static const std::string s = [] {
    std::string frames;
    FILE* p = popen(
        "ffmpeg -v error -f lavfi -i testsrc2=s=1280x720:r=30 -frames:v 30 "
        "-f image2pipe -c:v png -",
        "r");
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) frames.append(buf, n);
    if (p) pclose(p);
    // Also reached when popen fails. Going on would hang: appending an empty string never brings
    // out to 200 MiB.
    if (frames.empty()) {
      std::fprintf(stderr, "ffmpeg gave no frames\n");
      std::abort();
    }
    std::string out;
    while (out.size() < 200u << 20) out += frames;
    return out;
  }();
  return s;
}

// Keeps a reference to the string, which must outlive the reader.
class MemoryReader : public encoder::ByteReader {
 public:
  explicit MemoryReader(const std::string& s) : s_(s) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    size_t n = std::min(cap, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    // The end is reported along with the last bytes, not by an extra empty read: 100 bytes read
    // with cap 64 give {64, false}, then {36, true}.
    return {n, pos_ == s_.size()};
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

void BM_SplitPNGStream(benchmark::State& state) {
  const std::string& s = Stream();
  size_t images = 0;
  for (auto _ : state) {
    base::Queue<encoder::ByteView> q(encoder::kPNGQueueCapacity);
    MemoryReader reader(s);
    std::thread t([&] { encoder::splitPNGStream(reader, q, base::Signal()); });
    while (auto v = q.Take()) {
      benchmark::DoNotOptimize(v->data());
      ++images;
    }
    // The thread uses q and reader by reference, so it must finish before this pass destroys them.
    t.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  // Divides the total by the iterations, giving images per pass.
  state.counters["images"] = benchmark::Counter(
      static_cast<double>(images), benchmark::Counter::kAvgIterations);
}
// Wall time, because the splitting runs on a second thread, which the main thread's CPU time would
// leave out.
BENCHMARK(BM_SplitPNGStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline for the figure above: only the reads, each copying 64 KiB of the
// stream into one window, as read(2) from a pipe must.
void BM_ReadsOnly(benchmark::State& state) {
  const std::string& s = Stream();
  std::vector<uint8_t> window(encoder::kReadBufferBytes);
  for (auto _ : state) {
    MemoryReader reader(s);
    while (!reader.Read(window.data(), window.size()).ended) {
      benchmark::DoNotOptimize(window.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
