// The launcher's file-system helpers: an owned descriptor, errors that name
// the call and the path, making and removing directory trees, path
// clean-up.
#ifndef ENCODER_LAUNCHER_LAUNCHER_FILES_H_
#define ENCODER_LAUNCHER_LAUNCHER_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/task/error.h"

namespace encoder {
namespace launcher_internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset();
  // Gives the descriptor up to the caller.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror(err)>".
base::Error sysError(std::string_view op, std::string_view path, int err);

// Lexical path clean-up: one separator between elements, "." and ".."
// resolved, no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// The directory part of a cleaned path: "." for a bare name, "/" for "/x".
std::string parentDir(const std::string& cleaned);

bool isDir(const std::string& path);

// Creates `dir` and its missing parents with 0755; an existing directory is
// fine.
base::Error mkdirAll(const std::string& dir);

// Removes `path` and everything below it without following symbolic links:
// a link is removed itself, never what it points at.
base::Error removeAll(const std::string& path);

// The file's content, or nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace launcher_internal
}  // namespace encoder

#endif  // ENCODER_LAUNCHER_LAUNCHER_FILES_H_
