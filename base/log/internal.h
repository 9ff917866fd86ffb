// Pieces of the logging library shared between its files and its tests.
#ifndef BASE_LOG_INTERNAL_H_
#define BASE_LOG_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logsink/logsink.h"
#include "base/task/error.h"

namespace base::log::internal {

// "bad file descriptor": the system's text for errno, lower-case.
std::string errnoText(int err);

// Settings filled from the environment at start-up.
struct Settings {
  std::atomic<uint64_t> maxLogMB{200};
  std::atomic<int32_t> stderrthreshold{2};
  std::atomic<bool> logtostderr{false};
  std::atomic<bool> alsologtostderr{false};
  std::string log_dir;  // written once at start-up, before other threads
};
Settings& settings();

// Parses a threshold: a severity name in any case, or a number 0 to 3.
class SeverityFlag {
 public:
  explicit SeverityFlag(std::atomic<int32_t>* cell) : cell_(cell) {}
  Error Set(std::string_view text);

 private:
  std::atomic<int32_t>* cell_;
};

// The unset or empty variable gives the default; a malformed value is an
// unrecoverable failure ("log: error parsing %s=%q: %v", status 2).
uint64_t envUint64(const char* name, uint64_t def);
bool envBool(const char* name);

// Writes every line to standard error behind a fixed prefix. It also draws
// the status line (base/log/status.h), so that one lock orders both.
class stderrSink : public logsink::Text {
 public:
  static constexpr std::string_view kPrefix =
      "ERROR: logging before kelvor.Init: ";
  // fd < 0: standard error.
  explicit stderrSink(int fd = -1) : w_(fd) {}
  logsink::EmitResult Emit(const logsink::Meta& meta,
                           std::string_view line) override;
  bool Enabled(const logsink::Meta&) override { return true; }
  void ShowStatus(std::string_view text);
  void EndStatus();

 private:
  std::mutex mu_;
  int w_;
  // Columns of the status line on screen; 0: none is shown.
  size_t status_width_ = 0;
};

// Log files are only written after process initialisation, which this
// program never runs: the sink takes nothing and has nothing to flush.
class FileSink : public logsink::Text {
 public:
  logsink::EmitResult Emit(const logsink::Meta&, std::string_view) override {
    return {};
  }
  bool Enabled(const logsink::Meta&) override { return false; }
  void Flush();

 private:
  std::mutex mu_;
};

// The process-wide instances; registered with the formatter at start-up.
stderrSink& stderrSinkInstance();
FileSink& fileSinkInstance();

// Asks the file sink's flush task for a flush; never waits.
void requestFileFlush();
// Starts the task that flushes the file sink every 30 s or on request.
void startFileFlushTask();

// The start-up steps; runs once however often it is called.
void Startup();

}  // namespace base::log::internal

#endif  // BASE_LOG_INTERNAL_H_
