#include "encoder/launcher/launcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/task/context.h"
#include "base/task/signal.h"
#include "encoder/launcher/launcher_files.h"
#include "encoder/launcher/launcher_process.h"

namespace encoder {
namespace {

using launcher_internal::browserArgs;
using launcher_internal::checkProfileDir;
using launcher_internal::cleanPath;
using launcher_internal::DevToolsPipe;
using launcher_internal::LaunchedProcess;
using launcher_internal::lookPath;
using launcher_internal::makeDevToolsPipe;
using launcher_internal::mkdirAll;
using launcher_internal::parentDir;
using launcher_internal::processExited;
using launcher_internal::profileDir;
using launcher_internal::removeAll;
using launcher_internal::startProcess;
using launcher_internal::sysError;
using launcher_internal::UniqueFd;

constexpr char kProfileName[] = "oxl_encoder_vantor_profile";
// How often the wait for the first answer looks whether the browser exited.
constexpr auto kExitPoll = std::chrono::milliseconds(5);

const char* const kPathNames[] = {
    "kelvor-vantor",      "kelvor-vantor-stable",
    "kelvor-vantor-beta", "vantoria-browser",
    "vantoria",
};
constexpr char kFallbackPath[] = "/usr/bin/kelvor-vantor";
constexpr char kBareName[] = "kelvor-vantor";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // The system cannot tell for the effective user: any execute bit will do.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

// Takes the exclusive lock on a profile's lock file without waiting. The
// lock is held from before the profile is cleared until its browser is
// killed, so no two launches ever use one profile. An invalid descriptor
// means another launch holds it; an error, that the lock is not ours to
// take.
base::Result<UniqueFd> tryLockProfile(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return sysError("open", lock_path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return sysError("stat", lock_path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Error::New("lock file " + lock_path +
                            " is not a regular file owned by the current user");
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return UniqueFd();
    if (errno != EINTR) return sysError("lock", lock_path, errno);
  }
  return fd;
}

struct LockedProfile {
  std::string dir;
  UniqueFd lock;
};

// Locks profile `dir` and makes it afresh. An invalid lock means another
// launch holds it; an error, that it is not ours to use.
base::Result<LockedProfile> claimProfile(std::string dir) {
  base::Result<UniqueFd> lock = tryLockProfile(dir + ".lock");
  if (!lock.ok()) return lock.error();
  if (!lock->Valid()) return LockedProfile{std::move(dir), UniqueFd()};
  // Clears the port file of an earlier run; what cannot be removed is
  // judged by the check below.
  removeAll(dir);
  // No "mkdir -p" here: an entry planted since the removal must be seen.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return sysError("mkdir", dir, errno);
  }
  if (base::Error err = checkProfileDir(dir)) return err;
  return LockedProfile{std::move(dir), std::move(*lock)};
}

// The first profile that is free and ours, locked and made afresh. A
// profile another user left in a shared temporary directory, with its lock,
// is not ours to use and counts as in use: the search goes on past it.
base::Result<LockedProfile> lockFreeProfile() {
  base::Error refused;
  for (int number = 1; number <= launcher_internal::kMaxProfiles; ++number) {
    base::Result<LockedProfile> claimed = claimProfile(profileDir(number));
    if (claimed.ok() && claimed->lock.Valid()) return claimed;
    if (!claimed.ok()) refused = claimed.error();
  }
  std::string text = "all " + std::to_string(launcher_internal::kMaxProfiles) +
                     " profile directories under " + parentDir(profileDir()) +
                     " are in use by other launches";
  if (refused) text += " or not ours to use (the last: " + refused.text() + ")";
  return base::Error::New(std::move(text));
}

// Starts the browser; a bare name is looked up in PATH first.
base::Result<pid_t> startBrowser(const std::vector<std::string>& args,
                                 const DevToolsPipe& pipe) {
  std::string path = args[0];
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = lookPath(path);
    if (!found) {
      return base::Error::New("start " + path +
                              ": executable file not found in PATH");
    }
    path = *found;
  }
  return startProcess(path, args, &pipe);
}

// Whether the browser answers a first call within kStartTimeout. An end of
// its pipe fails the call at once; an exit that leaves the pipe open (a
// helper that kept it) is looked for beside it.
bool answersInTime(brpclient::Holder& browser, pid_t pid) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         launcher_internal::kStartTimeout);
  base::Signal answered;
  std::thread watch([&, cancel = cancel] {
    while (!answered.WaitFor(kExitPoll)) {
      if (processExited(pid)) return cancel();
    }
  });
  const bool ok = browser.Client->Browser.GetVersion(ctx).ok();
  answered.Close();
  watch.join();
  cancel();
  return ok;
}

}  // namespace

namespace launcher_internal {

std::string tempDir() {
  const char* v = std::getenv("TMPDIR");
  return v != nullptr && *v != '\0' ? v : "/tmp";
}

std::string profileDir(int number) {
  std::string name = kProfileName;
  if (number > 1) name += "-" + std::to_string(number);
  return cleanPath(tempDir() + "/" + name);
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

std::vector<std::string> browserArgs(const std::string& executable,
                                     const std::string& profile_dir) {
  std::vector<std::string> args = {
      executable,
      "--headless=new",
      // Its DevTools on fds 3 and 4 alone: no port, which any local user
      // could reach, and no port file to wait for. In CBOR, which the
      // browser reads without parsing text: a 1080p frame's reply cost its
      // main process 3.4 ms as JSON and 1.4 ms as CBOR.
      "--remote-debugging-pipe=cbor",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      // The start window's address-bar popups are web pages of their own,
      // loaded at start for a window nobody sees: at 1080p they took 1.1 s
      // of the 18 s a 300-frame run cost.
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
      "WebUIOmniboxFullPopup",
  };
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  // The start window's tab, which the encoder never uses, stays blank
  // rather than loading the new-tab page.
  args.emplace_back("about:blank");
  return args;
}

base::Error checkProfileDir(const std::string& dir) {
  struct stat st;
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
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unsafe("is writable by group or others");
  }
  return {};
}

}  // namespace launcher_internal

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
  if (base::Error err = mkdirAll(parentDir(profileDir()))) return err;
  base::Result<LockedProfile> locked = lockFreeProfile();
  if (!locked.ok()) return locked.error();
  const std::string profile = std::move(locked->dir);

  base::Result<DevToolsPipe> pipe = makeDevToolsPipe();
  if (!pipe.ok()) return pipe.error();
  base::Result<pid_t> pid =
      startBrowser(browserArgs(getVantorExecutablePath(), profile), *pipe);
  if (!pid.ok()) return pid.error();
  auto process =
      std::make_unique<LaunchedProcess>(*pid, std::move(locked->lock));
  // Only the browser holds its ends now: its exit ends the pipe.
  pipe->browser_reads.Reset();
  pipe->browser_writes.Reset();
  std::shared_ptr<brpclient::Holder> holder = brpclient::NewPipeHolder(
      pipe->we_read.Release(), pipe->we_write.Release(),
      brpclient::PipeFormat::kCBOR);
  if (!answersInTime(*holder, *pid)) {
    process->Kill();
    (void)holder->Close();
    return base::Error::New("timeout waiting for private Vantor to start");
  }
  LaunchedBrowser browser;
  browser.process = std::move(process);
  browser.browser = std::move(holder);
  browser.profile_dir = profile;
  return browser;
}

}  // namespace encoder
