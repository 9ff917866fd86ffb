/*
 * Checks how a record becomes one line of text and how that line reaches the sinks. The layout
 * tests build a fixed record with metaAt, send it through textPrintf by way of Line, and compare
 * the text that RecordingSink kept. Tests that compare clock times set TZ through ZoneTest,
 * because the header shows local time. The remaining tests cover how results of several sinks are
 * merged, the registered-sink path, severity names and the digit helpers.
 */
#include "base/logsink/logsink.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace base::logsink {
namespace {

using namespace std::chrono;

// Keeps a copy of each line it is given and answers with a preset result. A negative n means
// "report the line's real size"; any other n is returned as is, so a test can tell the sinks'
// counts apart.
class RecordingSink : public Text {
 public:
  explicit RecordingSink(bool enabled = true, int n = -1, Error err = {})
      : enabled_(enabled), n_(n), err_(std::move(err)) {}
  EmitResult Emit(const Meta&, std::string_view line) override {
    lines.emplace_back(line);
    return {n_ < 0 ? static_cast<int>(line.size()) : n_, err_};
  }
  bool Enabled(const Meta&) override { return enabled_; }
  std::vector<std::string> lines;

 private:
  bool enabled_;
  int n_;
  Error err_;
};

class ZoneTest : public ::testing::Test {
 protected:
  // The C library rereads TZ in tzset, so setting the variable alone is not enough. Both are
  // process-wide, hence the reset in TearDown.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// 2026-12-20 22:27:42 UTC plus the given microseconds.
Meta metaAt(int64_t micros, const char* file = "/src/base/log/x.cc",
            int64_t thread = 1234, int line = 42) {
  Meta m;
  m.Time = system_clock::time_point(seconds(1797805662) + microseconds(micros));
  m.File = file;
  m.Line = line;
  m.Severity = WARNING;
  m.Thread = thread;
  return m;
}

// Expects exactly one line and no error, but still returns an empty string if no line came, so a
// failure does not index an empty vector.
std::string Line(Meta m, std::string_view msg) {
  RecordingSink sink;
  Text* sinks[] = {&sink};
  EmitResult r = textPrintf(m, sinks, "%s", msg);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sink.lines.size(), 1u);
  return sink.lines.empty() ? "" : sink.lines[0];
}

TEST_F(ZoneTest, HeaderFields) {
  SetZone("UTC0");
  struct Case {
    Meta meta;
    std::string want;
  } cases[] = {
      {metaAt(42), "W1220 22:27:42.000042    1234 x.cc:42] hi\n"},
      {metaAt(999999, "x.cc", 1234567, 7),
       "W1220 22:27:42.999999 1234567 x.cc:7] hi\n"},
      {metaAt(0, "/a/b/", 12345678, 1),
       "W1220 22:27:42.000000 12345678 :1] hi\n"},
      {metaAt(0, "???", 0, 1), "W1220 22:27:42.000000         ???:1] hi\n"},
  };
  // The thread number is right-aligned in seven columns after a space. Thread 0 leaves them blank,
  // and eight digits widen the field instead of being cut.
  for (auto& c : cases) EXPECT_EQ(Line(c.meta, "hi"), c.want);

  Meta m = metaAt(5);
  for (auto [sev, letter] :
       {std::pair{INFO, 'I'}, {WARNING, 'W'}, {ERROR, 'E'}, {FATAL, 'F'}}) {
    m.Severity = sev;
    EXPECT_EQ(Line(m, "x")[0], letter);
  }
}

TEST_F(ZoneTest, LocalTimeOfTheRecord) {
  // Half-hour offset: the minutes move too. Times differ per zone because
  // converted minutes are cached per thread.
  SetZone("IST-5:30");
  // One hour after the base time is 23:27:42 UTC; adding 5:30 gives 04:57:42 on the next day, so
  // the date must move as well.
  EXPECT_EQ(Line(metaAt(int64_t{3600} * 1000000), "x").substr(0, 21),
            "W1221 04:57:42.000000");
  SetZone("EST5");
  EXPECT_EQ(Line(metaAt(int64_t{7200} * 1000000), "x").substr(0, 21),
            "W1220 19:27:42.000000");
}

TEST(TextPrintfTest, CutAndNewline) {
  // An empty message yields the header plus a newline; subtracting one leaves the bare header
  // length.
  const size_t header = Line(metaAt(0), "").size() - 1;
  struct Case {
    std::string msg;
    std::string want_tail;
    size_t want_size;
  } cases[] = {
      {"ends in newline\n", "newline\n", header + 16},
      {"inner\nlines", "inner\nlines\n", header + 12},
      {std::string(20000, 'a'), "aaa\n", 15000},
      // The 14999th byte is a newline: no second one.
      {std::string(14998 - header, 'b') + "\n" + "tail", "bb\n", 14999},
      {std::string(14999 - header, 'c'), "cc\n", 15000},
  };
  for (const auto& c : cases) {
    std::string l = Line(metaAt(0), c.msg);
    EXPECT_EQ(l.size(), c.want_size);
    EXPECT_EQ(l.substr(l.size() - c.want_tail.size()), c.want_tail);
  }
}

TEST(TextPrintfTest, SinksInOrderLargestCountFirstError) {
  RecordingSink off(false), a(true, 10), b(true, 30, Error::New("b broke")),
      c(true, 20, Error::New("c broke"));
  Text* sinks[] = {&off, &a, &b, &c};
  Meta m = metaAt(0);
  EmitResult r = textPrintf(m, sinks, "n=%d %v", 5, Error::New("cause"));
  // The count is the maximum over the sinks, while the error is the first in sink order, so c's
  // error is dropped.
  EXPECT_EQ(r.n, 30);
  EXPECT_EQ(r.err.text(), "b broke");
  EXPECT_TRUE(off.lines.empty());
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.lines, c.lines);
  EXPECT_NE(a.lines[0].find("] n=5 cause\n"), std::string::npos);

  Text* none[] = {&off};
  EXPECT_EQ(textPrintf(m, none, "x").n, 0);
  EXPECT_FALSE(textPrintf(m, none, "x").err);
}

TEST(PrintfTest, RegisteredSinksAndDepth) {
  RecordingSink s;
  AppendTextSink(&s);
  ASSERT_EQ(textSinks().back(), &s);
  Meta m = metaAt(0);
  m.Depth = 2;
  EmitResult r = Printf(m, "%q", "x");
  // Printf raises Depth in the caller's own Meta.
  EXPECT_EQ(m.Depth, 3);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(r.n, static_cast<int>(s.lines[0].size()));
}

TEST(SeverityTest, NamesAndParsing) {
  EXPECT_EQ(INFO.String(), "INFO");
  EXPECT_EQ(FATAL.String(), "FATAL");
  EXPECT_EQ(Severity(7).String(), "logsink.Severity(7)");
  for (const char* s : {"warning", "Warning", "WARNING"}) {
    auto [sev, err] = ParseSeverity(s);
    EXPECT_EQ(sev, WARNING);
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(ParseSeverity("fatal").first, FATAL);
  auto [sev, err] = ParseSeverity("warn");
  EXPECT_EQ(sev.value(), -1);
  EXPECT_EQ(err.text(), "logsink: invalid severity \"WARN\"");
}

TEST(DigitsTest, TwoAndN) {
  std::string b;
  twoDigits(b, 7);
  // Just the last two digits are kept: 123 gives 23.
  twoDigits(b, 123);
  EXPECT_EQ(b, "0723");
  b.clear();
  nDigits(b, 7, 0, ' ');
  EXPECT_EQ(b, "       ");
  b.clear();
  // The width is a minimum, so longer numbers stay whole.
  nDigits(b, 3, 12345, '0');
  EXPECT_EQ(b, "12345");
  b.clear();
  nDigits(b, 6, 18446744073709551615u, '0');
  EXPECT_EQ(b, "18446744073709551615");
}

}  // namespace
}  // namespace base::logsink
