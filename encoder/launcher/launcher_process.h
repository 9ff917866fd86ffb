// The browser's process: started in a process group of its own that dies
// with the thread that started it, with exec errors reported back through a
// pipe, and killed and reaped as a group.
#ifndef ENCODER_LAUNCHER_LAUNCHER_PROCESS_H_
#define ENCODER_LAUNCHER_LAUNCHER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/task/error.h"
#include "encoder/launcher/launcher.h"
#include "encoder/launcher/launcher_files.h"

namespace encoder {
namespace launcher_internal {

// Starts the program at `path` (a path, not a name to look up) with `args`,
// program name first, without waiting for it; an exec failure comes back as
// the start error. The child gets SIGKILL when the calling thread ends.
base::Result<pid_t> startProcess(const std::string& path,
                                 const std::vector<std::string>& args);

// A started browser that holds the launch lock until it is killed.
class LaunchedProcess final : public BrowserProcess {
 public:
  LaunchedProcess(pid_t pid, UniqueFd lock)
      : pid_(pid), lock_(std::move(lock)) {}

  void Kill() override;
  pid_t Pid() const override { return pid_; }

 private:
  pid_t pid_;
  UniqueFd lock_;
  bool killed_ = false;
};

}  // namespace launcher_internal
}  // namespace encoder

#endif  // ENCODER_LAUNCHER_LAUNCHER_PROCESS_H_
