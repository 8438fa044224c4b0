#pragma once

#include <dirent.h>

#include <cstddef>

namespace platform::testing {

// The descriptors the process has open now.
inline std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace platform::testing
