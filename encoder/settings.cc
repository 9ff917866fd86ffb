/*
 * Turns environment variable text into a checked Settings value, or into an error that says what
 * was wanted. ReadSettings fetches the values through the getenv function it is given, hands the
 * numeric ones to the Parse functions and checks the combinations itself. The numeric parsers
 * share one strict digit reader, so signs, spaces and empty text are refused alike. Reading order
 * matters: the frame rate and timestamp settings come first because later checks ask whether
 * either was set. The first problem found ends the read, so a caller gets a complete Settings or
 * one error.
 */
#include "encoder/settings.h"

#include <numeric>

#include "base/strings/format.h"

namespace encoder {
namespace {

// Applied after the fraction is reduced, so 60000000000/2000000000 still passes, as 30/1.
constexpr int64_t kMaxTerm = (int64_t{1} << 31) - 1;

// The value of a run of at least one and at most 18 decimal digits, which int64
// holds.
std::optional<int64_t> digits(std::string_view s) {
  // The limit counts characters, not magnitude: a 1 padded with zeros to 19 characters is refused
  // too.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Keeps the rate as an exact reduced fraction, with no floating point: 29.97 becomes 2997/100, and
// 30000/1001 stays as it is. Both sides of a slash or dot need digits, so "30/", ".5" and "30."
// are refused.
base::Result<FrameRate> ParseFrameRate(std::string_view text) {
  const base::Error bad = base::Error::New(
      "want a positive number such as 30 or 29.97, or a fraction such as "
      "30000/1001, from " +
      std::to_string(kMinFrameRate.num) + "/" +
      std::to_string(kMinFrameRate.den) + " to " +
      std::to_string(kMaxFrameRate) + " frames a second");
  int64_t num = 0, den = 1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    auto n = digits(text.substr(0, slash));
    auto d = digits(text.substr(slash + 1));
    if (!n || !d) return bad;
    num = *n;
    den = *d;
  } else if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    auto whole = digits(text.substr(0, dot));
    auto f = digits(frac);
    if (!whole || !f || frac.size() > 6) return bad;
    // Checked before scaling: an 18-digit whole part times 10^6 wraps int64.
    if (*whole > kMaxFrameRate) return bad;
    // One factor of ten per character of the fraction, so its leading zeros count: 29.05 gives den
    // 100 and f 5, hence 29 * 100 + 5 = 2905 over 100.
    for (size_t i = 0; i < frac.size(); ++i) den *= 10;
    num = *whole * den + *f;
  } else {
    auto n = digits(text);
    if (!n) return bad;
    num = *n;
  }
  // Must come before the gcd: for 0/0 the gcd is 0 and the divisions below would divide by zero.
  if (num <= 0 || den <= 0) return bad;
  // Reducing first lets the range check judge the rate and not its spelling. That check
  // cross-multiplies, so no rounding can move a rate across a limit, and both limits are
  // themselves accepted.
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // Both terms fit in 31 bits, so the products below fit in int64.
  if (num > kMaxTerm || den > kMaxTerm || num > kMaxFrameRate * den ||
      num * kMinFrameRate.den < den * kMinFrameRate.num) {
    return bad;
  }
  return FrameRate{num, den};
}

// The suffixes are decimal and case-sensitive: 4M is 4 * 1000000 = 4000000, while "4K" and "4m"
// fail as non-digits. A suffix alone leaves empty text, which is refused, and so is a fraction
// such as 1.5M.
base::Result<int64_t> ParseBitrate(std::string_view text) {
  const base::Error bad = base::Error::New(
      "want a positive whole number of bits per second, such as 4000000, "
      "4000k or 4M, of at most " +
      std::to_string(kMaxBitrate));
  int64_t scale = 1;
  if (!text.empty() && text.back() == 'k') {
    scale = 1000;
    text.remove_suffix(1);
  } else if (!text.empty() && text.back() == 'M') {
    scale = 1000000;
    text.remove_suffix(1);
  }
  auto v = digits(text);
  if (!v || *v <= 0) return bad;
  // Dividing the limit instead of multiplying the value keeps an 18-digit number with a suffix
  // from overflowing. Rounding down loses nothing, since a whole number above the quotient is also
  // above the limit once scaled.
  if (*v > kMaxBitrate / scale) return bad;
  return *v * scale;
}

// Accepts the same spellings as ParseBitrate, but replaces its error, so the message names the
// audio range even when the text was not a number.
base::Result<int64_t> ParseAudioBitrate(std::string_view text) {
  auto rate = ParseBitrate(text);
  if (!rate.ok() || *rate < kMinAudioBitrate || *rate > kMaxAudioBitrate) {
    return base::Error::New(
        "want bits per second from " + std::to_string(kMinAudioBitrate) +
        " to " + std::to_string(kMaxAudioBitrate) +
        ", such as 128000 or 128k, the range the browser's Opus encoder "
        "takes");
  }
  return *rate;
}

base::Result<int> ParseEncoders(std::string_view text) {
  auto n = digits(text);
  if (!n || *n < 1 || *n > kMaxEncoders) {
    return base::Error::New("want a whole number of encoders from 1 to " +
                            std::to_string(kMaxEncoders));
  }
  return static_cast<int>(*n);
}

// Zero is a valid quality, unlike in the other parsers. No lower bound is tested because digits()
// yields no negative value.
base::Result<int> ParseQuality(std::string_view text) {
  auto q = digits(text);
  if (!q || *q > kMaxQuality) {
    return base::Error::New("want a whole number from 0 (best) to " +
                            std::to_string(kMaxQuality) + " (smallest)");
  }
  return static_cast<int>(*q);
}

// Keeps the order and any duplicates, and copies each address, so the result does not depend on
// the text staying alive. Empty or blank text gives an empty list.
std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
           c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // With trailing white space the last pass reaches the end without finding a word; this test
    // keeps it from adding an empty address.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

base::Result<Settings> ReadSettings(
    const std::function<const char*(const char*)>& getenv) {
  Settings s;
  // Makes unset and empty the same, so an empty variable leaves the default in Settings. The view
  // points into getenv's own storage; whatever is kept must be copied.
  auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? v : "";
  };
  // Adds the variable's name and the refused text to a parser's reason, which lets the parsers
  // stay unaware of the variable they serve.
  auto refuse = [](const char* name, std::string_view v,
                   const base::Error& why) {
    return base::Error::New(
        base::Sprintf("invalid %s %q: %v", name, std::string(v), why));
  };
  // Checked before either value: whatever they hold, the two would disagree
  // on every frame's time.
  if (!value("OXL_FRAME_RATE").empty() && !value("OXL_TIMESTAMPS").empty()) {
    return base::Error::New(
        "OXL_FRAME_RATE and OXL_TIMESTAMPS cannot both be set: OXL_FRAME_RATE "
        "gives frame i the time i / rate, OXL_TIMESTAMPS=arrival the time its "
        "frame was read");
  }
  // From here on, no frame rate and no arrival times together mean the recorder mode, which the
  // checks below test for.
  if (std::string_view v = value("OXL_FRAME_RATE"); !v.empty()) {
    auto rate = ParseFrameRate(v);
    if (!rate.ok()) return refuse("OXL_FRAME_RATE", v, rate.error());
    s.frame_rate = *rate;
  }
  if (std::string_view v = value("OXL_TIMESTAMPS"); !v.empty()) {
    if (v != "arrival") {
      return refuse("OXL_TIMESTAMPS", v, base::Error::New("want arrival"));
    }
    s.arrival_times = true;
  }
  // Kept without either mode setting: the recorder mode then ignores it.
  if (std::string_view v = value("OXL_ENCODERS"); !v.empty()) {
    auto n = ParseEncoders(v);
    if (!n.ok()) return refuse("OXL_ENCODERS", v, n.error());
    s.encoders = *n;
  }
  // Both checked before the value, as for the two clocks above.
  if (std::string_view v = value("OXL_QUALITY"); !v.empty()) {
    if (!value("OXL_BITRATE").empty()) {
      return base::Error::New(
          "OXL_QUALITY and OXL_BITRATE cannot both be set: OXL_QUALITY keeps "
          "the quality constant and lets the bitrate follow the pictures, "
          "OXL_BITRATE the bitrate");
    }
    if (!s.frame_rate && !s.arrival_times) {
      return base::Error::New(
          "OXL_QUALITY needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder "
          "mode's encoder takes a bitrate only");
    }
    auto q = ParseQuality(v);
    if (!q.ok()) return refuse("OXL_QUALITY", v, q.error());
    s.quality = *q;
  }
  if (std::string_view v = value("OXL_BITRATE"); !v.empty()) {
    auto rate = ParseBitrate(v);
    if (!rate.ok()) return refuse("OXL_BITRATE", v, rate.error());
    s.bitrate = *rate;
  }
  // vp9 may be named in any mode; only av1 depends on the mode.
  if (std::string_view v = value("OXL_CODEC"); !v.empty()) {
    if (v != "vp9" && v != "av1") {
      return refuse("OXL_CODEC", v, base::Error::New("want vp9 or av1"));
    }
    if (v == "av1" && !s.frame_rate && !s.arrival_times) {
      return base::Error::New(
          "OXL_CODEC=av1 needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder "
          "mode's encoder makes VP9 only");
    }
    s.codec = v == "av1" ? Codec::kAV1 : Codec::kVP9;
  }
  const std::string_view urls = value("OXL_BROWSER_WS_URL");
  s.browsers = SplitAddresses(urls);
  // Set and not empty asks to attach; white space alone names nothing to
  // attach to, and launching instead would hide the mistake.
  if (!urls.empty() && s.browsers.empty()) {
    return refuse("OXL_BROWSER_WS_URL", urls,
                  base::Error::New("white space alone names no address; "
                                   "unset or empty launches a private "
                                   "browser"));
  }
  if (s.browsers.size() > 1 && !s.frame_rate && !s.arrival_times) {
    return base::Error::New(
        "OXL_BROWSER_WS_URL names " + std::to_string(s.browsers.size()) +
        " browsers, and only OXL_FRAME_RATE or OXL_TIMESTAMPS spread an "
        "encode over several: the recorder mode records one tab");
  }
  if (std::string_view v = value("OXL_AUDIO"); !v.empty()) {
    if (!s.frame_rate && !s.arrival_times) {
      return base::Error::New(
          "OXL_AUDIO needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder "
          "mode records the canvas alone");
    }
    // Stored as given: the sound file is not opened or checked here.
    s.audio = std::string(v);
  }
  // Has to follow OXL_AUDIO, since it tests the field that setting fills.
  if (std::string_view v = value("OXL_AUDIO_BITRATE"); !v.empty()) {
    if (s.audio.empty()) {
      return base::Error::New(
          "OXL_AUDIO_BITRATE needs OXL_AUDIO: without a sound file there is "
          "no audio to encode");
    }
    auto rate = ParseAudioBitrate(v);
    if (!rate.ok()) return refuse("OXL_AUDIO_BITRATE", v, rate.error());
    s.audio_bitrate = *rate;
  }
  if (std::string_view v = value("OXL_PROGRESS"); !v.empty()) {
    if (v != "1" && v != "0") {
      return refuse("OXL_PROGRESS", v,
                    base::Error::New("want 1 (show the status line) or 0 "
                                     "(hide it)"));
    }
    s.progress = v == "1";
  }
  return s;
}

}  // namespace encoder
