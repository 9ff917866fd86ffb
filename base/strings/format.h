// printf-style formatting with one set of verbs for the whole code base:
//   %v  a value in its default form (an Error as its text, a duration as
//       "1.5s", a bool as true/false, a number in decimal)
//   %s  text; %q text double-quoted with backslash escapes
//   %d  decimal integer; %x %X %o %b other bases; %c a character
//   %f %e %g floating point; %t bool; %p pointer; %% a percent sign
// Flags "+-# 0", a width and a ".precision" may sit between % and the verb.
// A verb that does not fit its argument prints "%!verb(type=value)"; a
// missing argument "%!verb(MISSING)"; unused ones "%!(EXTRA type=value)".
//
// Arguments are passed by reference and described on the stack, so a call
// allocates only when the output string has to grow.
#ifndef BASE_STRINGS_FORMAT_H_
#define BASE_STRINGS_FORMAT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/task/error.h"

namespace base {
namespace fmt_internal {

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kError,
  kPointer,
  kDuration,  // nanoseconds in i
  kCustom,    // a type with String(); fn appends its text
  kNil,
};

struct StringRef {
  const char* data;
  size_t size;
};
struct CustomRef {
  const void* obj;
  void (*fn)(std::string& out, const void* obj);
};

struct Arg {
  Kind kind;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    const void* ptr;
    StringRef s;
    CustomRef custom;
  };
};

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>>
    : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void AppendString(std::string& out, const void* obj) {
  out += static_cast<const T*>(obj)->String();
}

template <class T>
inline Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    if (!v) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kError;
      a.s.data = v.text().data();
      a.s.size = v.text().size();
    }
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, std::string> ||
                       std::is_same_v<D, std::string_view>) {
    a.kind = Kind::kString;
    a.s.data = v.data();
    a.s.size = v.size();
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>,
                                      char>) {
    a.kind = Kind::kString;
    a.s.data = v;
    a.s.size = std::char_traits<char>::length(v);
  } else if constexpr (std::is_same_v<D, const char*> ||
                       std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kString;
      a.s.data = v;
      a.s.size = std::char_traits<char>::length(v);
    }
  } else if constexpr (HasString<D>::value) {
    a.kind = Kind::kCustom;
    a.custom.obj = &v;
    a.custom.fn = &AppendString<D>;
  } else if constexpr (IsDuration<D>::value) {
    a.kind = Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Kind::kDouble;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Kind::kPointer;
    a.ptr = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(T) == 0, "base::Sprintf: unsupported argument type");
  }
  return a;
}

void AppendFormat(std::string& out, std::string_view fmt, const Arg* args,
                  size_t nargs);

}  // namespace fmt_internal

// Appends the formatted text to out.
template <class... Args>
void AppendF(std::string& out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::AppendFormat(out, fmt, nullptr, 0);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::AppendFormat(out, fmt, a, sizeof...(Args));
  }
}

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendF(out, fmt, args...);
  return out;
}

// Go-style quoting: "text" with \" \\ \n \t \r etc., \xNN for invalid bytes
// and control characters, printable UTF-8 kept as it is.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// "1h2m3.5s", "1.5ms", "250µs", "0s".
void AppendDuration(std::string& out, int64_t nanoseconds);
template <class R, class P>
std::string DurationString(std::chrono::duration<R, P> d) {
  std::string out;
  AppendDuration(
      out, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  return out;
}

}  // namespace base

#endif  // BASE_STRINGS_FORMAT_H_
