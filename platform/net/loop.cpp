#include "platform/net/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/check.hpp"
#include "platform/net/errors.hpp"

namespace platform::net {
namespace {

constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0} - 1;
constexpr int kEventsPerWait = 256;
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

thread_local Loop* current = nullptr;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

}  // namespace

void Timer::StartAfter(Clock::duration d, std::function<void()> fn) { Start(loop->Now() + d, std::move(fn)); }

void Timer::Start(TimePoint when, std::function<void()> fn) {
  Cancel();
  due = when;
  fire = std::move(fn);
  loop->heapPush(this);
  if (index == 0) loop->armTimerFd();
}

void Timer::Cancel() {
  if (index == kUnarmed) return;
  loop->heapErase(this);
  // The timerfd stays armed for the earlier due; its firing finds nothing due and re-arms.
}

Loop::Loop(System& s) : sys(s) {
  // Whatever was made before a failure is closed by hand: the destructor does not run.
  auto failClosing = [this](const char* what) {
    int err = errno;
    closeOwn();
    errno = err;
    fail(what);
  };
  epollFd = sys.EpollCreate(EPOLL_CLOEXEC);
  if (epollFd < 0) failClosing("epoll_create1");
  timerFd = sys.TimerCreate(TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd < 0) failClosing("timerfd_create");
  wakeFd = sys.EventCreate(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) failClosing("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerTag;
  if (sys.EpollCtl(epollFd, EPOLL_CTL_ADD, timerFd, &ev) != 0) failClosing("epoll_ctl");
  ev.data.u64 = kWakeTag;
  if (sys.EpollCtl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) failClosing("epoll_ctl");
}

void Loop::closeOwn() {
  for (int* fd : {&wakeFd, &timerFd, &epollFd}) {
    if (*fd >= 0) sys.Close(*fd);
    *fd = -1;
  }
}

Loop::~Loop() {
  // Their frames close their sockets and cancel their timers, which needs the loop whole.
  TaskSet* outer = std::exchange(TaskSet::Current(), &tasks);
  tasks.DestroyAll();
  TaskSet::Current() = outer;
  // What still waits belongs to no task of this loop and is never resumed: it lets go of the loop,
  // so that its frame, destroyed later, does not reach back into it.
  for (Slot& s : slots) {
    for (Op* op : {s.reader, s.writer}) {
      if (op) op->state = Op::State::kIdle;
    }
  }
  for (Op* op : queued) {
    if (op) op->state = Op::State::kIdle;
  }
  closeOwn();
}

void Loop::ClockMoved() {
  Post([this] { fireTimers(); });
}

Loop* Loop::Current() { return current; }

void Loop::Stop() {
  MutexLock lock(postMu);
  stopRequested = true;
  if (!wakePending) {
    wakePending = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = sys.Write(wakeFd, &one, sizeof one);
  }
}

void Loop::Post(std::function<void()> fn) {
  MutexLock lock(postMu);
  posted.push_back(std::move(fn));
  // One wake-up per batch: the loop takes the whole list at once.
  if (!wakePending) {
    wakePending = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = sys.Write(wakeFd, &one, sizeof one);
  }
}

std::error_code Loop::Register(int fd, std::uint32_t& slot, bool exclusive) {
  if (!freeSlots.empty()) {
    slot = freeSlots.back();
    freeSlots.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots.size());
    slots.emplace_back();
  }
  Slot& s = slots[slot];
  s.reader = s.writer = nullptr;
  s.readReady = s.writeReady = true;
  s.hangUp = false;
  epoll_event ev{};
  ev.events = exclusive ? EPOLLIN | EPOLLET | EPOLLEXCLUSIVE : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = tag(slot, s.generation);
  if (sys.EpollCtl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    ++s.generation;
    freeSlots.push_back(slot);
    return SystemError(err);
  }
  return {};
}

void Loop::Unregister(int fd, std::uint32_t slot) {
  ORVANT_CHECK(slot < slots.size(), "a slot that was never given out is let go");
  CancelOps(slot);
  // Closing the descriptor removes it from the set too, but only once no other descriptor
  // refers to its open file (a dup, or a copy in a child); removing it here is exact.
  if (fd >= 0) sys.EpollCtl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  // Events of this slot already fetched in the current batch carry the old generation and are
  // dropped.
  ++slots[slot].generation;
  freeSlots.push_back(slot);
}

void Loop::Detach(int fd) { sys.EpollCtl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

bool Loop::Suspend(std::uint32_t slot, Op& op, bool write) {
  for (;;) {
    if (Spent()) {
      Yield(slot, op, write);
      return true;
    }
    if (write ? ParkWrite(slot, op) : ParkRead(slot, op)) return true;
    if (op.retry(op)) return false;
  }
}

namespace {

void resume(Op& op) {
  if (op.done) {
    op.done(op);
  } else {
    op.handle.resume();
  }
}

}  // namespace

Op::~Op() {
  if (state != State::kIdle) loop->Forget(*this);
}

void Loop::Yield(std::uint32_t slot, Op& op, bool write) {
  ORVANT_CHECK(current == this || current == nullptr, "an operation yields to a loop that runs on another thread");
  Slot& s = slots[slot];
  ORVANT_CHECK(!(write ? s.writer : s.reader), "a second operation waits on one side of a descriptor");
  ORVANT_CHECK(op.state == Op::State::kIdle, "an operation yields while it waits already");
  // Held on its side of the slot too, so that cancelling the socket finds it.
  (write ? s.writer : s.reader) = &op;
  enqueue(op, slot, write);
}

void Loop::enqueue(Op& op, std::uint32_t slot, bool write) {
  op.loop = this;
  op.slot = slot;
  op.writes = write;
  op.err = {};
  op.state = Op::State::kQueued;
  queued.push_back(&op);
}

bool Loop::ParkRead(std::uint32_t slot, Op& op) {
  Slot& s = slots[slot];
  if (s.readReady) return false;
  ORVANT_CHECK(!s.reader, "a second reader parks on one descriptor");
  ORVANT_CHECK(op.state == Op::State::kIdle, "an operation parks while it waits already");
  s.reader = &op;
  op.loop = this;
  op.slot = slot;
  op.state = Op::State::kParked;
  return true;
}

bool Loop::ParkWrite(std::uint32_t slot, Op& op) {
  Slot& s = slots[slot];
  if (s.writeReady) return false;
  ORVANT_CHECK(!s.writer, "a second writer parks on one descriptor");
  ORVANT_CHECK(op.state == Op::State::kIdle, "an operation parks while it waits already");
  s.writer = &op;
  op.loop = this;
  op.slot = slot;
  op.state = Op::State::kParked;
  return true;
}

void Loop::Requeue(Op& op) {
  ORVANT_CHECK(op.state == Op::State::kIdle, "an operation queues while it waits already");
  enqueue(op, kNoSlot, false);
}

void Loop::Forget(Op& op) {
  // A yielded operation holds its slot as a parked one does; a cancelled one holds none, and its
  // slot may serve another descriptor by now, which never refers to this operation.
  if (op.slot != kNoSlot) {
    Slot& s = slots[op.slot];
    if (s.reader == &op) s.reader = nullptr;
    if (s.writer == &op) s.writer = nullptr;
  }
  if (op.state == Op::State::kQueued) {
    for (auto* list : {&queued, &running}) {
      for (Op*& q : *list) {
        if (q == &op) q = nullptr;
      }
    }
  }
  op.state = Op::State::kIdle;
}

void Loop::CancelOps(std::uint32_t slot) {
  Slot& s = slots[slot];
  for (Op** parked : {&s.reader, &s.writer}) {
    if (!*parked) continue;
    Op* op = std::exchange(*parked, nullptr);
    op->err = MakeErrorCode(NetError::kCanceled);
    // Resumed from the loop, never from inside the caller that cancels. A yielded one is queued
    // already.
    if (op->state == Op::State::kQueued) continue;
    op->state = Op::State::kQueued;
    queued.push_back(op);
  }
}

void Loop::complete(Op*& parked) {
  Op* op = parked;
  if (op->state != Op::State::kParked) return;  // yielded: its turn comes from the queue
  newTurn();
  if (!op->retry(*op)) return;  // not ready after all; stays parked
  parked = nullptr;
  op->state = Op::State::kIdle;
  resume(*op);
}

void Loop::dispatch(std::uint64_t data, std::uint32_t events) {
  auto slot = static_cast<std::uint32_t>(data & 0xffffffffu);
  auto generation = static_cast<std::uint32_t>(data >> 32);
  if (slot >= slots.size() || slots[slot].generation != generation) return;
  Slot& s = slots[slot];
  if (events & kReadEvents) {
    s.readReady = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.hangUp = true;
    if (s.reader) complete(s.reader);
  }
  // The reader's coroutine may have closed the descriptor and another taken the slot.
  if (slots[slot].generation != generation) return;
  if (events & kWriteEvents) {
    s.writeReady = true;
    if (s.writer) complete(s.writer);
  }
}

void Loop::runQueued() {
  // Only what was queued before this pass runs in it: what it queues again waits for the next
  // turn, behind the events that come meanwhile.
  running.swap(queued);
  for (std::size_t i = 0; i < running.size(); ++i) {
    Op* op = running[i];
    if (!op) continue;  // went away meanwhile
    running[i] = nullptr;
    op->state = Op::State::kIdle;
    newTurn();
    if (!op->err && op->slot != kNoSlot) {
      Slot& s = slots[op->slot];
      Op*& side = op->writes ? s.writer : s.reader;
      if (side == op) side = nullptr;
      if (!op->retry(*op)) {
        // Drained since it yielded: it waits for the descriptor's edge like any other.
        side = op;
        op->state = Op::State::kParked;
        continue;
      }
    }
    resume(*op);
  }
  running.clear();
}

void Loop::PostLazily(std::function<void()> fn) {
  MutexLock lock(postMu);
  posted.push_back(std::move(fn));
  lazyPending.store(true, std::memory_order_release);
}

void Loop::runLazy() {
  std::vector<std::function<void()>> work;
  {
    MutexLock lock(postMu);
    work.swap(posted);
    lazyPending.store(false, std::memory_order_relaxed);
  }
  for (auto& fn : work) {
    newTurn();
    fn();
  }
}

void Loop::runPosted() {
  // The counter is read before the list is taken: a Post after the read either finds
  // wakePending still set and its work in the list taken below, or writes the counter again.
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = sys.Read(wakeFd, &count, sizeof count);
  std::vector<std::function<void()>> work;
  {
    MutexLock lock(postMu);
    work.swap(posted);
    wakePending = false;
    if (stopRequested) stopping = true;
  }
  for (auto& fn : work) {
    newTurn();
    fn();
  }
}

void Loop::Run() {
  Loop* outer = current;
  current = this;
  TaskSet* outerTasks = std::exchange(TaskSet::Current(), &tasks);
  std::array<epoll_event, kEventsPerWait> events;
  while (!stopping) {
    int n = sys.EpollWait(epollFd, events.data(), kEventsPerWait, queued.empty() && turnEnd.empty() ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      current = outer;
      TaskSet::Current() = outerTasks;
      fail("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t data = events[i].data.u64;
      if (data == kTimerTag) {
        fireTimers();
      } else if (data == kWakeTag) {
        runPosted();
      } else {
        dispatch(data, events[i].events);
      }
    }
    if (lazyPending.load(std::memory_order_acquire)) runLazy();
    runQueued();
    runTurnEnd();
  }
  runQueued();
  runTurnEnd();
  stopping = false;
  {
    MutexLock lock(postMu);
    stopRequested = false;
  }
  current = outer;
  TaskSet::Current() = outerTasks;
}

void Loop::AtTurnEnd(std::function<void()> fn) { turnEnd.push_back(std::move(fn)); }

void Loop::runTurnEnd() {
  if (turnEnd.empty()) return;
  endingTurn.swap(turnEnd);
  for (auto& fn : endingTurn) {
    newTurn();
    fn();
  }
  endingTurn.clear();
}

void Loop::fireTimers() {
  std::uint64_t expirations;
  [[maybe_unused]] ssize_t n = sys.Read(timerFd, &expirations, sizeof expirations);
  armed = Timer::Clock::time_point::max();
  auto now = Now();
  while (!heap.empty() && heap.front()->due <= now) {
    Timer* t = heap.front();
    heapErase(t);
    // The callback may destroy its timer: it runs from a moved-out copy.
    std::function<void()> fn = std::move(t->fire);
    newTurn();
    fn();
  }
  armTimerFd();
}

void Loop::armTimerFd() {
  // A test's clock moves by ClockMoved, never by the system's.
  if (sys.ManualClock() || heap.empty() || heap.front()->due == armed) return;
  // Only an earlier due than the one armed needs a system call; a later one is re-armed when
  // the earlier firing finds nothing due.
  if (heap.front()->due > armed) return;
  armed = heap.front()->due;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(armed.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  sys.TimerSet(timerFd, TFD_TIMER_ABSTIME, &when);
}

void Loop::heapPush(Timer* t) {
  t->index = heap.size();
  heap.push_back(t);
  heapUp(t->index);
}

void Loop::heapErase(Timer* t) {
  std::size_t i = t->index;
  Timer* last = heap.back();
  heap.pop_back();
  t->index = Timer::kUnarmed;
  if (last == t) return;
  heap[i] = last;
  last->index = i;
  heapUp(i);
  heapDown(last->index);
}

void Loop::heapUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (heap[parent]->due <= heap[i]->due) break;
    std::swap(heap[parent], heap[i]);
    heap[parent]->index = parent;
    heap[i]->index = i;
    i = parent;
  }
}

void Loop::heapDown(std::size_t i) {
  for (;;) {
    std::size_t least = i, l = 2 * i + 1, r = l + 1;
    if (l < heap.size() && heap[l]->due < heap[least]->due) least = l;
    if (r < heap.size() && heap[r]->due < heap[least]->due) least = r;
    if (least == i) return;
    std::swap(heap[least], heap[i]);
    heap[least]->index = least;
    heap[i]->index = i;
    i = least;
  }
}

}  // namespace platform::net
