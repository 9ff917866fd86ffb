/*
 * Turns a log record and its arguments into one finished line and hands it to the sinks that want
 * it. textPrintfV selects the sinks, takes a string from a shared pool, has writeHeader put the
 * header in front, appends the message, and then emits the same bytes to each selected sink. The
 * registered sinks sit in a fixed array that is filled during start-up and read without a lock;
 * the atomic count decides how much of it readers may see. Local time is cached per thread to keep
 * the header cheap.
 */
#include "base/logsink/logsink.h"

#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/logsink/pool.h"

namespace base::logsink {
namespace {

constexpr const char* kSeverityName[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr char kSeverityChar[] = {'I', 'W', 'E', 'F'};

// Lines longer than this are cut, leaving room for the final newline.
constexpr size_t kMaxLineBytes = 14999;
// Buffers that grew beyond this for one huge message are not kept.
constexpr size_t kMaxPooledBuffer = 64 * 1024;

// Also the size of the array in textPrintfV that holds the enabled sinks.
constexpr size_t kMaxSinks = 16;
std::atomic<size_t> sinks_count{0};
Text* sinks_view[kMaxSinks];  // published through sinks_count

Pool<std::string>& bufPool() {
  static Pool<std::string>* p = new Pool<std::string>(64);
  return *p;
}

struct LocalTime {
  int month, day, hour, minute, second;
};

// Broken-down local time. localtime_r takes a process-wide lock, so each
// thread keeps the last minute it converted and derives seconds from it.
LocalTime toLocal(time_t t) {
  struct Cache {
    time_t minute = -1;
    struct tm tm {};
  };
  thread_local Cache c;
  // Rounds down for negative times as well, so that into stays within 0 to 59: t = -61 gives
  // minute -2 and into 59.
  time_t minute = t >= 0 ? t / 60 : -((-t + 59) / 60);
  time_t into = t - minute * 60;
  if (minute != c.minute || c.tm.tm_sec + into >= 60) {
    time_t start = minute * 60;
    // The cached tm describes the start of the minute. If the zone's offset puts that start at
    // second 28, into = 10 gives second 38, but into = 40 gives 68 and needs its own conversion.
    if (localtime_r(&start, &c.tm) == nullptr || c.tm.tm_sec + into >= 60) {
      // The zone's offset is not whole minutes: convert this second alone.
      struct tm tm {};
      localtime_r(&t, &tm);
      // localtime_r may have overwritten the cached tm already, so it must not stay paired with
      // the minute it held before.
      c.minute = -1;
      return {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
    c.minute = minute;
  }
  return {c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min,
          c.tm.tm_sec + static_cast<int>(into)};
}

inline char* TwoDigits(char* p, uint64_t value) {
  value %= 100;
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// Builds the digits from the right in tmp and then pads on the left. Width is a minimum: 42 in 6
// columns with '0' gives "000042", while an 8-digit value in 7 columns is written in full. Zero
// produces padding only. tmp fits any 64-bit value, which has at most 20 digits.
inline char* NDigits(char* p, int width, uint64_t value, char pad) {
  char tmp[20];
  if (width > 20) width = 20;
  int j = 20;
  while (value > 0) {
    tmp[--j] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (j > 20 - width) tmp[--j] = pad;
  std::memcpy(p, tmp + j, 20 - j);
  return p + (20 - j);
}

// Everything of the header but the file name fits in this many bytes.
constexpr size_t kHeaderFixed = 64;

void writeHeader(std::string& buf, const Meta& m) {
  using namespace std::chrono;
  // floor rather than a truncating cast, so the microseconds are not negative for times before
  // 1970.
  const auto secs = floor<seconds>(m.Time);
  const auto micros = duration_cast<microseconds>(m.Time - secs).count();
  const LocalTime lt =
      toLocal(static_cast<time_t>(secs.time_since_epoch().count()));
  std::string_view file = m.File;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // Digits go straight into the buffer, which is sized once.
  const size_t start = buf.size();
  // Reserves the largest possible header, so the raw pointers below stay valid until the final
  // resize trims it. Apart from the file name it needs at most 57 bytes, with a 20-digit thread id
  // and an 11-character line number.
  buf.resize(start + kHeaderFixed + file.size());
  char* const begin = buf.data() + start;
  char* p = begin;
  const int8_t s = m.Severity.value();
  *p++ = (s >= 0 && s <= 3) ? kSeverityChar[s] : 'U';
  p = TwoDigits(p, lt.month);
  p = TwoDigits(p, lt.day);
  *p++ = ' ';
  p = TwoDigits(p, lt.hour);
  *p++ = ':';
  p = TwoDigits(p, lt.minute);
  *p++ = ':';
  p = TwoDigits(p, lt.second);
  *p++ = '.';
  p = NDigits(p, 6, static_cast<uint64_t>(micros), '0');
  *p++ = ' ';
  p = NDigits(p, 7, static_cast<uint64_t>(m.Thread), ' ');
  *p++ = ' ';
  std::memcpy(p, file.data(), file.size());
  p += file.size();
  *p++ = ':';
  p = std::to_chars(p, p + 12, m.Line).ptr;
  *p++ = ']';
  *p++ = ' ';
  buf.resize(start + (p - begin));
}

}  // namespace

std::string Severity::String() const {
  if (v_ >= 0 && v_ <= 3) return kSeverityName[v_];
  return Sprintf("logsink.Severity(%d)", v_);
}

std::pair<Severity, Error> ParseSeverity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (int8_t i = 0; i < 4; i++) {
    if (upper == kSeverityName[i]) return {Severity(i), Error()};
  }
  return {Severity(-1),
          Error::New(Sprintf("logsink: invalid severity %q", upper))};
}

void AppendTextSink(Text* sink) {
  size_t n = sinks_count.load(std::memory_order_relaxed);
  if (n == kMaxSinks) std::abort();  // a start-up bug, not a runtime state
  // The slot is filled before the count is released, so a reader that sees the new count also sees
  // the pointer. The relaxed load is enough only while one thread at a time appends.
  sinks_view[n] = sink;
  sinks_count.store(n + 1, std::memory_order_release);
}

std::span<Text* const> textSinks() {
  return {sinks_view, sinks_count.load(std::memory_order_acquire)};
}

void twoDigits(std::string& buf, uint64_t value) {
  char tmp[2];
  buf.append(tmp, TwoDigits(tmp, value));
}

void nDigits(std::string& buf, int width, uint64_t value, char pad) {
  char tmp[20];
  buf.append(tmp, NDigits(tmp, width, value, pad));
}

namespace internal {

EmitResult textPrintfV(Meta& meta, std::span<Text* const> sinks,
                       std::string_view format, const fmt_internal::Arg* args,
                       size_t nargs) {
  Text* enabled[kMaxSinks];
  size_t n = 0;
  for (Text* s : sinks) {
    if (n < kMaxSinks && s->Enabled(meta)) enabled[n++] = s;
  }
  // Leaves before any formatting, so a record that no sink wants costs only the Enabled calls.
  if (n == 0) return {};

  std::string* buf = bufPool().Get();
  buf->clear();
  writeHeader(*buf, meta);
  fmt_internal::AppendFormat(*buf, format, args, nargs);
  // Cutting comes before the newline check, so a line of 20000 bytes becomes 14999 plus a newline,
  // 15000 in all. The header is already in the buffer, so back() has a byte to look at.
  if (buf->size() > kMaxLineBytes) buf->resize(kMaxLineBytes);
  if (buf->back() != '\n') buf->push_back('\n');

  EmitResult result;
  for (size_t i = 0; i < n; i++) {
    // Later sinks still get the line after an earlier one has failed; only the first error is
    // kept, and the count is the maximum, not a sum.
    EmitResult r = enabled[i]->Emit(meta, *buf);
    if (r.n > result.n) result.n = r.n;
    if (r.err && !result.err) result.err = std::move(r.err);
  }
  // Capacity is tested because clear() keeps the memory, and one huge line would otherwise stay
  // allocated in the pool.
  if (buf->capacity() > kMaxPooledBuffer) {
    delete buf;
  } else {
    bufPool().Put(buf);
  }
  return result;
}

}  // namespace internal
}  // namespace base::logsink
