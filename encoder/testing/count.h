// How often a text holds another, overlapping matches included: for tests
// that count log lines and calls in what a run wrote.
#ifndef ENCODER_TESTING_COUNT_H_
#define ENCODER_TESTING_COUNT_H_

#include <cstddef>
#include <string_view>

namespace encoder::fixtures {

inline size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace encoder::fixtures

#endif  // ENCODER_TESTING_COUNT_H_
