// The writer's frame count beside a plain copy of the same chunk: counting
// must cost next to nothing on the way to standard output. Two chunks: the
// 64x48 stream recorded in testdata (blocks of about 75 bytes, the most
// headers per byte the browser writes), and one second of 1080p-sized blocks
// (30 BlockGroups of 40 KB in an open Segment and Cluster).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "encoder/webm/webm_frames.h"

namespace {

std::string Recorded() {
  std::ifstream in(std::string(OXL_TESTDATA) + "/paced_25_frames.webm",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Large() {
  std::string s("\x1a\x45\xdf\xa3\x87\x42\x82\x84webm", 12);
  s += std::string("\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff", 12);
  s += std::string("\x1f\x43\xb6\x75\x01\xff\xff\xff\xff\xff\xff\xff", 12);
  s += std::string("\xe7\x81\x00", 3);
  constexpr size_t kBlock = 40 * 1024;
  for (int i = 0; i < 30; ++i) {
    // BlockGroup { Block of kBlock bytes }, both with 4-byte sizes.
    const size_t block_el = 1 + 4 + kBlock;
    for (size_t size : {block_el, kBlock}) {
      s += size == block_el ? '\xa0' : '\xa1';
      s += static_cast<char>(0x10 | (size >> 24));
      s += static_cast<char>(size >> 16);
      s += static_cast<char>(size >> 8);
      s += static_cast<char>(size);
    }
    s += std::string(kBlock, static_cast<char>(i));
  }
  return s;
}

// 0: the recorded stream, 1: the 1080p-sized chunk.
const std::string& Chunk(benchmark::State& state) {
  static const std::string recorded = Recorded(), large = Large();
  const bool small = state.range(0) == 0;
  state.SetLabel(small ? "recorded 64x48, 25 frames"
                       : "1080p-sized, 30 frames");
  return small ? recorded : large;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& chunk = Chunk(state);
  std::string out(chunk.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), chunk.data(), chunk.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

void BM_CountFrames(benchmark::State& state) {
  const std::string& chunk = Chunk(state);
  int64_t frames = 0;
  for (auto _ : state) {
    encoder::WebMFrameCounter counter;
    counter.Feed(chunk);
    frames = counter.frames();
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_CountFrames)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
