// std::mutex and std::shared_mutex as clang's thread-safety analysis sees them (libstdc++'s are not
// annotated), a scoped lock for each, and a condition variable that waits on the scoped lock.
//   Mutex mu_;  std::deque<Job> queue_ GUARDED_BY(mu_);  CondVar ready_;
//   MutexLock lock(mu_);
//   ready_.Wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "service/util/thread_annotations.h"

namespace rowlark::service {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Lockable, for std::scoped_lock and the like.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Also BasicLockable (lock/unlock), so a CondVar can let go of it
// while waiting, and a scope can let go of it around a call that must not run under it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a MutexLock. The waits with a stop token also end when a stop is
// requested (see WaitUntilDone in service/context/context.h).
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) { cv_.wait(lock); }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred ready) {
    cv_.wait(lock, std::move(ready));
  }
  // False when `until` came with `ready()` still false.
  template <typename C, typename D, typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<C, D> until, Pred ready) {
    return cv_.wait_until(lock, until, std::move(ready));
  }
  template <typename R, typename P, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<R, P> d, Pred ready) {
    return cv_.wait_for(lock, d, std::move(ready));
  }
  template <typename R, typename P>
  std::cv_status WaitFor(MutexLock& lock, std::chrono::duration<R, P> d) {
    return cv_.wait_for(lock, d);
  }
  template <typename C, typename D>
  std::cv_status WaitUntil(MutexLock& lock, std::chrono::time_point<C, D> until) {
    return cv_.wait_until(lock, until);
  }
  // Returns ready(): false when the stop came first.
  template <typename Pred>
  bool Wait(MutexLock& lock, std::stop_token stop, Pred ready) {
    return cv_.wait(lock, std::move(stop), std::move(ready));
  }
  template <typename Pred>
  bool WaitUntil(MutexLock& lock, std::stop_token stop, Clock::time_point until, Pred ready) {
    return cv_.wait_until(lock, std::move(stop), until, std::move(ready));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace rowlark::service
