/*
 * Turns text into 64-bit integers and booleans, or into an error that names the called function
 * and quotes its input. The signed parsers strip one sign and pass the magnitude to the unsigned
 * one, which settles the base, checks the characters and leaves the conversion to std::from_chars.
 * The function name travels down as an argument so that shared code can report the public name.
 */
#include "base/strings/strconv.h"

#include <charconv>
#include <limits>
#include <string>

#include "base/strings/format.h"

namespace base {
namespace {

Error numError(std::string_view fn, std::string_view s, std::string_view why) {
  return Error::New(Sprintf("strconv.%s: parsing %q: %s", fn, s, why));
}
Error syntaxError(std::string_view fn, std::string_view s) {
  return numError(fn, s, "invalid syntax");
}
Error rangeError(std::string_view fn, std::string_view s) {
  return numError(fn, s, "value out of range");
}

// Sets the bit that separates the cases, so X becomes x. Other characters may change too, but only
// letters end up between a and z.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only sit between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so 0x_ff passes, while _1 fails because its underscore still
    // meets the start mark.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') ||
        (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> parseUintAs(std::string_view fn, std::string_view s,
                             int base) {
  if (s.empty()) return syntaxError(fn, s);
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs something after it: 0x alone takes the octal branch, where x counts as 33
      // and is refused.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Error::New(
        Sprintf("strconv.%s: parsing %q: invalid base %d", fn, s0, base));
  }
  bool underscores = false;
  // Declared out here because s may become a view of it and is read after the block below.
  std::string digits;
  if (base0 && s.find('_') != std::string_view::npos) {
    underscores = true;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    s = digits;
  }
  // Every character must be a digit of the base; from_chars would stop at
  // the first that is not, and must not see a sign.
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return syntaxError(fn, s0);
    }
    if (d >= base) return syntaxError(fn, s0);
  }
  uint64_t n = 0;
  // Base 0 strips the 0 of a plain "0", leaving nothing to convert; from_chars would fail on that,
  // so n stays 0.
  if (!s.empty()) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), n, base);
    if (r.ec == std::errc::result_out_of_range) return rangeError(fn, s0);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return syntaxError(fn, s0);
    }
  }
  // Checked on the original text, as s has lost its prefix and underscores. This also catches 0x_,
  // whose digits are empty and gave 0.
  if (underscores && !underscoreOK(s0)) return syntaxError(fn, s0);
  return n;
}

Result<int64_t> parseIntAs(std::string_view fn, std::string_view s, int base) {
  if (s.empty()) return syntaxError(fn, s);
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> u = parseUintAs(fn, s, base);
  if (!u.ok()) {
    // Report the text as given, sign included.
    return u.error().text().find("value out of range") != std::string::npos
               ? rangeError(fn, s0)
               : syntaxError(fn, s0);
  }
  // The magnitude 2^63 is valid only with a minus sign, as INT64_MIN; the largest positive value
  // is one less.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return rangeError(fn, s0);
  if (neg && *u > kCutoff) return rangeError(fn, s0);
  // Unsigned subtraction wraps instead of overflowing: for 1 it gives 2^64-1, which casts to -1.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base) {
  return parseUintAs("ParseUint", s, base);
}

Result<int64_t> ParseInt(std::string_view s, int base) {
  return parseIntAs("ParseInt", s, base);
}

Result<int64_t> Atoi(std::string_view s) { return parseIntAs("Atoi", s, 10); }

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return syntaxError("ParseBool", s);
}

}  // namespace base
