#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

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

// The count once it has stayed the same for 50 ms, within 3 s: a close under way on another
// thread has ended by then.
inline std::size_t SettledDescriptors() {
  std::size_t last = OpenDescriptors();
  for (int i = 0, same = 0; i < 300 && same < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t now = OpenDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace platform::testing
