#pragma once

#include <atomic>
#include <cstdint>

namespace platform::net {

// A failure countdown for tests: while a FailNth is in force, the Nth system call of the chosen
// kinds, counted from its start across every thread, fails with the chosen error instead of
// being made. A test walks N up from 1 until an exchange no longer meets the failure, and so
// runs every error path of that exchange once. Outside tests nothing is in force, and each
// guarded call costs one relaxed load.
enum FaultKind : std::uint8_t {
  kFaultAccept = 1,
  kFaultConnect = 2,
  kFaultRead = 4,
  kFaultWrite = 8,
  kFaultAll = 15,
};

class FailNth {
 public:
  // Fails the nth call (1 for the first) of the kinds with err. One at a time per process.
  FailNth(unsigned kinds, int nth, int err);
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;
  ~FailNth();

  // Whether the failure has been handed out.
  bool Fired() const { return fired.load(); }

  // The error the calling system call must fail with, or 0 to make it.
  static int Take(FaultKind kind) {
    if (!(activeKinds.load(std::memory_order_relaxed) & kind)) return 0;
    return take(kind);
  }

 private:
  static int take(FaultKind kind);
  // Process-wide, so that a thread still inside a call never reaches a countdown that has ended.
  static std::atomic<unsigned> activeKinds;
  static std::atomic<int> nth, err, seen;
  static std::atomic<bool> fired;
};

}  // namespace platform::net
