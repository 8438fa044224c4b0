/*
 * Counts calls of the chosen kinds across all threads and fails the nth.
 */
#include "platform/net/faults.hpp"

namespace platform::net {

std::atomic<unsigned> FailNth::activeKinds{0};
std::atomic<int> FailNth::nth{0}, FailNth::err{0}, FailNth::seen{0};
std::atomic<bool> FailNth::fired{false};

FailNth::FailNth(unsigned kinds, int n, int e) {
  nth.store(n);
  err.store(e);
  seen.store(0);
  fired.store(false);
  // Stored last, so a thread that sees these kinds finds the countdown already reset.
  activeKinds.store(kinds);
}

FailNth::~FailNth() { activeKinds.store(0); }

int FailNth::take(FaultKind kind) {
  if (!(activeKinds.load() & kind)) return 0;
  // With nth 3, the call that finds seen at 2 fails.
  if (seen.fetch_add(1) + 1 != nth.load()) return 0;
  fired.store(true);
  return err.load();
}

}  // namespace platform::net
