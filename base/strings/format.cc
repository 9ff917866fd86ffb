/*
 * Implements printf-style formatting over a list of typed arguments, plus string quoting and
 * duration text. AppendFormat scans the format, fills a Directive for each percent sign and hands
 * it with the next argument to formatArg, which picks a formatter by argument kind and verb. The
 * formatters build their text and mostly finish in pad, which applies the width. Mistakes in a
 * format do not stop the output: they appear in it as markers starting with "%!". Output is
 * appended to the caller's string, so existing content stays.
 */
#include "base/strings/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace base {
namespace {

using fmt_internal::Arg;
using fmt_internal::Kind;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One parsed directive. A width or precision of -1 means it was not given, which differs from an
// explicit 0. The defaults amount to a plain %v, which badVerb and the EXTRA report rely on.
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// These names appear in the output of the error markers, so changing one changes visible text.
const char* typeName(const Arg& a) {
  switch (a.kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kPointer:
      return "pointer";
    case Kind::kDuration:
      return "duration";
    case Kind::kCustom:
      return "stringer";
    case Kind::kNil:
      return "nil";
  }
  return "?";
}

std::string_view str(const Arg& a) { return {a.s.data, a.s.size}; }

// Pads body to the directive's width. Zero padding goes after a sign.
void pad(std::string& out, const Directive& sp, std::string_view body,
         bool numeric) {
  // Width counts bytes, not characters, and is a minimum: a longer body is appended uncut.
  const size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  if (body.size() >= w) {
    out.append(body);
    return;
  }
  const size_t fill = w - body.size();
  // Left alignment is tested first and so overrides the zero flag.
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // With width 6 and the zero flag, "-42" has a fill of 3 and becomes "-00042"; filling in front
    // of the sign would give "000-42".
    size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '))
            ? 1
            : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Digits of u in base, with sign and prefix as the directive asks.
void formatInteger(std::string& out, const Directive& sp, bool neg, uint64_t u,
                   int base, bool upper) {
  // The number is built from the back, since digits come out lowest first. The longest case
  // without precision is 64 binary digits plus a two-byte prefix and a sign, 67 bytes.
  char buf[80];
  char* end = buf + sizeof buf;
  char* p = end;
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Testing after the first pass makes zero print as one digit.
  do {
    *--p = digits[u % base];
    u /= base;
  } while (u != 0);
  // A precision means a minimum number of digits.
  if (sp.prec >= 0) {
    // Precision 5 turns 42 into 00042. The limit at buf + 8 stops the zeros at 72 digits, which
    // leaves room for the prefix and sign added below.
    int have = static_cast<int>(end - p);
    for (int i = have; i < sp.prec && p > buf + 8; i++) *--p = '0';
  }
  // The octal prefix is skipped if the digits already start with 0, so zero stays "0" and a
  // precision-padded number gains no further zero.
  if (sp.sharp) {
    if (base == 16) {
      *--p = upper ? 'X' : 'x';
      *--p = '0';
    } else if (base == 8 && *p != '0') {
      *--p = '0';
    } else if (base == 2) {
      *--p = 'b';
      *--p = '0';
    }
  }
  if (neg) {
    *--p = '-';
  } else if (sp.plus) {
    *--p = '+';
  } else if (sp.space) {
    *--p = ' ';
  }
  // An explicit precision turns off zero padding; the width is then filled with spaces.
  pad(out, sp, std::string_view(p, end - p), sp.prec < 0);
}

void formatFloat(std::string& out, const Directive& sp, double d) {
  char buf[400];
  char* end = buf + sizeof buf;
  char* p = buf;
  // NaN is the one value unequal to itself. NaN and infinities are passed as non-numeric, so the
  // zero flag pads them with spaces.
  if (d != d) {
    pad(out, sp, "NaN", false);
    return;
  }
  if (d == std::numeric_limits<double>::infinity() ||
      d == -std::numeric_limits<double>::infinity()) {
    pad(out, sp, d > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf", false);
    return;
  }
  // The sign bit is tested instead of d < 0 because to_chars writes the minus of -0.0 itself; a
  // plus in front would give "+-0".
  if (!std::signbit(d)) {
    if (sp.plus) *p++ = '+';
    else if (sp.space) *p++ = ' ';
  }
  std::to_chars_result r{};
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (verb == 'f' || verb == 'F') {
    r = std::to_chars(p, end, d, std::chars_format::fixed,
                      sp.prec < 0 ? 6 : sp.prec);
  } else if (verb == 'e' || verb == 'E') {
    r = std::to_chars(p, end, d, std::chars_format::scientific,
                      sp.prec < 0 ? 6 : sp.prec);
  } else if (sp.prec >= 0) {
    r = std::to_chars(p, end, d, std::chars_format::general,
                      sp.prec == 0 ? 1 : sp.prec);
  } else {
    // Shortest digits; exponent form below 1e-4 and from 1e6 up.
    char sci[64];
    // The shortest scientific form is made first because its exponent decides the layout. 123456
    // has exponent 5 and prints in fixed form, while 1234567 has exponent 6 and stays
    // 1.234567e+06.
    auto rs =
        std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view s(sci, rs.ptr - sci);
    size_t e = s.find('e');
    int exp = 0;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is kept as part of
    // the number.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1),
                    s.data() + s.size(), exp);
    if (exp < -4 || exp >= 6) {
      std::memcpy(p, sci, s.size());
      r.ptr = p + s.size();
    } else {
      r = std::to_chars(p, end, d, std::chars_format::fixed);
    }
  }
  // to_chars writes a lower-case exponent letter, so the upper-case verbs replace it afterwards.
  if (verb == 'E' || verb == 'G') {
    for (char* q = p; q < r.ptr; q++) {
      if (*q == 'e') *q = 'E';
    }
  }
  // Starts at buf, not p, so that an added sign is part of the body and zero padding goes after
  // it.
  pad(out, sp, std::string_view(buf, r.ptr - buf), true);
}

void formatStringVerb(std::string& out, const Directive& sp,
                      std::string_view s) {
  // Precision limits the input bytes before quoting or hex conversion: with precision 2, "abc"
  // under %q gives "ab" in quotes, and under %x gives 6162.
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) {
    s = s.substr(0, sp.prec);
  }
  if (sp.verb == 'q') {
    std::string q;
    AppendQuoted(q, s);
    pad(out, sp, q, false);
  } else if (sp.verb == 'x' || sp.verb == 'X') {
    const char* digits = sp.verb == 'X' ? kUpperHex : kLowerHex;
    std::string h;
    for (unsigned char c : s) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    pad(out, sp, h, false);
  } else if (sp.width < 0) {
    out.append(s);
  } else {
    pad(out, sp, s, false);
  }
}

// Encodes one code point as UTF-8. Surrogates and values above 0x10FFFF have no valid encoding and
// become U+FFFD. As an example, 0xE9 takes the two-byte branch and yields C3 A9.
void appendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Declared early because formatArg and badVerb call each other.
void badVerb(std::string& out, const Directive& sp, const Arg& a);

// One argument under one verb.
void formatArg(std::string& out, const Directive& sp, const Arg& a) {
  const char v = sp.verb;
  switch (a.kind) {
    case Kind::kBool:
      if (v == 'v' || v == 't')
        return pad(out, sp, a.b ? "true" : "false", false);
      break;
    case Kind::kInt:
    case Kind::kUint: {
      // The sign and magnitude are split here. Subtracting from zero in unsigned arithmetic also
      // works for the smallest int64, whose positive value does not fit in an int64.
      const bool neg = a.kind == Kind::kInt && a.i < 0;
      const uint64_t u = a.kind == Kind::kUint ? a.u
                         : neg                 ? 0 - static_cast<uint64_t>(a.i)
                                               : static_cast<uint64_t>(a.i);
      switch (v) {
        case 'v':
        case 'd':
          return formatInteger(out, sp, neg, u, 10, false);
        case 'x':
          return formatInteger(out, sp, neg, u, 16, false);
        case 'X':
          return formatInteger(out, sp, neg, u, 16, true);
        case 'o':
          return formatInteger(out, sp, neg, u, 8, false);
        case 'b':
          return formatInteger(out, sp, neg, u, 2, false);
        // Out-of-range values are replaced before the cast to 32 bits; otherwise 2^32 + 65 would
        // wrap round and print as "A".
        case 'c': {
          std::string c;
          appendRune(c, neg ? 0xFFFD
                            : static_cast<uint32_t>(u > 0x10FFFF ? 0xFFFD : u));
          return pad(out, sp, c, false);
        }
        default:
          break;
      }
      break;
    }
    case Kind::kDouble:
      switch (v) {
        case 'v':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          return formatFloat(out, sp, a.d);
        default:
          break;
      }
      break;
    case Kind::kString:
    case Kind::kError:
      if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X') {
        return formatStringVerb(out, sp, str(a));
      }
      break;
    case Kind::kCustom:
      if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X') {
        // The object renders itself into a temporary first, so precision, quoting and width apply
        // to its finished text.
        std::string text;
        a.custom.fn(text, a.custom.obj);
        return formatStringVerb(out, sp, text);
      }
      break;
    case Kind::kDuration:
      if (v == 'v' || v == 's' || v == 'q') {
        std::string text;
        AppendDuration(text, a.i);
        return formatStringVerb(out, sp, text);
      }
      // %d shows the raw nanosecond count instead of the unit form.
      if (v == 'd')
        return formatInteger(out, sp, a.i < 0,
                             a.i < 0 ? 0 - static_cast<uint64_t>(a.i)
                                     : static_cast<uint64_t>(a.i),
                             10, false);
      break;
    case Kind::kPointer:
      if (v == 'v' || v == 'p' || v == 'x' || v == 'X') {
        // Works on a copy because the directive is const. %v and %p force the 0x prefix, while %x
        // and %X add it only with the # flag.
        Directive hex = sp;
        hex.sharp = v != 'X' && v != 'x' ? true : sp.sharp;
        return formatInteger(out, hex, false,
                             reinterpret_cast<uintptr_t>(a.ptr), 16, v == 'X');
      }
      break;
    case Kind::kNil:
      if (v == 'v' || v == 's') return pad(out, sp, "<nil>", false);
      break;
  }
  // Reached when a case breaks out of the switch, meaning the verb does not suit the kind.
  badVerb(out, sp, a);
}

// Writes the verb, type and value, so 5 under %s gives "%!s(int=5)". The value uses a plain
// directive, without the original width or flags. The recursion ends because formatArg accepts 'v'
// for each kind; a new kind must keep to that.
void badVerb(std::string& out, const Directive& sp, const Arg& a) {
  out += "%!";
  out += sp.verb;
  out += '(';
  out += typeName(a);
  out += '=';
  Directive plain;
  formatArg(out, plain, a);
  out += ')';
}

}  // namespace

namespace fmt_internal {

void AppendFormat(std::string& out, std::string_view fmt, const Arg* args,
                  size_t nargs) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    Directive sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, which is
    // why a width must start with 1 to 9: "%05d" is the zero flag and width 5.
    for (; i < n; i++) {
      char c = fmt[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    if (i < n && fmt[i] >= '1' && fmt[i] <= '9') {
      sp.width = 0;
      // The check before each digit keeps the number at 999999 or less, so the int cannot
      // overflow.
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9' && sp.width < 100000) {
        sp.width = sp.width * 10 + (fmt[i++] - '0');
      }
    }
    if (i < n && fmt[i] == '.') {
      i++;
      // A point without digits means precision 0, not an absent precision.
      sp.prec = 0;
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9' && sp.prec < 100000) {
        sp.prec = sp.prec * 10 + (fmt[i++] - '0');
      }
    }
    // The format ended inside a directive. Leaving the loop still lets unused arguments be
    // reported below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    // A literal percent sign consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= nargs) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when its verb is wrong, so later directives stay matched to
    // their own arguments.
    formatArg(out, sp, args[argi++]);
  }
  // Leftover arguments are listed with their types: the format "x" with 1 and "a" gives "x%!(EXTRA
  // int=1, string=a)".
  if (argi < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < nargs; k++) {
      if (k > argi) out += ", ";
      out += typeName(args[k]);
      out += '=';
      formatArg(out, Directive{}, args[k]);
    }
    out += ')';
  }
}

}  // namespace fmt_internal

namespace {

// Decodes one UTF-8 rune; width 1 with 0xFFFD for an invalid byte.
uint32_t decodeRune(std::string_view s, size_t& width) {
  // Requires a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The width grows only once a whole sequence has been accepted, so a failed one consumes a
  // single byte and decoding resumes at the next.
  width = 1;
  if (b0 < 0x80) return b0;
  // Checks the length as well as the 10xxxxxx pattern, so a sequence cut off at the end of the
  // string is rejected without reading past it.
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]) & 0x3Fu; };
  uint32_t r;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    width = 2;
    return ((b0 & 0x1Fu) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    r = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // Rejects overlong forms, such as E0 80 80 for zero, and encoded surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    r = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // F0 can start an overlong form, and F4 can reach beyond 0x10FFFF, so the decoded value is
    // checked too.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    width = 4;
    return r;
  }
  return 0xFFFD;
}

// Graphic characters: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Controls, other spaces, format characters, private use and
// non-characters are escaped.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask ignores the lowest bit and the plane, so it matches the last two code points of each
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE0000) return false;            // tags, private planes
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    size_t width;
    uint32_t r = decodeRune(s, width);
    // The width tells a bad byte from a genuine U+FFFD, which is three bytes long and is copied
    // through as a printable character.
    if (width == 1 && r == 0xFFFD) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape, so 0x1B becomes \x1b.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 15];
            out += kLowerHex[r & 15];
          } else {
            const int digits = r < 0x10000 ? 4 : 8;
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; k--) {
              out += kLowerHex[(r >> (4 * k)) & 15];
            }
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes the fraction of v / 10^prec backwards before w, without trailing
// zeros (and without the point when the fraction is zero).
char* formatFrac(char* w, uint64_t& v, int prec) {
  // Digits come out lowest first, and nothing is written until one is non-zero. With v = 1500 and
  // precision 3, two zeros are dropped, ".5" is written, and v is left at 1 for the caller to
  // print as the whole part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

// Writes backwards and returns the new start. Zero needs its own branch because the loop would
// write nothing.
char* formatInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Takes nanoseconds and builds the text from right to left, unit first and then number, so w marks
// the start of what is done so far. The longest result, -2562047h47m16.854775808s, is 25 bytes and
// fits the buffer.
void AppendDuration(std::string& out, int64_t d) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      out.append(w, end);
      return;
    }
    // Below one second, the largest unit that leaves a whole part of at least 1 is used, and prec
    // is the number of decimal places to that unit: 1500 becomes 1.5µs.
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      // The two bytes are stored in reverse because the text grows to the left.
      prec = 3;
      *--w = '\xB5';  // U+00B5 micro sign in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = formatFrac(w, u, prec);
    w = formatInt(w, u);
  } else {
    *--w = 's';
    // formatFrac leaves whole seconds in u, which are then split by 60. For 90 seconds, 30 is
    // written, 1 remains, and the result is 1m30s.
    w = formatFrac(w, u, 9);
    w = formatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = formatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit and are not reduced to days. Lower units are kept even when
      // zero, so an hour prints as 1h0m0s.
      if (u > 0) {
        *--w = 'h';
        w = formatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

}  // namespace base
