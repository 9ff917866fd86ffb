// Cost of one Warningf line to a sink that discards, and heap allocations
// per call (counted by a replaced operator new).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

void reportAllocs(benchmark::State& state, long before) {
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) /
                         static_cast<double>(state.iterations()));
}

// The whole front end. The standard-error sink is always registered first;
// standard error points at /dev/null here, so its two writes are counted.
void BM_WarningfStderrDevNull(benchmark::State& state) {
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
  reportAllocs(state, before);
}
BENCHMARK(BM_WarningfStderrDevNull);

// Record plus line formatting with only a discarding sink: the cost of the
// logging code itself, without system calls.
void BM_LineToDiscardSink(benchmark::State& state) {
  DiscardSink sink;
  base::logsink::Text* sinks[] = {&sink};
  base::Error err = base::Error::New("context deadline exceeded");
  base::logsink::Meta m;
  m.File = __FILE__;
  m.Line = __LINE__;
  m.Severity = base::logsink::WARNING;
  m.Thread = 1234;
  long before = allocations.load();
  for (auto _ : state) {
    m.Time = std::chrono::system_clock::now();
    base::logsink::textPrintf(
        m, sinks, "webm encoder: failed to activate target: %v", err);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_LineToDiscardSink);

}  // namespace

// GCC cannot see that the replaced operators pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  int devnull = open("/dev/null", O_WRONLY);
  int saved = dup(STDERR_FILENO);
  dup2(devnull, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  dup2(saved, STDERR_FILENO);
  benchmark::Shutdown();
  return 0;
}
