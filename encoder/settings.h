// The encoding settings read from the environment.
//   OXL_FRAME_RATE  frame i is shown at i / rate (see ParseFrameRate).
//   OXL_TIMESTAMPS  "arrival": a frame is shown at the time it was read.
// Either selects the exact mode, which times each frame itself; they cannot
// both be set, since each decides the frames' times. Without either, the
// recorder mode times a frame by when the browser paints it.
//   OXL_ENCODERS    fixes how many VP9 encoders the exact mode runs side by
//                   side, from 1 to kMaxEncoders; for benchmarks and tests.
//                   Without the exact mode there are none to fix, so it is
//                   then accepted and ignored.
//   OXL_BITRATE     bits per second, used by both modes (see ParseBitrate).
//   OXL_QUALITY     a constant quantizer for the exact mode's encoders
//                   instead of a bitrate; refused with OXL_BITRATE, and
//                   without the exact mode, whose encoders alone take one.
//   OXL_PROGRESS    "1" shows the status line on standard error, "0" hides
//                   it; unset, it is shown when standard error is a
//                   terminal.
//   OXL_CODEC       "vp9" (the default) or "av1", the exact mode's codec; the
//                   recorder makes VP9 alone, so "av1" needs the exact mode.
//   OXL_AUDIO       a sound file put beside the video as an Opus track, in
//                   the exact mode only; OXL_AUDIO_BITRATE (see
//                   ParseAudioBitrate) only with it. Whether the file opens
//                   is the caller's to check, before anything starts.
//   OXL_BROWSER_WS_URL  the DevTools address of a running browser, or
//                   several separated by white space (which no WebSocket
//                   address holds): a pool, which only the exact mode can
//                   spread an encode over. Unset or empty: a browser is
//                   launched; white space alone is refused.
#ifndef ENCODER_SETTINGS_H_
#define ENCODER_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/error.h"

namespace encoder {

// Frames per second as a reduced fraction num/den; frame i is shown at
// i * den / num seconds.
struct FrameRate {
  int64_t num = 0;
  int64_t den = 1;
  bool operator==(const FrameRate&) const = default;
};

// Above this, frames would share a millisecond of the video's clock.
inline constexpr int64_t kMaxFrameRate = 1000;
// The slowest rate the browser's VideoEncoder accepts, one frame in 10,000
// seconds: found by trying, since its configure() refuses anything below
// 0.0001 ("Unsupported framerate").
inline constexpr FrameRate kMinFrameRate{1, 10000};

// "30", "29.97" (up to six decimals) or "30000/1001": digits only, no sign,
// no blanks, from kMinFrameRate to kMaxFrameRate. Anything else is an error
// that explains what is accepted.
base::Result<FrameRate> ParseFrameRate(std::string_view text);

// The most bits per second both engines take: MediaRecorder's
// videoBitsPerSecond is 32 bits wide and wraps a larger value around.
inline constexpr int64_t kMaxBitrate = (int64_t{1} << 32) - 1;

// Bits per second: a positive integer, optionally followed by "k" (x1000)
// or "M" (x1000000); at most kMaxBitrate.
base::Result<int64_t> ParseBitrate(std::string_view text);

// A whole number of encoders: digits only, no sign, no blanks, from 1 to
// kMaxEncoders.
inline constexpr int kMaxEncoders = 16;
base::Result<int> ParseEncoders(std::string_view text);

// VP9's quantizer as the page's encoder takes it: 0 is the best quality,
// kMaxQuality the smallest output. Digits only, as for ParseEncoders.
inline constexpr int kMaxQuality = 63;
base::Result<int> ParseQuality(std::string_view text);

// Used by the exact mode when OXL_BITRATE is not set. The recorder mode
// then leaves the choice to the browser.
inline constexpr int64_t kWebCodecsDefaultBitrate = 4'000'000;

// The Opus bitrates the browser's AudioEncoder takes, found by trying: it
// refuses anything below 6000 ("Opus bitrate is too low"), and its output
// stops growing at 510000 (520.6 kbit/s measured up to 2000000).
inline constexpr int64_t kMinAudioBitrate = 6'000;
inline constexpr int64_t kMaxAudioBitrate = 510'000;
inline constexpr int64_t kDefaultAudioBitrate = 128'000;

// As ParseBitrate, from kMinAudioBitrate to kMaxAudioBitrate.
base::Result<int64_t> ParseAudioBitrate(std::string_view text);

// The exact mode's video codec.
enum class Codec { kVP9, kAV1 };

struct Settings {
  std::optional<FrameRate> frame_rate;  // set: the exact-frame-rate mode
  bool arrival_times = false;   // OXL_TIMESTAMPS=arrival; never with frame_rate
  std::optional<int> encoders;  // read even where the mode ignores it
  std::optional<int64_t> bitrate;
  std::optional<int> quality;    // never with bitrate, only in the exact mode
  std::optional<bool> progress;  // OXL_PROGRESS; unset: decided by the caller
  Codec codec = Codec::kVP9;     // AV1 only in the exact mode
  // OXL_BROWSER_WS_URL's addresses; several only in the exact mode.
  std::vector<std::string> browsers;
  // OXL_AUDIO's path, used as given; empty: no sound.
  std::string audio;
  int64_t audio_bitrate = kDefaultAudioBitrate;
  bool operator==(const Settings&) const = default;
};

// The addresses of OXL_BROWSER_WS_URL, split at white space.
std::vector<std::string> SplitAddresses(std::string_view text);

// Reads the variables above through `getenv`; an unset or empty variable is
// absent. The error names the variable and its value, or, when
// OXL_FRAME_RATE and OXL_TIMESTAMPS are both set, the two variables; so
// for OXL_QUALITY with OXL_BITRATE, or without the exact mode.
base::Result<Settings> ReadSettings(
    const std::function<const char*(const char*)>& getenv);

}  // namespace encoder

#endif  // ENCODER_SETTINGS_H_
