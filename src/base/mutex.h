// A mutex and its scoped lock that carry the thread-safety annotations, which the standard library's do not, so
// GUARDED_BY can name the mutex. Same cost as std::mutex and std::unique_lock; the lock belongs to the thread
// that took it.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace treemon {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the other thread in before the scope ends, e.g. to notify it without holding the mutex.
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable: a wait leaves the mutex while it sleeps and holds it again when it returns, so
  // to the analysis the mutex is held throughout, and guarded members may be read right after the wait.
  std::unique_lock<std::mutex>& forWait() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace treemon
