#pragma once

#include <algorithm>
#include <vector>

namespace platform::memory {

// What one thread keeps for its next burst of work (buffers, coroutine frames, scratch space),
// under one interface, so that the end of a load lets go of all of it at once: ShedThreadCaches,
// run on the thread, calls Shed on every cache of that thread. A cache registers with the thread
// that constructs it and must be destroyed on that thread; thread_local caches are.
class ThreadCache {
 public:
  ThreadCache() { caches().push_back(this); }
  virtual ~ThreadCache() { std::erase(caches(), this); }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Lets go of what is kept; what is in use stays.
  virtual void Shed() noexcept = 0;

  // The calling thread's caches.
  static std::vector<ThreadCache*>& caches() {
    thread_local std::vector<ThreadCache*> all;
    return all;
  }
};

// Has every cache of the calling thread let go of what it keeps.
inline void ShedThreadCaches() noexcept {
  for (ThreadCache* c : ThreadCache::caches()) c->Shed();
}

}  // namespace platform::memory
