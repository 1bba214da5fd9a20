// A mutex, a reader/writer mutex, their scoped locks and a condition variable that clang's
// -Wthread-safety analysis can follow. libstdc++'s mutexes carry no capability attributes, so state
// guarded by them could not be checked; these thin wrappers add them, and the reader/writer mutex
// lets writers first.
//
// Thread safety: Mutex, SharedMutex and CondVar are meant to be shared between threads; the scoped
// locks are not.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/tuning.h"

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

#define CORVANE_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
#define CORVANE_SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#define CORVANE_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
#define CORVANE_REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CORVANE_REQUIRES_SHARED(...) \
  CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define CORVANE_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CORVANE_ACQUIRE_SHARED(...) \
  CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CORVANE_RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CORVANE_RELEASE_SHARED(...) \
  CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CORVANE_EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace corvane {

class CORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() CORVANE_RELEASE() { mu_.unlock(); }

  // For a lock that many threads take at once and each holds for moments: a waiter that slept in
  // the kernel and was woken would cost more than the wait, so it first retries for a while, as
  // glibc's adaptive mutexes do (which a std::mutex cannot be).
  void lockSpinning() CORVANE_ACQUIRE() {
    for (int tries = 0; tries < tuning::kLockSpinTries; ++tries) {
      if (mu_.try_lock()) return;
      relax();
    }
    mu_.lock();
  }

 private:
  friend class CondVar;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the object.
class CORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  struct SpinFirst {};
  MutexLock(Mutex& mu, SpinFirst) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lockSpinning(); }
  ~MutexLock() CORVANE_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Writers first: a reader waits while a writer waits. glibc's default (and so std::shared_mutex)
// lets readers in as long as any reader holds the lock, so under a steady stream of readers a
// writer could wait without end. A thread must not take it for reading twice over: a writer that
// waits in between would block the second take.
class CORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() CORVANE_ACQUIRE() { pthread_rwlock_wrlock(&mu_); }
  void unlock() CORVANE_RELEASE() { pthread_rwlock_unlock(&mu_); }
  void lockShared() CORVANE_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&mu_); }
  void unlockShared() CORVANE_RELEASE_SHARED() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
};

// Holds a SharedMutex alone for the lifetime of the object.
class CORVANE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() CORVANE_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared with other readers for the lifetime of the object.
class CORVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) CORVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() CORVANE_RELEASE() { mu_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class CondVar {
 public:
  // Atomically releases mu, waits for a notification (or a spurious wake-up) and takes mu again.
  void wait(Mutex& mu) CORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held, as the caller's scope expects
  }
  // The same, but it also wakes once `timeout` has passed.
  template <class Rep, class Period>
  void waitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) CORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait_for(lock, timeout);
    lock.release();
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace corvane
