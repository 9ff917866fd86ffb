// Starts a private headless browser with a fresh profile directory and reads
// its DevTools address.
#ifndef ENCODER_LAUNCHER_H_
#define ENCODER_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/task/error.h"

namespace encoder {

// A started browser. The owner kills it at the end of the run; destroying
// the handle does not.
class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  // Sends SIGKILL without waiting; a failure to send is ignored.
  virtual void Kill() = 0;
  virtual pid_t pid() const = 0;
};

struct LaunchedBrowser {
  std::string address;  // ws://127.0.0.1:<port><path>
  std::unique_ptr<BrowserProcess> process;
};

std::string getVantorExecutablePath();
base::Result<LaunchedBrowser> launchPrivateHeadlessVantor();

}  // namespace encoder

#endif  // ENCODER_LAUNCHER_H_
