/*
 * Creates, clears and reads the files a launch needs, and does the path arithmetic that goes with
 * them. Removal tries a plain unlink first and descends through directory descriptors only when
 * that fails, while creation climbs to the nearest existing ancestor and makes directories on the
 * way back. Both accept that another process may have done the work already. Failures come back as
 * errors naming the call and path, except in reading, where they become an empty optional.
 */
#include "encoder/launcher/launcher_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace encoder {
namespace launcher_internal {
namespace {

// Removes what the directory `fd` holds; `fd` stays open.
void removeContents(int fd) {
  // closedir() closes the descriptor it was given, so the scan runs on a duplicate and `fd` stays
  // usable for the removals below.
  int scan = ::dup(fd);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  // Names are collected first, so that the removals do not disturb the directory scan.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    int sub = ::openat(fd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An entry that cannot be opened is skipped without a report; the rmdir() in removeAll() then
    // fails because the directory is not empty.
    if (sub < 0) continue;
    removeContents(sub);
    ::close(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return base::Error::New(std::move(text));
}

// "/tmp//a/../b/" becomes "/tmp/b": the empty elements are dropped and ".." pops "a". A ".." at
// the root vanishes, but a relative path keeps its leading ones, as in "../x". Links are not
// consulted.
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

std::string parentDir(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error()
                               : sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  // "/" and "." are their own parents, which ends the recursion.
  if (parent != dir) {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // isDir() may overwrite errno, so the mkdir() failure is saved first.
    int err = errno;
    if (isDir(dir)) return {};  // made meanwhile
    return sysError("mkdir", dir, err);
  }
  return {};
}

base::Error removeAll(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return sysError("remove", path, errno);
  removeContents(fd.Get());
  fd.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", path, errno);
  }
  return {};
}

// An empty file gives an empty string, not nullopt.
std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace launcher_internal
}  // namespace encoder
