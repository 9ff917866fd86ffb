#include "encoder/launcher/launcher_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace encoder {
namespace launcher_internal {
namespace {

// How long Kill() waits for the browser to be gone before the next launch
// may clear the profile directory.
constexpr auto kReapLimit = std::chrono::seconds(1);

// The first descriptor the child is not given: 0 to 2 are its standard
// streams, 3 and 4 its DevTools pipe.
constexpr int kFirstFree = 5;

// Moves a descriptor above those the child is given, so that the child's
// dup2 onto them cannot overwrite it. Keeps CLOEXEC.
int aboveGiven(int fd) {
  if (fd < 0 || fd >= kFirstFree) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  ::close(fd);
  return moved;
}

// A browser's reply to a frame is hundreds of kilobytes; a larger pipe
// takes it in fewer wake-ups. Past the system's limit for the user the
// default stays, which works as well.
constexpr int kPipeBytes = 1 << 20;

// Runs in the child between fork and exec: async-signal-safe calls only,
// since other threads of the parent may hold locks the child would inherit.
[[noreturn]] void execChild(const char* path, char* const argv[],
                            char* const envp[], int devnull, int fd3, int fd4,
                            int errfd, pid_t parent) {
  int err = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != parent) {
    _exit(127);  // the encoder died before the death signal was armed
  } else {
    for (int fd = 0; fd < 3 && err == 0; ++fd) {
      if (::dup2(devnull, fd) < 0) err = errno;
    }
    // dup2 leaves the copies without CLOEXEC: they outlive the exec.
    if (err == 0 && fd3 >= 0 && ::dup2(fd3, 3) < 0) err = errno;
    if (err == 0 && fd4 >= 0 && ::dup2(fd4, 4) < 0) err = errno;
  }
  if (err == 0) {
    // Descriptors that other code opened without CLOEXEC stay out of the
    // browser; the error pipe is CLOEXEC already.
    ::close_range(fd3 >= 0 ? kFirstFree : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Handlers of the encoder must not run in the child once signals are
    // unblocked; exec keeps the mask, so the browser starts with none blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    err = errno;
  }
  while (::write(errfd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

base::Result<DevToolsPipe> makeDevToolsPipe() {
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) {
    return sysError("make", "the browser's pipe", errno);
  }
  DevToolsPipe p;
  p.browser_reads = UniqueFd(aboveGiven(to_browser[0]));
  p.we_write = UniqueFd(aboveGiven(to_browser[1]));
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    return sysError("make", "the browser's pipe", errno);
  }
  p.we_read = UniqueFd(aboveGiven(from_browser[0]));
  p.browser_writes = UniqueFd(aboveGiven(from_browser[1]));
  if (!p.browser_reads.Valid() || !p.we_write.Valid() || !p.we_read.Valid() ||
      !p.browser_writes.Valid()) {
    return sysError("make", "the browser's pipe", errno);
  }
  (void)::fcntl(p.we_write.Get(), F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(p.we_read.Get(), F_SETPIPE_SZ, kPipeBytes);
  return p;
}

bool processExited(pid_t pid) {
  siginfo_t info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

base::Result<pid_t> startProcess(const std::string& path,
                                 const std::vector<std::string>& args,
                                 const DevToolsPipe* pipe) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  UniqueFd devnull(aboveGiven(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devnull.Valid()) return sysError("open", "/dev/null", errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("start", path, errno);
  UniqueFd rd(aboveGiven(fds[0]));
  UniqueFd wr(aboveGiven(fds[1]));
  if (!rd.Valid() || !wr.Valid()) return sysError("start", path, errno);

  pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(path.c_str(), argv.data(), environ, devnull.Get(),
              pipe ? pipe->browser_reads.Get() : -1,
              pipe ? pipe->browser_writes.Get() : -1, wr.Get(), parent);
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sysError("start", path, fork_err);
  wr.Reset();

  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n = ::read(rd.Get(), reinterpret_cast<char*>(&child_err) + got,
                       sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // the pipe closed on exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return sysError("start", path, got == sizeof child_err ? child_err : EIO);
}

void LaunchedProcess::KillWithoutWaiting() {
  if (killed_) return;
  killed_ = true;
  // The browser leads its own process group; its helpers share it.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void LaunchedProcess::Kill() {
  if (killed_) return;
  KillWithoutWaiting();
  auto deadline = std::chrono::steady_clock::now() + kReapLimit;
  for (;;) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  lock_.Reset();
}

}  // namespace launcher_internal
}  // namespace encoder
