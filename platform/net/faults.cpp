#include "platform/net/faults.hpp"

namespace platform::net {

std::atomic<FailNth*> FailNth::active{nullptr};

FailNth::FailNth(unsigned k, int n, int e) : kinds(k), nth(n), err(e) { active.store(this); }

FailNth::~FailNth() { active.store(nullptr); }

int FailNth::take(FaultKind kind) {
  if (!(kinds & kind)) return 0;
  if (seen.fetch_add(1) + 1 != nth) return 0;
  fired.store(true);
  return err;
}

}  // namespace platform::net
