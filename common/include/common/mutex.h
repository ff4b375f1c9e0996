// common::Mutex: the project's lock. A thin owner of an absl::Mutex that
// carries clang's thread-safety attributes and, in ThreadSanitizer builds
// only, tells TSan about every lock and unlock.
//
// Why: Debian's absl is not built with TSan, so TSan cannot see absl::Mutex's
// synchronisation and reports every access to guarded data as a race. In
// other builds every member is an inline forward to absl and costs nothing.
//
// Contract: the same as absl::Mutex's exclusive side. Not recursive; the
// thread that locks unlocks. Await* must be called with the lock held; they
// release it while waiting and hold it again on return. A Condition's
// predicate runs with the lock held, on the waiting thread or on the thread
// that unlocks, and must only read state guarded by this lock.
//
// Threading: every member may be called from any thread. A Mutex is neither
// copied nor moved.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define AMBRIX_COMMON_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AMBRIX_COMMON_TSAN 1
#endif
#endif

#ifdef AMBRIX_COMMON_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace common {

// What to wait for, built like absl::Condition: from a `const bool*`, an
// object and a (const) member function returning bool, a function and its
// argument, or a pointer to a callable. What it points to must outlive the
// wait. Member functions may carry ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
// a lambda that reads guarded state starts with `mu_.AssertHeld();`.
class Condition {
 public:
  template <typename... Args>
  explicit Condition(Args&&... args) : cond_(std::forward<Args>(args)...) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

 private:
  friend class Mutex;
  absl::Condition cond_;
};

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() { created(); }
  // For a static lock that must exist before any constructor runs:
  // `ABSL_CONST_INIT common::Mutex mu(absl::kConstInit);`
  explicit constexpr Mutex(absl::ConstInitType) : mu_(absl::kConstInit) {}
  ~Mutex() { destroyed(); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    preLock();
    mu_.Lock();
    postLock();
  }

  // absl evaluates the predicates of waiting threads inside Unlock; TSan
  // learns of the release first so that those run as critical sections of
  // their own (see Await).
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    released();
    mu_.Unlock();
  }

  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() { mu_.AssertHeld(); }

  // Returns once the condition holds.
  void Await(const Condition& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    waitOn(c, [&](const absl::Condition& ac) {
      mu_.Await(ac);
      return true;
    });
  }

  // True when the condition holds; false when `timeout` passed first.
  bool AwaitWithTimeout(const Condition& c, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    return waitOn(c, [&](const absl::Condition& ac) { return mu_.AwaitWithTimeout(ac, timeout); });
  }

  // True when the condition holds; false when `deadline` passed first.
  bool AwaitWithDeadline(const Condition& c, absl::Time deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    return waitOn(c,
                  [&](const absl::Condition& ac) { return mu_.AwaitWithDeadline(ac, deadline); });
  }

 private:
  // Runs one of absl's waits on the condition; under TSan on a wrapper of it,
  // with the release announced before and the lock after.
  template <typename Wait>
  bool waitOn(const Condition& c, Wait wait) {
#ifdef AMBRIX_COMMON_TSAN
    Watched w{this, &c.cond_};
    released();
    bool met = wait(absl::Condition(&Mutex::evalHeld, &w));
    acquired();
    return met;
#else
    return wait(c.cond_);
#endif
  }

#ifdef AMBRIX_COMMON_TSAN
  // absl holds the lock whenever it evaluates a predicate, on whichever
  // thread; TSan has been told the lock is free on that thread, so each
  // evaluation is announced as a critical section: acquire, read, release.
  struct Watched {
    Mutex* mu;
    const absl::Condition* cond;
  };
  static bool evalHeld(Watched* w) {
    w->mu->acquired();
    bool met = w->cond->Eval();
    w->mu->released();
    return met;
  }

  // A const-initialised lock is never created, and its destruction is
  // ignored: TSan creates its state on first use.
  void created() { __tsan_mutex_create(this, __tsan_mutex_not_static); }
  void destroyed() { __tsan_mutex_destroy(this, __tsan_mutex_not_static); }
  void preLock() { __tsan_mutex_pre_lock(this, 0); }
  void postLock() { __tsan_mutex_post_lock(this, 0, 0); }
  void acquired() {
    preLock();
    postLock();
  }
  void released() {
    __tsan_mutex_pre_unlock(this, 0);
    __tsan_mutex_post_unlock(this, 0);
  }
#else
  void created() {}
  void destroyed() {}
  void preLock() {}
  void postLock() {}
  void released() {}
#endif

  absl::Mutex mu_;
};

// Holds `mu` for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace common
