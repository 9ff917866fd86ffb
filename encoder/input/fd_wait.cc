#include "encoder/input/fd_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace encoder {
namespace {

// An eventfd that `stop` writes to when it closes; shared with the callback,
// which may still run while the wait ends.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool WaitForFd(int fd, short events, const base::Signal* stop) {
  std::shared_ptr<WakeFd> wake;
  base::Watch watch;
  if (stop) {
    if (stop->Closed()) return false;
    wake = std::make_shared<WakeFd>();
    watch = stop->OnClose([wake] {
      const uint64_t one = 1;
      ssize_t ignored = ::write(wake->fd, &one, sizeof one);
      (void)ignored;
    });
  }
  // Without a wake descriptor (none asked for, or none to be had) a stop is
  // still seen within a tenth of a second.
  const bool woken = wake && wake->fd >= 0;
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {woken ? wake->fd : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, stop && !woken ? 100 : -1);
    if (stop && stop->Closed()) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // the caller's next call reports the trouble
    if (r > 0 && p[0].revents != 0) return true;
  }
}

}  // namespace encoder
