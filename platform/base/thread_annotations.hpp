#pragma once

// clang's thread-safety attributes: which lock guards which member, which functions need it
// held. `make threads` builds with -Wthread-safety, so a member read or written without its lock
// fails that build; other compilers see nothing.
#if defined(__clang__)
#define ORVANT_TSA(x) __attribute__((x))
#else
#define ORVANT_TSA(x)
#endif

#define CAPABILITY(x) ORVANT_TSA(capability(x))
#define SCOPED_CAPABILITY ORVANT_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVANT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANT_TSA(pt_guarded_by(x))
#define REQUIRES(...) ORVANT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVANT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANT_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVANT_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVANT_TSA(no_thread_safety_analysis)

namespace platform {

// Holds a lock of any of the tree's kinds for its scope; the analysis sees what std::lock_guard
// would hide from it.
template <class Lock>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) ACQUIRE(lock) : lock(lock) { lock.lock(); }
  ~ScopedLock() RELEASE() { lock.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& lock;
};

}  // namespace platform
