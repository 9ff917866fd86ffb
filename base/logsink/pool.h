// A process-wide free list of reusable objects, so that the common logging
// path allocates nothing once warm.
#ifndef BASE_LOGSINK_POOL_H_
#define BASE_LOGSINK_POOL_H_

#include <cstddef>
#include <mutex>
#include <vector>

namespace base::logsink {

template <class T>
class Pool {
 public:
  // Keeps at most `keep` idle objects; more are freed when returned.
  explicit Pool(size_t keep) : keep_(keep) { free_.reserve(keep); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  T* Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        return t;
      }
    }
    return new T();
  }

  void Put(T* t) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(t);
        return;
      }
    }
    delete t;
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;
  const size_t keep_;
};

}  // namespace base::logsink

#endif  // BASE_LOGSINK_POOL_H_
