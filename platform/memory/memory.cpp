#include "platform/memory/memory.hpp"

#include <malloc.h>
#include <time.h>

#include <thread>

namespace platform::memory {

bool TrimAfterLoad::Tick(std::chrono::nanoseconds used) {
  if (used >= kQuiet) {
    busy += used;
    return false;
  }
  if (busy < kBusySpell) return false;
  busy = std::chrono::nanoseconds(0);
  return true;
}

namespace {

[[maybe_unused]] std::chrono::nanoseconds processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr int kHeldUnderLoad = 64 << 20;
constexpr auto kHookTime = std::chrono::milliseconds(50);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Freed memory stays with glibc's per-thread arenas, spread among what is still in use, until a
// trim hands its whole free pages back; one trim after the load ends does it without touching
// the requests themselves. The thread lives until the process exits.
struct Trimmer {
  Trimmer() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
    // Free pages go back by the trim after a load, not piecemeal under it.
    mallopt(M_TRIM_THRESHOLD, kHeldUnderLoad);
    std::thread([] {
      TrimAfterLoad policy;
      std::chrono::nanoseconds last = processCPU();
      for (;;) {
        std::this_thread::sleep_for(kTick);
        std::chrono::nanoseconds now = processCPU();
        if (policy.Tick(now - last)) {
          QuietHook::RunAll();
          // The caches' owners drop what they keep before the pages go back.
          std::this_thread::sleep_for(kHookTime);
          malloc_trim(0);
        }
        // The trim's own CPU time counts towards no spell.
        last = processCPU();
      }
    }).detach();
  }
} start;
#endif

}  // namespace
}  // namespace platform::memory
