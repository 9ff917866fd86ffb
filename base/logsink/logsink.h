// Severities, the log record, text sinks and the one line formatter.
// A line reads
//
//   [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg
//
// with the time in local time, the thread id right-aligned in 7 columns and
// only the last element of the file's path. Lines are cut to 14999 bytes and
// always end in one newline.
#ifndef BASE_LOGSINK_LOGSINK_H_
#define BASE_LOGSINK_LOGSINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/stackdump/stackdump.h"
#include "base/strings/format.h"
#include "base/task/context.h"
#include "base/task/error.h"

namespace base::logsink {

class Severity {
 public:
  constexpr Severity() = default;
  constexpr explicit Severity(int8_t v) : v_(v) {}
  constexpr int8_t value() const { return v_; }
  // "INFO".."FATAL"; "logsink.Severity(7)" for any other value.
  std::string String() const;
  constexpr bool operator==(const Severity&) const = default;
  constexpr auto operator<=>(const Severity&) const = default;

 private:
  int8_t v_ = 0;
};

inline constexpr Severity INFO{0};
inline constexpr Severity WARNING{1};
inline constexpr Severity ERROR{2};
inline constexpr Severity FATAL{3};

// Upper-cases text and matches it against the four names. On failure:
// Severity(-1) and "logsink: invalid severity %q" of the upper-cased text.
std::pair<Severity, Error> ParseSeverity(std::string_view text);

// The log record.
struct Meta {
  std::optional<base::Context> Context;        // the caller's; may be empty
  std::chrono::system_clock::time_point Time;  // printed in local time
  std::string File;  // full path of the call site's source file
  int Line = 0;
  int Depth = 0;  // call levels between the formatter and the call site
  logsink::Severity Severity;
  bool Verbose = false;
  int64_t Thread = 0;
  std::shared_ptr<const stackdump::ArgStack> Stack;  // may be empty
};

struct EmitResult {
  int n = 0;
  Error err;
};

// A destination for finished lines.
class Text {
 public:
  virtual ~Text() = default;
  // Writes the line (ending in a newline); the byte count and any error.
  virtual EmitResult Emit(const Meta& meta, std::string_view line) = 0;
  // Whether this sink wants the record.
  virtual bool Enabled(const Meta& meta) = 0;
};

// The registered text sinks, in registration order. Appended to during
// start-up only, before any thread logs; read without a lock.
void AppendTextSink(Text* sink);
std::span<Text* const> textSinks();

// Header digits, written straight into the line buffer.
void twoDigits(std::string& buf, uint64_t value);
void nDigits(std::string& buf, int width, uint64_t value, char pad);

namespace internal {
EmitResult textPrintfV(Meta& meta, std::span<Text* const> sinks,
                       std::string_view format, const fmt_internal::Arg* args,
                       size_t nargs);
}  // namespace internal

// Formats one line and hands it to every enabled sink in `sinks`, in
// order. Returns the largest byte count a sink reported (0 when none wrote)
// and the first error any sink returned.
template <class... A>
EmitResult textPrintf(Meta& meta, std::span<Text* const> sinks,
                      std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal::textPrintfV(meta, sinks, format, nullptr, 0);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    return internal::textPrintfV(meta, sinks, format, a, sizeof...(A));
  }
}

// textPrintf over the registered sinks; counts itself in meta.Depth.
template <class... A>
EmitResult Printf(Meta& meta, std::string_view format, const A&... args) {
  meta.Depth++;
  return textPrintf(meta, textSinks(), format, args...);
}

}  // namespace base::logsink

#endif  // BASE_LOGSINK_LOGSINK_H_
