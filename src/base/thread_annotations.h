#pragma once

// Clang's thread-safety analysis (-Wthread-safety): members marked
// GUARDED_BY(mu) may only be touched with mu held, so a missed lock fails
// the build. Other compilers ignore the marks.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FENNO_TSA(x) __attribute__((x))
#else
#define FENNO_TSA(x)
#endif

#define CAPABILITY(x) FENNO_TSA(capability(x))
#define SCOPED_CAPABILITY FENNO_TSA(scoped_lockable)
#define GUARDED_BY(x) FENNO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) FENNO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FENNO_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) FENNO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FENNO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FENNO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FENNO_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FENNO_TSA(no_thread_safety_analysis)

namespace fenno {

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for a scope; wait() releases it while it waits.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, pred);
  }
  void waitFor(std::condition_variable& cv, std::chrono::milliseconds d) { cv.wait_for(lock_, d); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace fenno
