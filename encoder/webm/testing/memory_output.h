// A muxer output in memory, for the muxer's tests and fuzz targets: it can
// play a seekable file or a pipe, and fail a chosen write as a full disk
// would.
#ifndef ENCODER_WEBM_TESTING_MEMORY_OUTPUT_H_
#define ENCODER_WEBM_TESTING_MEMORY_OUTPUT_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/task/error.h"
#include "encoder/webm/muxer.h"

namespace encoder::webm::testing {

class MemoryOutput final : public Output {
 public:
  explicit MemoryOutput(bool seekable, int fail_at_write = -1)
      : seekable_(seekable), fail_at_(fail_at_write) {}
  base::Error Write(std::string_view b) override {
    if (writes_++ == fail_at_) return base::Error::New("disk full");
    bytes.append(b);
    return {};
  }
  bool Seekable() const override { return seekable_; }
  // A rewrite of bytes never written is the muxer's fault: an error, or
  // for a fuzz target an abort.
  base::Error WriteAt(int64_t pos, std::string_view b) override {
    if (!seekable_ || pos < 0 ||
        static_cast<size_t>(pos) + b.size() > bytes.size()) {
      if (abort_on_bad_rewrite) std::abort();
      return base::Error::New("bad rewrite");
    }
    bytes.replace(static_cast<size_t>(pos), b.size(), b);
    return {};
  }

  std::string bytes;
  bool abort_on_bad_rewrite = false;

 private:
  bool seekable_;
  int fail_at_;
  int writes_ = 0;
};

}  // namespace encoder::webm::testing

#endif  // ENCODER_WEBM_TESTING_MEMORY_OUTPUT_H_
