/*
 * Turns a sample of the run's counters into one line of text and keeps redrawing it from a
 * background thread. Each tick calls the caller's sample function, asks the terminal for its
 * width, formats the figures to fit and hands the text to the log's status sink. The sample
 * function thus runs off the caller's thread and must allow for that. Stopping joins the thread
 * first, so that no redraw follows the last line.
 */
#include "encoder/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/log/status.h"

namespace encoder {
namespace {

using std::chrono::milliseconds;

// 0:09.9, 12:34.5, 1:02:03.4: tenths, truncated, so that the time shown
// never runs ahead.
std::string clock(milliseconds t) {
  // Negative times count as zero. 3,723,456 ms gives 37,234 tenths, so s is 3723, m is 62 and h is
  // 1: "1:02:03.4".
  const int64_t tenths = std::max<int64_t>(t.count(), 0) / 100;
  const int64_t s = tenths / 10, m = s / 60, h = m / 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf,
                  "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%" PRId64, h, m % 60,
                  s % 60, tenths % 10);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ".%" PRId64, m,
                  s % 60, tenths % 10);
  }
  return buf;
}

std::string bytes(int64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
  } else if (n < (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  } else if (n < (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB",
                  static_cast<double>(n) / (1 << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB",
                  static_cast<double>(n) / (1 << 30));
  }
  return buf;
}

// Columns of the terminal on standard error; 0 when it is none.
size_t terminalWidth() {
  struct winsize ws = {};
  // The ioctl fails when standard error is redirected; FormatProgress takes the 0 as no limit.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

std::string FormatProgress(const ProgressFigures& f, size_t width) {
  const double secs = static_cast<double>(f.elapsed.count()) / 1000;
  char buf[256];
  int n = std::snprintf(buf, sizeof buf,
                        "frames %" PRId64 " read, %" PRId64 " in video, ",
                        f.frames_read, f.frames_in_video);
  std::string line(buf, static_cast<size_t>(n));
  if (secs > 0) {
    std::snprintf(buf, sizeof buf, "%.1f fps, ",
                  static_cast<double>(f.frames_in_video) / secs);
  } else {
    std::snprintf(buf, sizeof buf, "- fps, ");
  }
  line += buf;
  line += clock(f.elapsed) + " elapsed, ";
  if (f.video_time) {
    line += "video " + clock(*f.video_time);
    // The speed is rounded where the clock truncates: 9966 ms of video in 10 s shows as 0:09.9 but
    // 1.00x.
    if (secs > 0) {
      std::snprintf(buf, sizeof buf, " %.2fx",
                    static_cast<double>(f.video_time->count()) / 1000 / secs);
      line += buf;
    }
    line += ", ";
  }
  line += bytes(f.bytes_written) + " written";
  if (f.browsers > 1) {
    std::snprintf(buf, sizeof buf,
                  ", %" PRId64 " of %" PRId64 " browsers working",
                  f.browsers_working, f.browsers);
    line += buf;
  }
  // The last column stays free: a terminal that wraps at it would move the
  // cursor to a row of its own.
  if (width > 0 && line.size() >= width) line.resize(width - 1);
  return line;
}

StatusLine::StatusLine(std::function<ProgressFigures()> sample,
                       milliseconds interval)
    : sample_(std::move(sample)) {
  // The task reads sample_ through `this`, so it must be joined before the object goes, which the
  // destructor does.
  task_ = std::thread([this, interval, stop = stop_] {
    while (!stop.WaitFor(interval)) {
      base::log::ShowStatus(FormatProgress(sample_(), terminalWidth()));
    }
  });
}

StatusLine::~StatusLine() { Stop(false); }

void StatusLine::Stop(bool final) {
  // After an earlier Stop the thread is no longer joinable, so the destructor's call leaves a
  // final line as it was drawn.
  if (!task_.joinable()) return;
  stop_.Close();
  task_.join();
  if (final) base::log::ShowStatus(FormatProgress(sample_(), terminalWidth()));
  base::log::EndStatus();
}

bool ShowProgress(std::optional<bool> setting) {
  if (setting) return *setting;
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace encoder
