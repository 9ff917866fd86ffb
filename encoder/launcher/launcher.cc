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

#include "encoder/launcher/launcher_files.h"
#include "encoder/launcher/launcher_process.h"

namespace encoder {
namespace {

using launcher_internal::browserArgs;
using launcher_internal::checkProfileDir;
using launcher_internal::cleanPath;
using launcher_internal::LaunchedProcess;
using launcher_internal::lookPath;
using launcher_internal::mkdirAll;
using launcher_internal::parentDir;
using launcher_internal::parsePortFile;
using launcher_internal::profileDir;
using launcher_internal::readWholeFile;
using launcher_internal::removeAll;
using launcher_internal::startProcess;
using launcher_internal::sysError;
using launcher_internal::UniqueFd;

constexpr char kProfileName[] = "oxl_encoder_vantor_profile";
constexpr char kPortFileName[] = "DevToolsActivePort";
constexpr int kPolls = 40;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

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
base::Result<pid_t> startBrowser(const std::vector<std::string>& args) {
  std::string path = args[0];
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = lookPath(path);
    if (!found) {
      return base::Error::New("start " + path +
                              ": executable file not found in PATH");
    }
    path = *found;
  }
  return startProcess(path, args);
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

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) {
      return w.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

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

  base::Result<pid_t> pid =
      startBrowser(browserArgs(getVantorExecutablePath(), profile));
  if (!pid.ok()) return pid.error();
  auto process =
      std::make_unique<LaunchedProcess>(*pid, std::move(locked->lock));

  const std::string port_file = profile + "/" + kPortFileName;
  for (int poll = 0; poll < kPolls; ++poll) {
    std::this_thread::sleep_for(kPollInterval);
    std::optional<std::string> content = readWholeFile(port_file);
    if (!content) continue;
    std::optional<launcher_internal::PortFileLines> lines =
        parsePortFile(*content);
    if (!lines) continue;
    LaunchedBrowser browser;
    browser.address = "ws://127.0.0.1:" + lines->port + lines->path;
    browser.process = std::move(process);
    browser.profile_dir = profile;
    return browser;
  }
  process->Kill();
  return base::Error::New("timeout waiting for private Vantor to start");
}

}  // namespace encoder
