// Starts a private headless browser with a fresh profile directory, reached
// over its DevTools pipe alone: it opens no port another local user could
// connect to.
#ifndef ENCODER_LAUNCHER_LAUNCHER_H_
#define ENCODER_LAUNCHER_LAUNCHER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/error.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// A started browser. The owner kills it at the end of the run; destroying
// the handle does not.
//
// The handle also holds the lock on the browser's profile directory, which
// keeps any other launch from taking that profile while this browser runs;
// Kill() or destruction releases it.
class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  // Sends SIGKILL to the browser's process group (its helpers too); a failure
  // to send is ignored. It then reaps the browser for at most a second, so
  // that a later launch does not clear the profile under a dying browser,
  // and releases the lock. Calling it again does nothing.
  virtual void Kill() = 0;
  // Sends SIGKILL the same way and returns at once, for the end of a run,
  // when the process ends next: a browser that got SIGKILL runs none of its
  // own code again, so the kernel's teardown of it (10 to 35 ms) is not
  // waited for, and the reaping is left to whoever inherits it. The lock is
  // released with the handle.
  virtual void KillWithoutWaiting() = 0;
  virtual pid_t Pid() const = 0;
};

struct LaunchedBrowser {
  std::unique_ptr<BrowserProcess> process;
  // The browser-level connection, over the browser's pipe: the browser has
  // answered a first call on it. Its tabs are reached over it too.
  std::shared_ptr<brpclient::Holder> browser;
  std::string profile_dir;  // the --user-data-dir the browser runs with
};

std::string getVantorExecutablePath();

// The browser gets SIGKILL when the thread that launched it ends, so that it
// never outlives the encoder: call this from the main thread.
//
// The launch is done when the browser answers a first call over its pipe,
// within kStartTimeout; past it, or when the browser exits or closes its
// pipe before, the browser is killed and the error is "timeout waiting for
// private Vantor to start".
//
// Launches that share a temporary directory run at once, each with a profile
// of its own: a launch takes the lowest numbered profile (see profileDir())
// whose lock no other launch holds, without waiting, and fails when all
// kMaxProfiles of them are held.
base::Result<LaunchedBrowser> launchPrivateHeadlessVantor();

// The steps of the launch, exposed for tests. The child process is in
// launcher_process.h, the file-system helpers in launcher_files.h.
namespace launcher_internal {

// How long the browser may take to answer its first call.
inline constexpr std::chrono::seconds kStartTimeout{4};

// How many profiles launches sharing a temporary directory may use at once.
inline constexpr int kMaxProfiles = 64;

// TMPDIR when set and non-empty, else "/tmp".
std::string tempDir();
// The cleaned join of tempDir() and "oxl_encoder_vantor_profile"; for
// `number` 2 and up, with "-<number>" appended. Each has its lock file beside
// it, the same path with ".lock" appended.
std::string profileDir(int number = 1);

// The shell's search of PATH for an executable `name`; nullopt when it is not
// found or the first directory holding it is a relative one.
std::optional<std::string> lookPath(std::string_view name);

// The browser's argument list, program name first.
std::vector<std::string> browserArgs(const std::string& executable,
                                     const std::string& profile_dir);

// Refuses a profile directory another local user could control: it must be
// a real directory (not a link) owned by the effective user and not writable
// by group or others.
base::Error checkProfileDir(const std::string& dir);

}  // namespace launcher_internal
}  // namespace encoder

#endif  // ENCODER_LAUNCHER_LAUNCHER_H_
