#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/base/mutex.hpp"
#include "platform/net/system.hpp"
#include "platform/net/task.hpp"

namespace platform::net {

class Loop;

// An operation parked on a descriptor until the loop sees it ready. retry does the system call
// again and says whether the operation is complete; the loop then resumes handle, or calls
// done instead when it is set (an operation without a coroutine). An operation that is
// cancelled gets err set to NetError::kCanceled and is resumed without retry.
// An operation that goes away while parked or queued (its coroutine destroyed) leaves the loop.
// One that would complete at once after its turn's budget is spent is queued instead (Yield):
// on the loop's next turn it is tried again, and parks if the descriptor is no longer ready.
struct Op {
  Op() = default;
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op();

  std::coroutine_handle<> handle;
  bool (*retry)(Op&) = nullptr;
  void (*done)(Op&) = nullptr;
  std::error_code err;
  Loop* loop = nullptr;
  std::uint32_t slot = 0;
  enum class State : std::uint8_t { kIdle, kParked, kQueued } state = State::kIdle;
  bool writes = false;  // which side of its slot a queued operation parks on
};

// A timer of one loop: fire runs on the loop's thread once due comes, unless cancelled first.
// Only the loop's own thread may use it. Destroying it cancels it.
class Timer {
 public:
  using Clock = System::Clock;
  using TimePoint = System::TimePoint;

  explicit Timer(Loop& loop) : loop(&loop) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Cancel(); }

  // Arms the timer for due, replacing an earlier arming.
  void Start(TimePoint due, std::function<void()> fire);
  // Arms the timer for d after the loop's now.
  void StartAfter(Clock::duration d, std::function<void()> fire);
  void Cancel();
  bool Armed() const { return index != kUnarmed; }

 private:
  friend class Loop;
  static constexpr std::size_t kUnarmed = static_cast<std::size_t>(-1);
  Loop* loop;
  Clock::time_point due{};
  std::size_t index = kUnarmed;  // position in the loop's heap
  std::function<void()> fire;
};

// One event loop: an epoll set in which every descriptor is registered once, edge-triggered for
// reading and writing, a heap of timers behind one timerfd, and an eventfd through which other
// threads post work. Everything but Post and Stop belongs to the thread that calls Run.
class Loop {
 public:
  // At most this many reads, writes and accepts complete at once in one turn of a task (a
  // resumption by the loop); the next one goes back behind the events and tasks waiting.
  static constexpr int kTurnBudget = 16;

  // Every system call of the loop and its sockets goes to sys, whose clock the timers fire by;
  // sys must outlive the loop.
  explicit Loop(System& sys = System::Real());
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Destroys the tasks spawned on it that have not ended (TaskSet), then closes the loop's own
  // descriptors; descriptors still registered are the owners' to close. Not while Run runs.
  ~Loop();

  // Runs until Stop. Ready coroutines, posted work and due timers run on this thread.
  void Run();
  // Makes Run return once the work in hand is done. Any thread may call it.
  void Stop();
  // Runs fn on the loop's thread. Any thread may call it.
  void Post(std::function<void()> fn);
  // Runs fn on the loop's thread once the loop next wakes for its own reasons (bytes, a timer,
  // a Post), without a wake-up of its own: for work that may wait, such as letting go of what
  // the loop keeps for a descriptor that moved away. Any thread may call it.
  void PostLazily(std::function<void()> fn);
  // Runs fn on the loop's thread once the events and queued operations of the current turn are
  // done, before the loop waits again: for work that gathers what a whole turn brought. What fn
  // arranges in its turn, it runs at the end of the next one, which follows without waiting.
  // The loop's own thread only.
  void AtTurnEnd(std::function<void()> fn);
  // The system the loop was given.
  System& Sys() const { return sys; }
  // The loop's time: its system's clock.
  Timer::TimePoint Now() const { return sys.Now(); }
  // For a loop on a clock that moves by hand: fires the timers that came due. Any thread may
  // call it.
  void ClockMoved();

  // The budget of the current turn: Spend takes one completion from it and says whether there
  // was one; once it is spent, an operation that could complete at once Yields instead.
  bool Spent() const { return budget <= 0; }
  void Spend() { --budget; }
  // Queues op for the loop's next turn, behind the events waiting now. write says which side of
  // the slot it parks on if it is not ready then. The loop's own thread only.
  void Yield(std::uint32_t slot, Op& op, bool write);
  // Queues op, which waits on no descriptor, for the loop's next turn.
  void Requeue(Op& op);
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

  // The loop that runs on the calling thread, null outside Run.
  static Loop* Current();

  // Registers fd for edge-triggered readiness and returns its slot; the loop's thread only.
  // The descriptor stays the caller's; Unregister before closing it. exclusive is for a
  // descriptor that several loops watch, such as a listening socket: each new event wakes one
  // of the loops that wait for it (EPOLLEXCLUSIVE), not all.
  std::error_code Register(int fd, std::uint32_t& slot, bool exclusive = false);
  // Forgets the slot: operations still parked on it are resumed with NetError::kCanceled.
  void Unregister(int fd, std::uint32_t slot);
  // Takes fd out of the epoll set, from any thread; its slot stays until Unregister on this
  // loop's own thread. For a descriptor that moves to another loop.
  void Detach(int fd);
  // Parks op until the descriptor is readable (or writable); false when the descriptor is seen
  // ready already, so the operation should be tried again at once.
  bool ParkRead(std::uint32_t slot, Op& op);
  bool ParkWrite(std::uint32_t slot, Op& op);
  // The await_suspend of an operation that was not ready: queued when the turn's budget is
  // spent, else parked on its side of the slot; a descriptor seen ready meanwhile gets one more
  // try (op.retry) first. False when that try completed it, so the caller resumes at once.
  bool Suspend(std::uint32_t slot, Op& op, bool write);
  // Takes an operation off its slot or the queue of cancelled ones, without resuming it.
  void Forget(Op& op);
  // Resumes the parked operations of the slot with NetError::kCanceled.
  void CancelOps(std::uint32_t slot);
  // What the loop last saw of the descriptor: false once a read (or write) came back short or
  // with EAGAIN, true again when epoll reports the descriptor ready.
  bool ReadReady(std::uint32_t slot) const { return slots[slot].readReady; }
  // Once the peer's end of stream or an error was seen, reads never wait again: a read that
  // drained the last bytes gets no further edge for the end that came with them.
  void SetReadReady(std::uint32_t slot, bool ready) { slots[slot].readReady = ready || slots[slot].hangUp; }
  void SetWriteReady(std::uint32_t slot, bool ready) { slots[slot].writeReady = ready; }
  bool WriteReady(std::uint32_t slot) const { return slots[slot].writeReady; }

  // Descriptors registered now.
  std::size_t Registered() const { return slots.size() - freeSlots.size(); }
  // Tasks spawned on this loop that have not ended.
  std::size_t Tasks() const { return tasks.Size(); }

 private:
  friend class Timer;
  struct Slot {
    Op* reader = nullptr;
    Op* writer = nullptr;
    std::uint32_t generation = 0;
    bool readReady = true, writeReady = true;
    bool hangUp = false;
  };
  static std::uint64_t tag(std::uint32_t slot, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << 32) | slot;
  }

  void dispatch(std::uint64_t data, std::uint32_t events);
  void complete(Op*& parked);
  void runQueued();
  void enqueue(Op& op, std::uint32_t slot, bool write);
  void newTurn() { budget = kTurnBudget; }
  void runPosted();
  void runLazy();
  void runTurnEnd();
  void fireTimers();
  void armTimerFd();
  void closeOwn();
  void heapPush(Timer* t);
  void heapErase(Timer* t);
  void heapUp(std::size_t i);
  void heapDown(std::size_t i);

  System& sys;
  TaskSet tasks;
  int epollFd = -1, timerFd = -1, wakeFd = -1;
  bool stopping = false;
  int budget = kTurnBudget;
  std::deque<Slot> slots;  // a deque keeps references stable as it grows
  std::vector<std::uint32_t> freeSlots;
  // Cancelled and yielded operations, for the next turn; running holds the turn's batch, in
  // which an operation that goes away is set to null.
  std::vector<Op*> queued, running;
  std::vector<std::function<void()>> turnEnd, endingTurn;
  std::vector<Timer*> heap;  // earliest due first
  Timer::Clock::time_point armed = Timer::Clock::time_point::max();

  Mutex postMu;
  std::vector<std::function<void()>> posted GUARDED_BY(postMu);
  bool wakePending GUARDED_BY(postMu) = false;
  bool stopRequested GUARDED_BY(postMu) = false;
  std::atomic<bool> lazyPending{false};  // posted holds work that woke nothing
};

// Spends one completion of the turn's budget on work that moves no bytes, such as a message taken
// from a buffer; once the budget is spent, the awaiting task goes to the back of the loop's queue
// and goes on in a turn of its own.
class NextTurn : Op {
 public:
  explicit NextTurn(Loop& loop) : l(loop) {}
  bool await_ready() {
    if (l.Spent()) return false;
    l.Spend();
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    handle = h;
    retry = &again;
    l.Requeue(*this);
  }
  void await_resume() noexcept {}

 private:
  static bool again(Op&) { return true; }
  Loop& l;
};

// Suspends the calling coroutine on the loop for d.
class SleepFor {
 public:
  SleepFor(Loop& loop, Timer::Clock::duration d) : timer(loop), d(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer.StartAfter(d, [h] { h.resume(); });
  }
  void await_resume() noexcept {}

 private:
  Timer timer;
  Timer::Clock::duration d;
};

}  // namespace platform::net
