/*
 * Checks how the text of environment variables becomes encoder settings. Four table tests call one
 * parser each, then two tests call ReadSettings with a lambda over a map in place of the real
 * environment, so nothing depends on the machine's own variables. Each table row pairs an input
 * with the value wanted or with a mark for refusal; the loop below it first asserts whether the
 * call succeeded and only then looks at the value. The tests share no state, and within a table
 * the rows are independent, so a row can be added anywhere.
 */
#include "encoder/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encoder {
namespace {

// FrameRate's equality compares num and den one by one, so these rows also pin the reduction to
// lowest terms: "60/2" has to give 30/1, and an unreduced 60/2 would fail although it is the same
// rate.
TEST(ParseFrameRate, Table) {
  struct Case {
    const char* text;
    // Absent means the text has to be refused; the later tables use an out-of-range number for
    // that instead.
    std::optional<FrameRate> want;
  };
  // The edges are probed one step apart: 0.0001 is the slowest rate taken and 0.000099 is refused,
  // 1000.000000 is the fastest and 1000.000001 is refused. The large rows guard the arithmetic:
  // 18446744073710 times 10^6 is 448384 past 2^64, so a wrapped product would look like 0.448384
  // frames per second, which is in range. The last row's value is just over 1, well within the
  // range, so it is refused for the size of its terms.
  const Case cases[] = {
      {"30", FrameRate{30, 1}},
      {"29.97", FrameRate{2997, 100}},
      {"30000/1001", FrameRate{30000, 1001}},
      {"60/2", FrameRate{30, 1}},
      {"0.5", FrameRate{1, 2}},
      {"25.000000", FrameRate{25, 1}},
      {"1000", FrameRate{1000, 1}},
      {"1/3600", FrameRate{1, 3600}},
      // The browser's encoder takes no fewer than one frame in 10,000 s.
      {"1/10000", FrameRate{1, 10000}},
      {"0.0001", FrameRate{1, 10000}},
      {"2/20000", FrameRate{1, 10000}},
      {"1/10001", std::nullopt},
      {"0.000099", std::nullopt},
      {"1/2000000000", std::nullopt},
      {"0", std::nullopt},
      {"0/5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1/0", std::nullopt},
      {"30fps", std::nullopt},
      {"abc", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {".5", std::nullopt},
      {"30.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1/2/3", std::nullopt},
      {"/2", std::nullopt},
      {"29.9700001", std::nullopt},  // more decimals than kept
      {"1e3", std::nullopt},
      {"1001", std::nullopt},  // above the clock's resolution
      {"1000.000000", FrameRate{1000, 1}},
      {"1000.000001", std::nullopt},
      // Whole parts whose scaling by 10^6 would wrap int64.
      {"18446744073710.000000", std::nullopt},
      {"999999999999999999.999999", std::nullopt},
      {"999999999999999999999", std::nullopt},
      {"4294967296/4294967295", std::nullopt},
  };
  for (const Case& c : cases) {
    // The assertions below sit on the same lines for every row, so without this a failure would
    // not say which text caused it.
    SCOPED_TRACE(c.text);
    auto got = ParseFrameRate(c.text);
    // An assertion rather than an expectation, since the value is dereferenced next and a refused
    // result has none. It also means the first row with the wrong outcome ends the test and later
    // rows are not run.
    ASSERT_EQ(got.ok(), c.want.has_value()) << got.error().text();
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The suffixes are case-sensitive and take whole numbers only: "4k" and "4M" forms pass, while
// "4K", "4m" and "4.5M" are refused.
TEST(ParseBitrate, Table) {
  struct Case {
    const char* text;
    // Zero is free to serve as the mark because a bitrate has to be positive, so "0" and "0M" are
    // themselves refusals.
    int64_t want;  // 0: refused
  };
  // The limit applies to the number after its suffix is multiplied in: 4294967k is 4294967000, 295
  // below the limit, while 4294968k is 4294968000, 705 above it.
  const Case cases[] = {
      {"4000000", 4000000},
      {"4000k", 4000000},
      {"4M", 4000000},
      {"1", 1},
      {"0", 0},
      {"0M", 0},
      {"-4M", 0},
      {"4.5M", 0},
      {"4m", 0},
      {"4K", 0},
      {"k", 0},
      {"4 M", 0},
      {"4Mb", 0},
      {"", 0},
      // MediaRecorder's bitrate is 32 bits wide.
      {"4294967295", 4294967295},
      {"4294967296", 0},
      {"4294967k", 4294967000},
      {"4294968k", 0},
      {"4294M", 4294000000},
      {"4295M", 0},
      {"5000000000", 0},
      {"9007199254740992", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseBitrate(c.text);
    ASSERT_EQ(got.ok(), c.want != 0) << got.error().text();
    if (c.want) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A leading zero is accepted and does not change the base, so "03" is 3, but a sign, a blank, a
// decimal point or an exponent is refused.
TEST(ParseEncoders, Table) {
  struct Case {
    const char* text;
    int want;  // 0: refused
  };
  // The two longest numbers test different widths: 4294967299 fits in 64 bits and has to be
  // compared with the limit before it is narrowed to int, while the 21 nines do not fit in 64 bits
  // at all.
  const Case cases[] = {
      {"1", 1},
      {"3", 3},
      {"16", 16},
      {"03", 3},
      {"0", 0},
      {"17", 0},
      {"-3", 0},
      {"+3", 0},
      {" 3", 0},
      {"3 ", 0},
      {"3.0", 0},
      {"1e1", 0},
      {"", 0},
      {"4294967299", 0},  // 3 once narrowed to 32 bits
      {"999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseEncoders(c.text);
    ASSERT_EQ(got.ok(), c.want != 0) << got.error().text();
    if (c.want) {
      EXPECT_EQ(*got, c.want);
    } else {
      // One text serves both malformed and out-of-range input. It names neither variable nor
      // value: ReadSettings puts those in front, as the last test's expected errors show.
      EXPECT_EQ(got.error().text(),
                "want a whole number of encoders from 1 to 16");
    }
  }
}

TEST(ParseQuality, Table) {
  struct Case {
    const char* text;
    // Zero is a valid quality, so the mark has to be negative here. The input "-1" is refused too,
    // so the mark cannot be mistaken for a parsed value.
    int want;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"30", 30},
      {"63", 63},
      {"007", 7},
      {"64", -1},
      {"-1", -1},
      {"+5", -1},
      {" 5", -1},
      {"5 ", -1},
      {"5.0", -1},
      {"", -1},
      {"q5", -1},
      {"1e1", -1},
      // 30 once narrowed to 32 bits
      {"4294967326", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseQuality(c.text);
    // The comparison is with zero inclusive; the nonzero test used for bitrates and encoders would
    // count the row "0" as a refusal.
    ASSERT_EQ(got.ok(), c.want >= 0) << got.error().text();
    if (c.want >= 0) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().text(),
                "want a whole number from 0 (best) to 63 (smallest)");
    }
  }
}

TEST(ReadSettings, EmptyIsUnsetAndErrorsNameVariableAndValue) {
  std::map<std::string, std::string> env;
  // Captures the map by reference, so each assignment to env below changes what the next
  // ReadSettings call sees. The returned pointer belongs to the map and is good only until that
  // next assignment.
  auto get = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto s = ReadSettings(get);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->frame_rate);
  EXPECT_FALSE(s->bitrate);

  // Both names are in the map this time, so the lookup yields a pointer rather than null, and the
  // settings still have to come out absent.
  env = {{"OXL_FRAME_RATE", ""}, {"OXL_BITRATE", ""}};
  s = ReadSettings(get);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->frame_rate);
  EXPECT_FALSE(s->bitrate);

  env = {{"OXL_FRAME_RATE", "30000/1001"}, {"OXL_BITRATE", "2M"}};
  s = ReadSettings(get);
  ASSERT_TRUE(s.ok());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*s->frame_rate, (FrameRate{30000, 1001}));
  EXPECT_EQ(*s->bitrate, 2000000);

  env = {{"OXL_FRAME_RATE", "30fps"}};
  s = ReadSettings(get);
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". The parser's explanation after the colon is left unchecked here.
  EXPECT_EQ(s.error().text().rfind("invalid OXL_FRAME_RATE \"30fps\": ", 0), 0u)
      << s.error().text();

  // The value ends in a real line break, and the message has to show it as a backslash and an n,
  // which keeps the error on one line.
  env = {{"OXL_BITRATE", "fast\n"}};
  s = ReadSettings(get);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("invalid OXL_BITRATE \"fast\\n\": ", 0), 0u)
      << s.error().text();
}

// Renders settings for the failure message of the test below, leaving out fields that hold their
// defaults. The comparison there covers every field, so a field added to Settings needs a line
// here too, or a mismatch in it prints two identical texts.
std::string describe(const Settings& s) {
  std::string d;
  if (s.frame_rate) {
    d += "frame_rate=" + std::to_string(s.frame_rate->num) + "/" +
         std::to_string(s.frame_rate->den) + " ";
  }
  if (s.arrival_times) d += "arrival_times ";
  if (s.encoders) d += "encoders=" + std::to_string(*s.encoders) + " ";
  if (s.bitrate) d += "bitrate=" + std::to_string(*s.bitrate) + " ";
  if (s.quality) d += "quality=" + std::to_string(*s.quality) + " ";
  // The condition tests whether the setting is present and the dereference reads its value, so a
  // status line forced off still prints "progress=0". The std::string is needed because two
  // character pointers cannot be added.
  if (s.progress) d += std::string("progress=") + (*s.progress ? "1 " : "0 ");
  if (s.codec == Codec::kAV1) d += "codec=av1 ";
  for (const std::string& b : s.browsers) d += "browser=" + b + " ";
  // The audio bitrate is printed only beside a path, as in "audio=x.flac@64000".
  if (!s.audio.empty()) {
    d += "audio=" + s.audio + "@" + std::to_string(s.audio_bitrate) + " ";
  }
  return d.empty() ? "nothing set" : d;
}

// How the mode settings combine, and the whole text of each refusal.
TEST(ReadSettings, ModesAndEncoders) {
  // Two rows expect this text, one with valid values and one with "30fps" and "Arrival". The
  // second shows that the conflict is found before either value is parsed.
  const std::string both =
      "OXL_FRAME_RATE and OXL_TIMESTAMPS cannot both be set: OXL_FRAME_RATE "
      "gives frame i the time i / rate, OXL_TIMESTAMPS=arrival the time its "
      "frame was read";
  const std::string quality_and_bitrate =
      "OXL_QUALITY and OXL_BITRATE cannot both be set: OXL_QUALITY keeps the "
      "quality constant and lets the bitrate follow the pictures, OXL_BITRATE "
      "the bitrate";
  // Also expected for a quality of 99, which is out of range: the missing mode is reported first.
  // OXL_ENCODERS in that row does not count as choosing the exact mode.
  const std::string quality_alone =
      "OXL_QUALITY needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder mode's "
      "encoder takes a bitrate only";
  // Designated initializers leave the other fields at their defaults, so comparing with such a
  // value also checks that nothing else was set.
  const Settings arrival{.arrival_times = true};
  const Settings thirty{.frame_rate = FrameRate{30, 1}};
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<Settings> want;
    // The complete message, compared character for character; rows that expect success leave it
    // blank and it is not read.
    std::string error;  // when want is absent
  };
  // Values are matched exactly, without trimming or folding case: "arrival ", "AV1" and "01" are
  // all refused. A value is checked even where it would have no effect, so OXL_ENCODERS set to
  // "many" fails without a mode, while "3" is kept. Audio bitrates are tried at both ends, 6000
  // and 510k, and just below at 5999.
  const Case cases[] = {
      {{{"OXL_TIMESTAMPS", "arrival"}}, arrival, ""},
      {{{"OXL_TIMESTAMPS", ""}}, Settings{}, ""},
      {{{"OXL_TIMESTAMPS", "Arrival"}},
       std::nullopt,
       "invalid OXL_TIMESTAMPS \"Arrival\": want arrival"},
      {{{"OXL_TIMESTAMPS", "arrival "}},
       std::nullopt,
       "invalid OXL_TIMESTAMPS \"arrival \": want arrival"},
      {{{"OXL_TIMESTAMPS", "paint"}},
       std::nullopt,
       "invalid OXL_TIMESTAMPS \"paint\": want arrival"},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_TIMESTAMPS", "arrival"}},
       std::nullopt,
       both},
      // The conflict is reported whatever the values hold.
      {{{"OXL_FRAME_RATE", "30fps"}, {"OXL_TIMESTAMPS", "Arrival"}},
       std::nullopt,
       both},
      {{{"OXL_FRAME_RATE", ""}, {"OXL_TIMESTAMPS", "arrival"}}, arrival, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_TIMESTAMPS", ""}}, thirty, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_ENCODERS", "3"}},
       Settings{.frame_rate = FrameRate{30, 1}, .encoders = 3},
       ""},
      {{{"OXL_TIMESTAMPS", "arrival"}, {"OXL_ENCODERS", "16"}},
       Settings{.arrival_times = true, .encoders = 16},
       ""},
      // Without a mode setting it is read but has nothing to fix.
      {{{"OXL_ENCODERS", "3"}}, Settings{.encoders = 3}, ""},
      {{{"OXL_ENCODERS", ""}}, Settings{}, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_ENCODERS", "0"}},
       std::nullopt,
       "invalid OXL_ENCODERS \"0\": want a whole number of encoders from 1 "
       "to 16"},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_ENCODERS", "17"}},
       std::nullopt,
       "invalid OXL_ENCODERS \"17\": want a whole number of encoders from 1 "
       "to 16"},
      {{{"OXL_TIMESTAMPS", "arrival"}, {"OXL_ENCODERS", " 3"}},
       std::nullopt,
       "invalid OXL_ENCODERS \" 3\": want a whole number of encoders from 1 "
       "to 16"},
      {{{"OXL_ENCODERS", "many"}},
       std::nullopt,
       "invalid OXL_ENCODERS \"many\": want a whole number of encoders from "
       "1 to 16"},
      // Constant quality: the exact mode's alone, and never with a bitrate,
      // whatever either value holds.
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_QUALITY", "0"}},
       Settings{.frame_rate = FrameRate{30, 1}, .quality = 0},
       ""},
      {{{"OXL_TIMESTAMPS", "arrival"}, {"OXL_QUALITY", "63"}},
       Settings{.arrival_times = true, .quality = 63},
       ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_QUALITY", ""}, {"OXL_BITRATE", "2M"}},
       Settings{.frame_rate = FrameRate{30, 1}, .bitrate = 2000000},
       ""},
      {{{"OXL_QUALITY", ""}}, Settings{}, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_QUALITY", "64"}},
       std::nullopt,
       "invalid OXL_QUALITY \"64\": want a whole number from 0 (best) to 63 "
       "(smallest)"},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_QUALITY", "20"}, {"OXL_BITRATE", "2M"}},
       std::nullopt,
       quality_and_bitrate},
      {{{"OXL_TIMESTAMPS", "arrival"},
        {"OXL_QUALITY", "high"},
        {"OXL_BITRATE", "fast"}},
       std::nullopt,
       quality_and_bitrate},
      {{{"OXL_QUALITY", "20"}}, std::nullopt, quality_alone},
      {{{"OXL_QUALITY", "99"}, {"OXL_ENCODERS", "3"}},
       std::nullopt,
       quality_alone},
      // The codec: VP9 anywhere, AV1 only where the page encodes.
      {{{"OXL_CODEC", "vp9"}}, Settings{}, ""},
      {{{"OXL_CODEC", ""}}, Settings{}, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_CODEC", "vp9"}}, thirty, ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_CODEC", "av1"}},
       Settings{.frame_rate = FrameRate{30, 1}, .codec = Codec::kAV1},
       ""},
      {{{"OXL_TIMESTAMPS", "arrival"}, {"OXL_CODEC", "av1"}},
       Settings{.arrival_times = true, .codec = Codec::kAV1},
       ""},
      {{{"OXL_CODEC", "av1"}},
       std::nullopt,
       "OXL_CODEC=av1 needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder "
       "mode's encoder makes VP9 only"},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_CODEC", "AV1"}},
       std::nullopt,
       "invalid OXL_CODEC \"AV1\": want vp9 or av1"},
      {{{"OXL_CODEC", "h264"}},
       std::nullopt,
       "invalid OXL_CODEC \"h264\": want vp9 or av1"},
      // Browsers: one address as given, several (split at any white
      // space) only where the page encodes.
      {{{"OXL_BROWSER_WS_URL", "ws://127.0.0.1:9222/devtools/browser/a"}},
       Settings{.browsers = {"ws://127.0.0.1:9222/devtools/browser/a"}},
       ""},
      {{{"OXL_BROWSER_WS_URL", " \t\n"}},
       std::nullopt,
       "invalid OXL_BROWSER_WS_URL \" \\t\\n\": white space alone names no "
       "address; unset or empty launches a private browser"},
      {{{"OXL_BROWSER_WS_URL", ""}}, Settings{}, ""},
      {{{"OXL_FRAME_RATE", "30"},
        {"OXL_BROWSER_WS_URL", " ws://a:1/x\tws://b:2/y\n wss://c/z?t=1 "}},
       Settings{.frame_rate = FrameRate{30, 1},
                .browsers = {"ws://a:1/x", "ws://b:2/y", "wss://c/z?t=1"}},
       ""},
      {{{"OXL_BROWSER_WS_URL", "ws://a:1/x ws://b:2/y"}},
       std::nullopt,
       "OXL_BROWSER_WS_URL names 2 browsers, and only OXL_FRAME_RATE or "
       "OXL_TIMESTAMPS spread an encode over several: the recorder mode "
       "records one tab"},
      // Sound: the exact mode only; its bitrate only with it, in the
      // range the browser's Opus encoder takes.
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", "/tmp/a b.wav"}},
       Settings{.frame_rate = FrameRate{30, 1}, .audio = "/tmp/a b.wav"},
       ""},
      {{{"OXL_TIMESTAMPS", "arrival"},
        {"OXL_AUDIO", "x.flac"},
        {"OXL_AUDIO_BITRATE", "64k"}},
       Settings{
           .arrival_times = true, .audio = "x.flac", .audio_bitrate = 64000},
       ""},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO", ""}}, thirty, ""},
      {{{"OXL_AUDIO", "x.wav"}},
       std::nullopt,
       "OXL_AUDIO needs OXL_FRAME_RATE or OXL_TIMESTAMPS: the recorder mode "
       "records the canvas alone"},
      {{{"OXL_FRAME_RATE", "30"}, {"OXL_AUDIO_BITRATE", "128k"}},
       std::nullopt,
       "OXL_AUDIO_BITRATE needs OXL_AUDIO: without a sound file there is no "
       "audio to encode"},
      {{{"OXL_FRAME_RATE", "30"},
        {"OXL_AUDIO", "x.wav"},
        {"OXL_AUDIO_BITRATE", "6000"}},
       Settings{.frame_rate = FrameRate{30, 1},
                .audio = "x.wav",
                .audio_bitrate = 6000},
       ""},
      {{{"OXL_FRAME_RATE", "30"},
        {"OXL_AUDIO", "x.wav"},
        {"OXL_AUDIO_BITRATE", "510k"}},
       Settings{.frame_rate = FrameRate{30, 1},
                .audio = "x.wav",
                .audio_bitrate = 510000},
       ""},
      {{{"OXL_FRAME_RATE", "30"},
        {"OXL_AUDIO", "x.wav"},
        {"OXL_AUDIO_BITRATE", "5999"}},
       std::nullopt,
       "invalid OXL_AUDIO_BITRATE \"5999\": want bits per second from 6000 to "
       "510000, such as 128000 or 128k, the range the browser's Opus encoder "
       "takes"},
      {{{"OXL_FRAME_RATE", "30"},
        {"OXL_AUDIO", "x.wav"},
        {"OXL_AUDIO_BITRATE", "1M"}},
       std::nullopt,
       "invalid OXL_AUDIO_BITRATE \"1M\": want bits per second from 6000 to "
       "510000, such as 128000 or 128k, the range the browser's Opus encoder "
       "takes"},
      // The status line: forced on or off; unset or empty leaves it to
      // whether standard error is a terminal.
      {{{"OXL_PROGRESS", "1"}}, Settings{.progress = true}, ""},
      {{{"OXL_PROGRESS", "0"}}, Settings{.progress = false}, ""},
      {{{"OXL_PROGRESS", ""}}, Settings{}, ""},
      {{{"OXL_PROGRESS", "yes"}},
       std::nullopt,
       "invalid OXL_PROGRESS \"yes\": want 1 (show the status line) or 0 "
       "(hide it)"},
      {{{"OXL_PROGRESS", "01"}},
       std::nullopt,
       "invalid OXL_PROGRESS \"01\": want 1 (show the status line) or 0 "
       "(hide it)"},
      {{{"OXL_PROGRESS", "1 "}},
       std::nullopt,
       "invalid OXL_PROGRESS \"1 \": want 1 (show the status line) or 0 "
       "(hide it)"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // A row can set several variables, so the trace lists them all. They come in the map's sorted
    // order, not the order written in the row: OXL_ENCODERS="3" precedes OXL_FRAME_RATE="30".
    for (const auto& [k, v] : c.env) trace += k + "=\"" + v + "\" ";
    SCOPED_TRACE(trace);
    // Made anew for each row, since it looks names up in that row's own map. The map is const, so
    // find is used; the subscript operator would need to insert missing names.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = ReadSettings(get);
    ASSERT_EQ(got.ok(), c.want.has_value()) << got.error().text();
    if (c.want) {
      // Compared inside EXPECT_TRUE because Settings has no printer: EXPECT_EQ would show its raw
      // bytes, where describe gives readable names and values.
      EXPECT_TRUE(*got == *c.want)
          << "got " << describe(*got) << ", want " << describe(*c.want);
    } else {
      // Unlike the prefix checks in the previous test, this pins the whole message, so any change
      // to a refusal's wording has to be made in the table as well.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace encoder
