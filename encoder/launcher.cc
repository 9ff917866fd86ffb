/*
 * Finds a browser executable, starts it headless on a private profile directory and returns the
 * address of its debugging endpoint with a handle that kills it. A launch takes the profile lock,
 * clears and checks the directory, forks the browser and then polls for the port file the browser
 * writes there. The lock passes into the process handle, so another launch cannot clear the
 * profile until Kill() has run. Errors come back as values that name the failed operation and
 * path.
 */
#include "encoder/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace encoder {
namespace {

using launcher_internal::browserArgs;
using launcher_internal::checkProfileDir;
using launcher_internal::cleanPath;
using launcher_internal::lookPath;
using launcher_internal::parsePortFile;
using launcher_internal::profileDir;
using launcher_internal::removeAll;

constexpr char kProfileName[] = "oxl_encoder_vantor_profile";
constexpr char kPortFileName[] = "DevToolsActivePort";
// With kPollInterval this gives the browser about 4 s (40 x 100 ms) to write its port file.
constexpr int kPolls = 40;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long Kill() waits for the browser to be gone before the next launch
// may clear the profile directory.
constexpr auto kReapLimit = std::chrono::seconds(1);

const char* const kPathNames[] = {
    "kelvor-vantor",   "kelvor-vantor-stable", "kelvor-vantor-beta",
    "vantoria-browser", "vantoria",
};
constexpr char kFallbackPath[] = "/usr/bin/kelvor-vantor";
constexpr char kBareName[] = "kelvor-vantor";

// The error number is passed in because errno may be overwritten by calls made before the text is
// built. sysError("mkdir", "/a", ENOTDIR) reads "mkdir /a: Not a directory".
base::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return base::Error::New(std::move(text));
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is
// closed once. For the profile lock, closing is also what releases it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard ones, so that the child's dup2 onto
// 0, 1 and 2 cannot overwrite it. Keeps CLOEXEC.
int aboveStdio(int fd) {
  // open and pipe return the lowest free number, so 0 to 2 turn up when the encoder was started
  // with a standard stream closed. The old number is closed here; callers may use only the
  // returned one, which is -1 when the copy fails.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Expects a path from cleanPath, without a trailing slash: "/tmp/x" gives "/tmp", "/x" gives "/"
// and "x" gives ".".
std::string parentDir(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// Creates `dir` and its missing parents with 0755; an existing directory is
// fine.
base::Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  // "/" and "." are their own parents, which ends the recursion.
  if (parent != dir) {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // isDir calls stat, which may change errno, so the reason for the failure is saved first.
    int err = errno;
    if (isDir(dir)) return {};  // made meanwhile
    return sysError("mkdir", dir, err);
  }
  return {};
}

// Removes what the directory `fd` holds; `fd` stays open.
void removeContents(int fd) {
  // closedir also closes the descriptor given to fdopendir, so the scan runs on a duplicate and
  // `fd` stays usable for the unlinkat calls.
  int scan = ::dup(fd);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  // The names are collected before anything is deleted, so that removals do not disturb the
  // directory scan.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // This removes files and symbolic links, the links themselves and not their targets. A
    // directory makes it fail and is emptied below before its own removal.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    int sub = ::openat(fd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // What cannot be opened is left in place; the rmdir in removeAll then fails and reports it.
    if (sub < 0) continue;
    removeContents(sub);
    ::close(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // The system cannot tell for the effective user: any execute bit will do.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

// A file that cannot be opened or read gives nullopt, while an empty one gives an empty string.
// Reading goes on until read returns 0, since one call may return only part of the file.
std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

// Serialises launches that share a temporary directory: each one holds an
// exclusive lock on a file beside the profile directory from before the old
// profile is removed until its browser is killed.
base::Result<UniqueFd> lockProfile(const std::string& lock_path,
                                   const LaunchOptions& options) {
  // CLOEXEC matters for the lock: a flock belongs to the open file, so a copy inherited by the
  // browser would keep it held after the encoder closes its own.
  UniqueFd fd(::open(lock_path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return sysError("open", lock_path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", lock_path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Error::New("lock file " + lock_path +
                            " is not a regular file owned by the current user");
  }
  // The first try does not block, so on_lock_wait is called only when another holder makes this
  // launch wait, and just once.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) return sysError("lock", lock_path, errno);
  if (options.on_lock_wait) options.on_lock_wait();
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sysError("lock", lock_path, errno);
  }
  return fd;
}

class LaunchedProcess final : public BrowserProcess {
 public:
  LaunchedProcess(pid_t pid, UniqueFd lock) : pid_(pid), lock_(std::move(lock)) {}

  void Kill() override {
    // A second call must do nothing: once the process is reaped, its pid may belong to another
    // one.
    if (killed_) return;
    killed_ = true;
    // The browser leads its own process group; its helpers share it.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + kReapLimit;
    for (;;) {
      // Polls every 2 ms for at most kReapLimit. An error other than EINTR means there is no child
      // left to wait for, so it ends the loop as well.
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Released only after the wait, because a launch blocked in lockProfile starts to clear the
    // profile directory as soon as it gets the lock.
    lock_.reset();
  }

  pid_t pid() const override { return pid_; }

 private:
  pid_t pid_;
  UniqueFd lock_;
  bool killed_ = false;
};

// Runs in the child between fork and exec: async-signal-safe calls only,
// since other threads of the parent may hold locks the child would inherit.
[[noreturn]] void execChild(const char* path, char* const argv[],
                            char* const envp[], int devnull, int errfd,
                            pid_t parent) {
  int err = 0;
  // Leading its own group is what lets Kill() reach the browser and its helpers through the
  // negative pid.
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != parent) {
    _exit(127);  // the encoder died before the death signal was armed
  } else {
    // Standard input, output and error all become /dev/null. dup2 leaves the copies without
    // CLOEXEC, so they survive the exec.
    for (int fd = 0; fd < 3 && err == 0; ++fd) {
      if (::dup2(devnull, fd) < 0) err = errno;
    }
  }
  if (err == 0) {
    // Descriptors that other code opened without CLOEXEC stay out of the
    // browser; the error pipe is CLOEXEC already.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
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
  // Only a failed setup or exec gets here; the error number goes up the pipe to startProcess.
  // _exit then skips exit handlers and the flushing of buffers copied from the parent.
  while (::write(errfd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Starts the browser without waiting for it; an exec failure comes back as
// the start error.
base::Result<pid_t> startProcess(const std::vector<std::string>& args) {
  std::string path = args[0];
  // Only a bare name is looked up in PATH; a name with a slash is used as given. argv[0] keeps the
  // name as it was passed in.
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = lookPath(path);
    if (!found) {
      return base::Error::New("start " + path +
                              ": executable file not found in PATH");
    }
    path = *found;
  }
  // Built before the fork because the child must not allocate memory. The pointers refer to the
  // strings in `args`, which outlive the exec.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  UniqueFd devnull(aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devnull.valid()) return sysError("open", "/dev/null", errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("start", path, errno);
  UniqueFd rd(aboveStdio(fds[0]));
  UniqueFd wr(aboveStdio(fds[1]));
  if (!rd.valid() || !wr.valid()) return sysError("start", path, errno);

  pid_t parent = ::getpid();
  sigset_t all, old;
  // With all signals blocked across the fork, no handler of the encoder can run in the child
  // before execChild has reset them. The parent gets its old mask back right after.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(path.c_str(), argv.data(), environ, devnull.get(), wr.get(),
              parent);
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sysError("start", path, fork_err);
  // The parent's copy of the write end has to go, or the read below would not see the pipe close
  // when the exec succeeds.
  wr.reset();

  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n = ::read(rd.get(), reinterpret_cast<char*>(&child_err) + got,
                       sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // the pipe closed on exec
  // The child has reported an error and is exiting; reaping it here leaves no zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return sysError("start", path, got == sizeof child_err ? child_err : EIO);
}

}  // namespace

namespace launcher_internal {

// Works on the text alone and does not look at symbolic links. "/a/./b//../c" gives "/a/c",
// "/../x" gives "/x", "../x" stays as it is and an empty path becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." takes back the last real element. With none to take back, it is kept in a relative path
    // and dropped at the root.
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string tempDir() {
  const char* v = std::getenv("TMPDIR");
  return v != nullptr && *v != '\0' ? v : "/tmp";
}

// Cleaning makes "/tmp" and "/tmp/" yield the same path, and so the same lock file, and gives
// parentDir the form it needs.
std::string profileDir() {
  return cleanPath(tempDir() + "/" + kProfileName);
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  if (list.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string dir(list.substr(pos, end - pos));
    pos = end + 1;
    // An empty entry stands for the working directory: "/usr/bin:" also searches ".", and a hit
    // there ends the search with nullopt.
    if (dir.empty()) dir = ".";
    std::string candidate = cleanPath(dir + "/" + std::string(name));
    if (!isExecutableFile(candidate)) continue;
    // A hit in a relative directory would run whatever the working
    // directory holds.
    if (dir.front() != '/') return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

namespace {

// Byte lengths of the white space rune that `s` starts or ends with; 0 when
// it does not.
const std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) {
      return w.size();
    }
  }
  return 0;
}

}  // namespace

// Each pass strips one space from an end, of one to three bytes, until the helper returns 0, as it
// also does for an empty string.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Without a newline the port may still be half written, so the result is nullopt and the launch
// polls again. "9222\n/a/b\n" gives port "9222" and path "/a/b"; lines after the second are
// ignored.
std::optional<PortFileLines> parsePortFile(std::string_view content) {
  size_t first = content.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = content.substr(first + 1);
  std::string_view port = trimSpace(content.substr(0, first));
  std::string_view path = trimSpace(rest.substr(0, rest.find('\n')));
  if (port.empty() || path.empty()) return std::nullopt;
  return PortFileLines{std::string(port), std::string(path)};
}

std::vector<std::string> browserArgs(const std::string& executable,
                                     const std::string& profile_dir) {
  // Port 0 has the browser pick a free port, which the launch can learn only from the port file in
  // the profile directory.
  std::vector<std::string> args = {
      executable,
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  return args;
}

base::Error removeAll(const std::string& path) {
  // Removes a file or a symbolic link itself, and counts a missing path as done. For a directory
  // unlink fails, and the steps below empty and remove it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("remove", path, errno);
  removeContents(fd.get());
  fd.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", path, errno);
  }
  return {};
}

base::Error checkProfileDir(const std::string& dir) {
  struct stat st;
  // lstat does not follow a link at `dir`, so the link itself is seen and refused.
  if (::lstat(dir.c_str(), &st) != 0) return sysError("lstat", dir, errno);
  auto unsafe = [&](std::string_view why) {
    return base::Error::New("unsafe profile directory " + dir + ": " +
                            std::string(why));
  };
  if (S_ISLNK(st.st_mode)) return unsafe("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("is not a directory");
  if (st.st_uid != ::geteuid()) {
    return unsafe("is owned by uid " + std::to_string(st.st_uid) +
                  ", not the current user");
  }
  // Mode 0755, as the launch creates it, passes; 0775 and 0777 do not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unsafe("is writable by group or others");
  }
  return {};
}

}  // namespace launcher_internal

// The VANTOR_PATH variable wins without a check that the file exists. Then come the known names in
// PATH and fixed paths; if nothing is found, the bare name is returned and startProcess reports it
// as not found.
std::string getVantorExecutablePath() {
  const char* v = std::getenv("VANTOR_PATH");
  if (v != nullptr && *v != '\0') return v;
  for (const char* name : kPathNames) {
    if (std::optional<std::string> found = lookPath(name)) return *found;
  }
  struct stat st;
  if (::stat(kFallbackPath, &st) == 0) return kFallbackPath;
  // Debian and Ubuntu name the browser chromium or chromium-browser, which
  // none of the names above match.
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::optional<std::string> found = lookPath(name)) return *found;
  }
  if (::stat("/usr/bin/chromium", &st) == 0) return "/usr/bin/chromium";
  return kBareName;
}

base::Result<LaunchedBrowser> launchPrivateHeadlessVantor() {
  return launchPrivateHeadlessVantor(LaunchOptions{});
}

base::Result<LaunchedBrowser> launchPrivateHeadlessVantor(
    const LaunchOptions& options) {
  const std::string profile = profileDir();
  if (base::Error err = mkdirAll(parentDir(profile))) return err;
  // The lock file lies beside the profile, not in it, since clearing the profile would delete it.
  base::Result<UniqueFd> lock = lockProfile(profile + ".lock", options);
  if (!lock.ok()) return lock.error();

  // Clears the port file of an earlier run; what cannot be removed is
  // judged by the check below.
  removeAll(profile);
  // No "mkdir -p" here: an entry planted since the removal must be seen.
  if (::mkdir(profile.c_str(), 0755) != 0 && errno != EEXIST) {
    return sysError("mkdir", profile, errno);
  }
  if (base::Error err = checkProfileDir(profile)) return err;

  base::Result<pid_t> pid =
      startProcess(browserArgs(getVantorExecutablePath(), profile));
  if (!pid.ok()) return pid.error();
  // From here the process handle owns the lock; on the error returns above, the local UniqueFd
  // releases it.
  auto process = std::make_unique<LaunchedProcess>(*pid, std::move(*lock));

  const std::string port_file = profile + "/" + kPortFileName;
  for (int poll = 0; poll < kPolls; ++poll) {
    std::this_thread::sleep_for(kPollInterval);
    std::optional<std::string> content = readWholeFile(port_file);
    // A file that is missing or not yet complete just means another poll.
    if (!content) continue;
    std::optional<launcher_internal::PortFileLines> lines =
        parsePortFile(*content);
    if (!lines) continue;
    LaunchedBrowser browser;
    browser.address = "ws://127.0.0.1:" + lines->port + lines->path;
    browser.process = std::move(process);
    return browser;
  }
  // A browser that gave no address in time is killed, which also frees the profile for the next
  // launch.
  process->Kill();
  return base::Error::New("timeout waiting for private Vantor to start");
}

}  // namespace encoder
