/*
 * Translates messages between JSON text and CBOR bytes, for a browser connection whose messages
 * travel as CBOR envelopes. Each direction is a recursive-descent reader that walks its input once
 * and appends straight to the output string, building no tree in between. JSONToCBOR and
 * CBORToJSON each make a reader and call its Message once; the first error unwinds the recursion
 * and the partly written output is dropped. The JSON side wraps each object in an envelope and
 * fills in its length afterwards, while the CBOR side checks such lengths against what it read.
 * CBORMessageSize works from the envelope's header alone, so a pipe's reader can learn how many
 * bytes to collect before converting.
 */
#include "language_server/browser/browserabstractions/brp_client/cbor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace brpclient {
namespace {

using base::Error;

// Both ways nest no deeper than the browser's own parser allows; the bound
// keeps the recursion's stack small whatever a message holds.
constexpr int kMaxDepth = 300;

// A CBOR item begins with a byte whose top three bits are one of these major types; the low five
// bits hold a small argument or say how many bytes of argument follow.
constexpr uint8_t kMajorUnsigned = 0, kMajorNegative = 1, kMajorBytes = 2,
                  kMajorText = 3, kMajorArray = 4, kMajorMap = 5, kMajorTag = 6,
                  kMajorSimple = 7;
// The low-five-bit value for a container without a count, which then runs until kStop.
constexpr uint8_t kIndefinite = 31;
// These are whole initial bytes, not low-bit values: each has major type 7 in its top bits, so
// they are written and compared as they stand.
constexpr uint8_t kFalse = 0xf4, kTrue = 0xf5, kNull = 0xf6, kUndefined = 0xf7,
                  kFloat32 = 0xfa, kFloat64 = 0xfb, kStop = 0xff;
constexpr uint8_t kEnvelopeTag = 24, kBinaryTag = 22;
// A tag head with a one-byte argument, the tag itself, then the head of a byte string (major 2,
// low bits 26) whose length follows as four big-endian bytes. The length's width is thus fixed,
// which lets it be filled in later.
constexpr uint8_t kEnvelope[3] = {0xd8, kEnvelopeTag, 0x5a};

// Shifts rather than copies memory, so the host's byte order does not matter: v = 500 with bytes =
// 2 gives 01 f4.
void appendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

// Picks the shortest form that holds n. Values below 24 sit in the initial byte itself; 24 to 27
// there mean 1, 2, 4 or 8 bytes follow. A text of 500 bytes gets the head 79 01 f4.
void appendHead(std::string& out, uint8_t major, uint64_t n) {
  const auto initial = [&](uint8_t info) {
    out.push_back(static_cast<char>((major << 5) | info));
  };
  if (n < 24) {
    initial(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    initial(24);
    appendBigEndian(out, n, 1);
  } else if (n <= 0xffff) {
    initial(25);
    appendBigEndian(out, n, 2);
  } else if (n <= 0xffffffff) {
    initial(26);
    appendBigEndian(out, n, 4);
  } else {
    initial(27);
    appendBigEndian(out, n, 8);
  }
}

// Expects a code point up to 0x10ffff that is no surrogate; the callers put U+FFFD in place of
// surrogates first. U+20AC comes out as e2 82 ac.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// How many of the `n` bytes at `p` need no escape in a JSON string: none
// is '"', '\\' or a control character, nor, with `ascii`, 0x80 or above.
// Eight at a time, since a frame's base64 is hundreds of kilobytes.
size_t plainRun(const char* p, size_t n, bool ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Nonzero exactly when some byte of v is zero. A borrow can also mark a byte above a real zero,
  // so the result tells that there is a match but not reliably where; the byte loop below finds
  // the place.
  const auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    // memcpy because p + i need not be aligned for a 64-bit read.
    std::memcpy(&v, p + i, sizeof v);
    const uint64_t special =
        zeroByte(v ^ (kOnes * '"')) | zeroByte(v ^ (kOnes * '\\')) |
        ((v - kOnes * 0x20) & ~v & kHighs) | (ascii ? v & kHighs : 0);
    if (special != 0) break;
  }
  // Serves both the last bytes short of a full eight and the block that stopped the loop above, so
  // the returned length is exact.
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (ascii && c >= 0x80)) break;
  }
  return i;
}

// JSON's two-character escapes: the character, and the letter after '\\'.
constexpr std::pair<char, char> kEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
    {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'}, {'\t', 't'}};

// Surrogates are halves of a UTF-16 pair and not characters, so neither may be encoded as UTF-8
// alone.
bool isSurrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdfff; }
bool isHighSurrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool isLowSurrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// --- JSON to CBOR -----------------------------------------------------------

class JSONReader {
 public:
  JSONReader(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // Checks for '{' before calling value, since value would also accept a bare array, string or
  // number. Only white space may follow the closing brace.
  Error Message() {
    skipSpace();
    if (peek() != '{') return fail("a message must be an object");
    if (Error err = value(0)) return err;
    skipSpace();
    if (pos_ != in_.size()) return fail("text after the message");
    return {};
  }

 private:
  Error fail(std::string_view why) const {
    return Error::New("json to cbor: " + std::string(why) + " at byte " +
                      std::to_string(pos_));
  }
  // Gives '\0' at the end of the input, so callers can test for a token without a bounds check. A
  // real NUL byte looks the same and matches no token either.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' ||
                                 in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Does not look at what follows the word: in "truex" the x is left to the enclosing items, which
  // rejects it as neither a comma nor a close.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The message is at depth 0 and each container passes depth + 1 to its contents. Whatever starts
  // no other kind of value goes to number, which reports it, the end of the input included.
  Error value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    skipSpace();
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        if (!literal("true")) return fail("bad literal");
        out_.push_back(static_cast<char>(kTrue));
        return {};
      case 'f':
        if (!literal("false")) return fail("bad literal");
        out_.push_back(static_cast<char>(kFalse));
        return {};
      case 'n':
        if (!literal("null")) return fail("bad literal");
        out_.push_back(static_cast<char>(kNull));
        return {};
      default:
        return number();
    }
  }

  // The members of an object or the elements of an array, each read by
  // `one`, up to `close`.
  template <class One>
  Error items(char close, One one) {
    // The empty container is settled before the loop, so after a comma another item is required:
    // "[1,]" fails because value meets the ']'. On success the closing character has been
    // consumed.
    skipSpace();
    if (peek() == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      if (Error err = one()) return err;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != close)
        return fail(std::string("',' or '") + close + "' expected");
      ++pos_;
      return {};
    }
  }

  // An object becomes an envelope around a map of indefinite length. For "{}" the output is d8 18
  // 5a 00 00 00 02 bf ff, where 2 counts the bf and the ff.
  Error object(int depth) {
    ++pos_;  // '{'
    out_.append(reinterpret_cast<const char*>(kEnvelope), sizeof kEnvelope);
    // Kept as an index, not a pointer, because the appends that follow may reallocate the output.
    const size_t length_at = out_.size();
    out_.append(4, '\0');
    // The number of members is unknown until they have been read, so the map is open-ended and
    // closed with kStop.
    out_.push_back(static_cast<char>((kMajorMap << 5) | kIndefinite));
    // Keys are not compared with one another; duplicates are written in the order they came.
    if (Error err = items('}', [&]() -> Error {
          skipSpace();
          if (peek() != '"') return fail("a key must be a string");
          if (Error e = string()) return e;
          skipSpace();
          if (peek() != ':') return fail("':' expected");
          ++pos_;
          return value(depth + 1);
        })) {
      return err;
    }
    out_.push_back(static_cast<char>(kStop));
    // Must come after kStop is appended, as the envelope covers it. The 4 leaves out the length
    // field itself. Nested objects have filled in their own lengths by now, so their envelopes are
    // counted in full.
    const size_t content = out_.size() - length_at - 4;
    if (content > 0xffffffff) return fail("object too large");
    for (int i = 0; i < 4; ++i) {
      out_[length_at + i] =
          static_cast<char>((content >> (8 * (3 - i))) & 0xff);
    }
    return {};
  }

  // Unlike an object, an array gets no envelope, only the open-ended head and the stop byte.
  Error array(int depth) {
    ++pos_;  // '['
    out_.push_back(static_cast<char>((kMajorArray << 5) | kIndefinite));
    if (Error err = items(']', [&] { return value(depth + 1); })) return err;
    out_.push_back(static_cast<char>(kStop));
    return {};
  }

  // A string without escapes (a frame's base64, hundreds of kilobytes) is
  // copied in one go; one with escapes is unescaped on the side first, since
  // its length leads it.
  Error string() {
    ++pos_;  // '"'
    const size_t start = pos_;
    // Stops at a quote, a backslash, a control character or the end, which the tests below tell
    // apart. Bytes from 0x80 up count as plain and are copied unchanged.
    pos_ += plainRun(in_.data() + pos_, in_.size() - pos_, false);
    if (pos_ >= in_.size()) return fail("unterminated string");
    if (static_cast<unsigned char>(in_[pos_]) < 0x20) {
      return fail("control character in a string");
    }
    if (in_[pos_] == '"') {
      // The length in the head counts bytes, not characters.
      appendHead(out_, kMajorText, pos_ - start);
      out_.append(in_.substr(start, pos_ - start));
      ++pos_;
      return {};
    }
    // The part before the first backslash is kept and the loop goes on from there. assign also
    // clears what an earlier string left in the buffer.
    scratch_.assign(in_.substr(start, pos_ - start));
    while (pos_ < in_.size() && in_[pos_] != '"') {
      const char c = in_[pos_++];
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character in a string");
      }
      if (c != '\\') {
        scratch_.push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return fail("unterminated string");
      const char e = in_[pos_++];
      if (e == 'u') {
        uint32_t cp;
        if (!hex4(cp)) return fail("bad \\u escape");
        if (isHighSurrogate(cp) && in_.substr(pos_, 2) == "\\u") {
          const size_t back = pos_;
          pos_ += 2;
          uint32_t low;
          if (hex4(low) && isLowSurrogate(low)) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else {
            // The second escape is no low half, so go back and let the loop read it on its own.
            // The lone high half then becomes U+FFFD below.
            pos_ = back;
          }
        }
        appendUTF8(scratch_, isSurrogate(cp) ? 0xfffd : cp);
        continue;
      }
      const auto* esc = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [e](auto p) { return p.second == e; });
      if (esc == std::end(kEscapes)) return fail("bad escape");
      scratch_.push_back(esc->first);
    }
    if (pos_ >= in_.size()) return fail("unterminated string");
    ++pos_;
    appendHead(out_, kMajorText, scratch_.size());
    out_.append(scratch_);
    return {};
  }

  // May leave pos_ partway through the digits when it fails; the callers either give up or restore
  // pos_ themselves.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  Error number() {
    const size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) return fail("unexpected character");
    // Gathers the number's characters loosely and leaves the grammar to from_chars, which must use
    // up the whole span: "1-2" is collected here and refused below.
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        ++pos_;
      } else {
        break;
      }
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (integral) {
      int64_t n;
      auto [end, ec] = std::from_chars(first, last, n);
      // Only whole numbers within 32 bits are written as CBOR integers. A larger one, such as
      // 3000000000, falls through and is sent as a double.
      if (ec == std::errc() && end == last &&
          n >= std::numeric_limits<int32_t>::min() &&
          n <= std::numeric_limits<int32_t>::max()) {
        if (n >= 0) {
          appendHead(out_, kMajorUnsigned, static_cast<uint64_t>(n));
        } else {
          // CBOR stores a negative n as -1 - n, so -1 becomes 0 and -500 becomes 499.
          appendHead(out_, kMajorNegative, static_cast<uint64_t>(-1 - n));
        }
        return {};
      }
    }
    double d;
    auto [end, ec] = std::from_chars(first, last, d);
    if (end != last ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return fail("bad number");
    }
    // The double's bit pattern is taken as an integer so that it can be written big-endian: 1.5
    // becomes fb, 3f, f8 and six zero bytes.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    out_.push_back(static_cast<char>(kFloat64));
    appendBigEndian(out_, bits, 8);
    return {};
  }

  std::string_view in_;
  std::string& out_;
  // Unescaped text of the current string. It is a member so that its storage is reused; string
  // never recurses, so one buffer is enough.
  std::string scratch_;
  // The next unread byte. It never passes in_.size(), which the substr calls depend on, as they
  // throw beyond the end.
  size_t pos_ = 0;
};

// --- CBOR to JSON -----------------------------------------------------------

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Mirrors JSONReader but accepts more than that writes: counted as well as open-ended containers,
// UTF-16 strings, binary and 32-bit floats.
class CBORReader {
 public:
  CBORReader(std::string_view in, std::string& out) : in_(in), out_(out) {}

  Error Message() {
    // The size test comes first because the last test reads the byte just after the header. This
    // only peeks; item reads the envelope again from the start. A wrapped array is allowed deeper
    // down but not as the message.
    if (in_.size() <= kCBOREnvelopeHeader ||
        std::memcmp(in_.data(), kEnvelope, sizeof kEnvelope) != 0 ||
        static_cast<uint8_t>(in_[kCBOREnvelopeHeader]) >> 5 != kMajorMap) {
      return fail("a message must be a map in an envelope");
    }
    if (Error err = item(0)) return err;
    if (pos_ != in_.size()) return fail("bytes after the message");
    return {};
  }

 private:
  Error fail(std::string_view why) const {
    return Error::New("cbor to json: " + std::string(why) + " at byte " +
                      std::to_string(pos_));
  }

  // The argument of the head at pos_ (its count, length or value); false
  // when it is cut short or reserved. Indefinite is told apart.
  bool head(uint8_t& major, uint64_t& arg, bool& indefinite) {
    if (pos_ >= in_.size()) return false;
    const uint8_t initial = static_cast<uint8_t>(in_[pos_++]);
    major = initial >> 5;
    const uint8_t info = initial & 31;
    indefinite = false;
    if (info < 24) {
      arg = info;
      return true;
    }
    // Only arrays and maps may be open-ended here; strings sent in chunks are refused. A byte
    // string's length from this method is therefore a real one.
    if (info == kIndefinite) {
      indefinite = true;
      arg = 0;
      return major == kMajorArray || major == kMajorMap;
    }
    if (info > 27) return false;
    // Low bits 24, 25, 26 and 27 give widths of 1, 2, 4 and 8 bytes.
    return bigEndian(1 << (info - 24), arg);
  }

  // The `n` bytes at pos_ as a big-endian number; false when cut short.
  bool bigEndian(int n, uint64_t& v) {
    if (pos_ + static_cast<size_t>(n) > in_.size()) return false;
    v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    return true;
  }

  // Only looks; the caller steps over the stop byte.
  bool atStop() const {
    return pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) == kStop;
  }

  Error item(int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    if (pos_ >= in_.size()) return fail("message cut short");
    const uint8_t initial = static_cast<uint8_t>(in_[pos_]);
    // Major type 7 is split off before head is called, because its low bits name a constant or a
    // float's width rather than a count.
    if (initial >> 5 == kMajorSimple) return simple();
    uint8_t major;
    uint64_t arg;
    bool indefinite;
    if (!head(major, arg, indefinite)) return fail("bad head");
    switch (major) {
      case kMajorUnsigned:
        appendNumber(arg);
        return {};
      case kMajorNegative:
        out_.push_back('-');
        // The value is -1 - arg, printed as '-' and arg + 1, so 499 gives -500. For the largest
        // arg the sum would wrap to 0, hence the digits of 2^64 written out.
        if (arg == std::numeric_limits<uint64_t>::max()) {
          out_.append("18446744073709551616");
        } else {
          appendNumber(arg + 1);
        }
        return {};
      case kMajorText: {
        std::string_view s;
        if (Error err = bytes(arg, s)) return err;
        appendQuotedUTF8(s);
        return {};
      }
      case kMajorBytes: {
        std::string_view s;
        if (Error err = bytes(arg, s)) return err;
        // A byte string without a tag is taken as UTF-16 text, two bytes to a unit; binary data is
        // told apart by kBinaryTag.
        if (s.size() % 2 != 0) return fail("odd UTF-16 string");
        appendQuotedUTF16(s);
        return {};
      }
      case kMajorArray:
        return sequence(depth, arg, indefinite, false);
      case kMajorMap:
        return sequence(depth, arg, indefinite, true);
      case kMajorTag:
        return tagged(depth, arg);
    }
    return fail("bad head");
  }

  // The tag's own head has been read already; pos_ is at the item it applies to.
  Error tagged(int depth, uint64_t tag) {
    if (tag == kBinaryTag) {
      uint8_t major;
      uint64_t n;
      bool indefinite;
      if (!head(major, n, indefinite) || major != kMajorBytes) {
        return fail("binary must be a byte string");
      }
      std::string_view s;
      if (Error err = bytes(n, s)) return err;
      appendBase64(s);
      return {};
    }
    if (tag != kEnvelopeTag) return fail("unknown tag");
    uint8_t major;
    uint64_t n;
    bool indefinite;
    if (!head(major, n, indefinite) || major != kMajorBytes) {
      return fail("an envelope must hold a byte string");
    }
    // Compared by subtraction, since pos_ + n could wrap for an n near 2^64.
    if (n > in_.size() - pos_) return fail("envelope cut short");
    const size_t end = pos_ + n;
    // The browser wraps its arrays too, now and then (an empty one, seen).
    const uint8_t held = pos_ < end ? static_cast<uint8_t>(in_[pos_]) >> 5 : 0;
    // An empty envelope fails here too, as held is then 0. Refusing a tag inside the envelope also
    // bounds the recursion: item is called below with the same depth, so a chain of tags would
    // never reach kMaxDepth.
    if (held != kMajorMap && held != kMajorArray) {
      return fail("an envelope must hold a map or an array");
    }
    if (Error err = item(depth)) return err;
    // The reads inside are bounded by the whole input, not by this envelope, so this catches both
    // content that ran past the end and bytes left over.
    if (pos_ != end) return fail("envelope's length is not its content's");
    return {};
  }

  // For a map, count is in pairs, and each turn of the loop reads a key and its value. Nothing is
  // reserved from count, so an exaggerated one merely runs into the end of the input.
  Error sequence(int depth, uint64_t count, bool indefinite, bool map) {
    out_.push_back(map ? '{' : '[');
    for (uint64_t i = 0; indefinite || i < count; ++i) {
      // A stop byte ends the container only where an element or a key could begin. In place of a
      // map's value it reaches simple and is an error.
      if (indefinite && atStop()) {
        ++pos_;
        break;
      }
      if (pos_ >= in_.size()) return fail("message cut short");
      if (i > 0) out_.push_back(',');
      if (map) {
        // JSON allows only strings as keys, so numbers, containers and tagged binary are refused
        // before anything is written for them.
        const uint8_t key = static_cast<uint8_t>(in_[pos_]) >> 5;
        if (key != kMajorText && key != kMajorBytes) {
          return fail("a key must be a string");
        }
        if (Error err = item(depth + 1)) return err;
        out_.push_back(':');
      }
      if (Error err = item(depth + 1)) return err;
    }
    out_.push_back(map ? '}' : ']');
    return {};
  }

  Error simple() {
    const uint8_t initial = static_cast<uint8_t>(in_[pos_++]);
    switch (initial) {
      case kFalse:
        out_.append("false");
        return {};
      case kTrue:
        out_.append("true");
        return {};
      case kNull:
      // JSON has no undefined, so both become null.
      case kUndefined:
        out_.append("null");
        return {};
      case kFloat32: {
        uint64_t bits;
        if (!bigEndian(4, bits)) return fail("message cut short");
        float f;
        const auto narrow = static_cast<uint32_t>(bits);
        std::memcpy(&f, &narrow, sizeof f);
        // Widened to a double before printing, so the digits are those of the double: a 32-bit 0.1
        // prints as 0.10000000149011612.
        appendDouble(f);
        return {};
      }
      case kFloat64: {
        uint64_t bits;
        if (!bigEndian(8, bits)) return fail("message cut short");
        double d;
        std::memcpy(&d, &bits, sizeof d);
        appendDouble(d);
        return {};
      }
    }
    // Steps back so that the error gives the position of the offending byte itself.
    --pos_;
    return fail("unsupported simple value");
  }

  // s is a view into the input, not a copy. Comparing with what is left, rather than adding to
  // pos_, keeps a huge n from wrapping.
  Error bytes(uint64_t n, std::string_view& s) {
    if (n > in_.size() - pos_) return fail("string cut short");
    s = in_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  void appendNumber(uint64_t n) {
    // The largest 64-bit value has 20 digits; to_chars adds no terminator, so the end pointer
    // marks the length.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  void appendDouble(double d) {
    // JSON cannot express infinities or NaN.
    if (!std::isfinite(d)) {
      out_.append("null");
      return;
    }
    char buf[32];
    constexpr double kExact = 9007199254740992.0;  // 2^53
    // Whole numbers print as plain integers: 100000.0 gives 100000, where to_chars on the double
    // would choose the shorter 1e+05. The bound also keeps the cast within int64_t.
    if (d == std::trunc(d) && std::fabs(d) < kExact) {
      auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
      out_.append(buf, end);
      return;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, end);
  }

  void appendEscaped(uint32_t cp) {
    for (const auto& [c, letter] : kEscapes) {
      // The table's '/' is there for reading only; on output a slash needs no escape.
      if (c != '/' && cp == static_cast<unsigned char>(c)) {
        out_.push_back('\\');
        out_.push_back(letter);
        return;
      }
    }
    if (cp < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out_.append("\\u00");
      out_.push_back(kHex[cp >> 4]);
      out_.push_back(kHex[cp & 15]);
      return;
    }
    appendUTF8(out_, cp);
  }

  // UTF-8 text, its invalid sequences as U+FFFD, so that the JSON is valid
  // whatever came; runs that need no escape are copied whole.
  void appendQuotedUTF8(std::string_view s) {
    out_.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
      // With ascii set, the run also stops at bytes from 0x80 up, so that those go through
      // validUTF8.
      const size_t run = i + plainRun(s.data() + i, s.size() - i, true);
      out_.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) break;
      const uint8_t c = static_cast<uint8_t>(s[i]);
      if (c < 0x80) {
        appendEscaped(c);
        ++i;
        continue;
      }
      const size_t len = validUTF8(s, i);
      if (len == 0) {
        // Only one byte is skipped, so every bad byte gets its own U+FFFD and reading resumes at
        // the next: e2 82 41 gives two of them and then 'A'.
        appendUTF8(out_, 0xfffd);
        ++i;
      } else {
        out_.append(s.substr(i, len));
        i += len;
      }
    }
    out_.push_back('"');
  }

  // The length of the well-formed UTF-8 sequence at s[i], or 0.
  static size_t validUTF8(std::string_view s, size_t i) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    // c0 and c1 could only begin overlong forms, and f5 and above only code points beyond
    // U+10FFFF, so neither range is a valid lead byte.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return 0;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Lead bytes alone do not settle it: e0 80 80 is overlong, f4 90 80 80 lies past U+10FFFF and
    // ed a0 80 is a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || isSurrogate(cp)) {
      return 0;
    }
    return len;
  }

  // Needs an even number of bytes, which item has checked. Units are little-endian whatever the
  // host: 3d d8 00 de reads as d83d de00, which is U+1F600.
  void appendQuotedUTF16(std::string_view s) {
    out_.push_back('"');
    const auto unit = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<uint8_t>(s[2 * k])) |
             static_cast<uint32_t>(static_cast<uint8_t>(s[2 * k + 1])) << 8;
    };
    const size_t units = s.size() / 2;
    for (size_t k = 0; k < units; ++k) {
      uint32_t u = unit(k);
      // k + 1 < units has to be tested before the next unit is read. A half without its partner
      // becomes U+FFFD.
      if (isHighSurrogate(u) && k + 1 < units && isLowSurrogate(unit(k + 1))) {
        u = 0x10000 + ((u - 0xd800) << 10) + (unit(k + 1) - 0xdc00);
        ++k;
      } else if (isSurrogate(u)) {
        u = 0xfffd;
      }
      appendEscaped(u);
    }
    out_.push_back('"');
  }

  // Turns three bytes into four characters and pads the remainder: the single byte 4d gives
  // "TQ==". The alphabet holds nothing that JSON would need escaped.
  void appendBase64(std::string_view s) {
    out_.push_back('"');
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
      const uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
      out_.push_back(kBase64[v >> 18]);
      out_.push_back(kBase64[(v >> 12) & 63]);
      out_.push_back(kBase64[(v >> 6) & 63]);
      out_.push_back(kBase64[v & 63]);
    }
    if (i < s.size()) {
      const bool two = i + 1 < s.size();
      const uint32_t v = p[i] << 16 | (two ? p[i + 1] << 8 : 0);
      out_.push_back(kBase64[v >> 18]);
      out_.push_back(kBase64[(v >> 12) & 63]);
      out_.push_back(two ? kBase64[(v >> 6) & 63] : '=');
      out_.push_back('=');
    }
    out_.push_back('"');
  }

  std::string_view in_;
  std::string& out_;
  // Never passes in_.size(); the length checks subtract it from the size and would wrap otherwise.
  size_t pos_ = 0;
};

}  // namespace

base::Result<std::string> JSONToCBOR(std::string_view json) {
  std::string out;
  // Only a first guess at the size, to save reallocations; the string grows past it when needed.
  out.reserve(json.size() + 64);
  JSONReader reader(json, out);
  if (Error err = reader.Message()) return err;
  return out;
}

base::Result<std::string> CBORToJSON(std::string_view cbor) {
  std::string out;
  out.reserve(cbor.size() + cbor.size() / 8 + 16);
  CBORReader reader(cbor, out);
  if (Error err = reader.Message()) return err;
  return out;
}

// Needs just the header's bytes and ignores any after them. A length field of 00 00 00 02 gives 2
// plus the header's size. What the envelope holds is not examined here; CBORToJSON does that.
base::Result<size_t> CBORMessageSize(std::string_view head) {
  if (head.size() < kCBOREnvelopeHeader ||
      std::memcmp(head.data(), kEnvelope, sizeof kEnvelope) != 0) {
    return Error::New("brp: a message on the pipe is not a CBOR envelope");
  }
  uint64_t n = 0;
  for (size_t i = sizeof kEnvelope; i < kCBOREnvelopeHeader; ++i) {
    n = (n << 8) | static_cast<uint8_t>(head[i]);
  }
  return static_cast<size_t>(n) + kCBOREnvelopeHeader;
}

}  // namespace brpclient
