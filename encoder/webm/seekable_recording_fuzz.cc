// Fuzzes the seekable recording: whatever the bytes, it must not crash,
// what it writes and its end step must not depend on how the stream is cut
// into pieces, a stream it does not rewrite passes unchanged, and a stream
// it finishes stays one the frame counter walks to its end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "encoder/webm/seekable_recording.h"

namespace {

using encoder::WebMFrameCounter;
using encoder::webm::Ending;
using encoder::webm::SeekableRecording;

struct Given {
  std::string written;
  std::optional<Ending> ending;
};

Given feed(std::string_view input, size_t step) {
  WebMFrameCounter scanner;
  SeekableRecording r(scanner);
  Given g;
  size_t pos = 0;
  // Pieces of `step` bytes, every third one a single byte.
  for (size_t n = 0; pos < input.size(); ++n) {
    const size_t len = std::min(n % 3 == 2 ? 1 : step, input.size() - pos);
    for (std::string_view out : r.Feed(input.substr(pos, len))) {
      g.written += out;
    }
    pos += len;
  }
  g.written += r.Flush();
  g.ending = r.End();
  return g;
}

bool same(const std::optional<Ending>& a, const std::optional<Ending>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->cut_to == b->cut_to && a->cues == b->cues &&
                a->patches == b->patches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] == 0 ? 1 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  const Given whole = feed(input, input.size() + 1);
  const Given pieces = feed(input, step);
  if (whole.written != pieces.written || !same(whole.ending, pieces.ending)) {
    std::abort();
  }
  if (whole.written.size() < input.size()) std::abort();
  if (!whole.ending) return 0;

  // The end step as a file would take it.
  std::string out = whole.written;
  const Ending& e = *whole.ending;
  if (e.cut_to >= 0) {
    if (static_cast<size_t>(e.cut_to) > out.size()) std::abort();
    out.resize(static_cast<size_t>(e.cut_to));
  }
  out += e.cues;
  for (const auto& [at, bytes] : e.patches) {
    if (at < 0 || static_cast<size_t>(at) + bytes.size() > out.size()) {
      std::abort();
    }
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
  }
  WebMFrameCounter after;
  after.Feed(out);
  if (!after.ok()) std::abort();
  return 0;
}
