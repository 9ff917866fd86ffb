// Cost of one Warningf line to a sink that discards, and heap allocations
// per call (counted by a replaced operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace {

std::atomic<long> allocations{0};

class DiscardSink : public base::logsink::Text {
 public:
  base::logsink::EmitResult Emit(const base::logsink::Meta&,
                                 std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {static_cast<int>(line.size()), base::Error()};
  }
  bool Enabled(const base::logsink::Meta&) override { return true; }
};

// Standard error is registered at start-up; silence it by pointing fd 2 at
// /dev/null for the run would still cost a write, so measure both.
void BM_WarningfDiscard(benchmark::State& state) {
  static DiscardSink* sink = [] {
    auto* s = new DiscardSink;
    base::logsink::AppendTextSink(s);
    return s;
  }();
  (void)sink;
  base::Error err = base::Error::New("context deadline exceeded");
  base::log::Warningf("warm-up %v", err);
  long before = allocations.load();
  for (auto _ : state) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WarningfDiscard);

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
