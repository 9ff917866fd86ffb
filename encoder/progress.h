// The status line of a long encode: frames read and in the video, frames a
// second, the time taken, the video's time and speed where the engine tells
// them, and bytes written, redrawn on standard error twice a second. It is
// drawn through the log's standard-error sink (base/log/status.h), so that
// a log line never lands in its middle.
#ifndef ENCODER_PROGRESS_H_
#define ENCODER_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/task/signal.h"

namespace encoder {

// What one status line shows.
struct ProgressFigures {
  int64_t frames_read = 0;
  int64_t frames_in_video = 0;
  int64_t bytes_written = 0;
  std::chrono::milliseconds elapsed{0};
  // The time of the last frame in the video; absent where the engine does
  // not know it (the recorder's are the browser's paint times).
  std::optional<std::chrono::milliseconds> video_time;
  // A pool of several browsers, and how many of them are working.
  int64_t browsers = 0;
  int64_t browsers_working = 0;
};

// "frames 300 read, 298 in video, 29.8 fps, 0:10.0 elapsed, video 0:09.9
// 0.99x, 4.1 MiB written" (with a pool, ", 2 of 3 browsers working"
// after it), cut to `width` columns when not 0, so that a
// narrow terminal does not wrap it (a carriage return goes back to the
// start of the last row only). Frames a second and speed count from the
// start of the run, browser start-up included, as the elapsed time does.
std::string FormatProgress(const ProgressFigures& f, size_t width = 0);

// Redraws the line from `sample` every `interval` on a task of its own,
// from one interval after it is made.
class StatusLine {
 public:
  static constexpr std::chrono::milliseconds kInterval{500};

  explicit StatusLine(std::function<ProgressFigures()> sample,
                      std::chrono::milliseconds interval = kInterval);
  ~StatusLine();  // Stop(false)
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Ends the task and the line: with `final`, the last figures are drawn
  // first; the line shown then ends with a newline. Once is enough.
  void Stop(bool final);

 private:
  std::function<ProgressFigures()> sample_;
  base::Signal stop_;
  std::thread task_;
};

// Whether a run shows the status line: as OXL_PROGRESS says, else when
// standard error is a terminal.
bool ShowProgress(std::optional<bool> setting);

}  // namespace encoder

#endif  // ENCODER_PROGRESS_H_
