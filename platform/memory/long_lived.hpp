// Memory for small objects that outlive the load that made them.
#pragma once

#include <memory_resource>

namespace platform::memory {

// A pool for small objects that stay long after the objects around them are gone, such as the
// control block behind a weak reference that a session keeps until the process ends. Taken from
// pages of its own, such objects pin none of the pages that connection memory leaves free when
// a load ends, so the trim after it (memory.hpp) can give those back. Freed blocks go back to the
// pool for the next such object, never to the system. Synchronised; never destroyed, so it may
// be used until the process exits.
inline std::pmr::memory_resource* LongLived() {
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return pool;
}

}  // namespace platform::memory
