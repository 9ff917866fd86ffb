// The browser's process: started in a process group of its own that dies
// with the thread that started it, given its DevTools pipe, with exec errors
// reported back through a pipe, and killed and reaped as a group.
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

// The two pipes of a browser's --remote-debugging-pipe: it reads our
// messages on its fd 3 and writes its own on its fd 4. Every end is
// close-on-exec and above the descriptors a child is given.
struct DevToolsPipe {
  UniqueFd browser_reads, browser_writes;  // the child's fd 3 and fd 4
  UniqueFd we_write, we_read;
};
base::Result<DevToolsPipe> makeDevToolsPipe();

// Starts the program at `path` (a path, not a name to look up) with `args`,
// program name first, without waiting for it; an exec failure comes back as
// the start error. The child gets SIGKILL when the calling thread ends. Its
// standard streams are the null device; with `pipe`, the browser's ends of
// it are its fd 3 and 4. No other descriptor of ours reaches it.
base::Result<pid_t> startProcess(const std::string& path,
                                 const std::vector<std::string>& args,
                                 const DevToolsPipe* pipe = nullptr);

// Whether `pid`, a child of ours, has exited; it is not reaped.
bool processExited(pid_t pid);

// A started browser that holds the launch lock until it is killed.
class LaunchedProcess final : public BrowserProcess {
 public:
  LaunchedProcess(pid_t pid, UniqueFd lock)
      : pid_(pid), lock_(std::move(lock)) {}

  void Kill() override;
  void KillWithoutWaiting() override;
  pid_t Pid() const override { return pid_; }

 private:
  pid_t pid_;
  UniqueFd lock_;
  bool killed_ = false;
};

}  // namespace launcher_internal
}  // namespace encoder

#endif  // ENCODER_LAUNCHER_LAUNCHER_PROCESS_H_
