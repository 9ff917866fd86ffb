// Lock annotations for clang's -Wthread-safety, and a mutex that carries
// them. Under other compilers the annotations are empty.
//
// std::mutex in libstdc++ is not annotated, so members guarded by one could
// not be checked: Mutex and MutexLock below are std::mutex and
// std::unique_lock with the annotations added, nothing more.
#ifndef BASE_TASK_THREAD_ANNOTATIONS_H_
#define BASE_TASK_THREAD_ANNOTATIONS_H_

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define OXL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OXL_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) OXL_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY OXL_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) OXL_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) OXL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) OXL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) OXL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) OXL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) OXL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS \
  OXL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. It may let go and take it again midway, and
// wait on a condition variable with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // std::condition_variable::wait(lock, ready): the mutex is held again when
  // it returns, and whenever `ready` runs. A `ready` that reads guarded
  // members says so: [&]() REQUIRES(mu) { ... }.
  template <class Ready>
  void Wait(std::condition_variable& cv, Ready ready) {
    cv.wait(lock_, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_ANNOTATIONS_H_
