#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "platform/memory/block_cache.hpp"

namespace platform::net {

// A lazily started coroutine that hands its result, or its exception, to the coroutine that
// awaits it. Awaiting runs it at once, inside the awaiting call: a task that ends without
// suspending lets the awaiter go on without a suspension, so a loop of such awaits keeps a flat
// stack in every build. One that suspends resumes its awaiter by symmetric transfer when it
// ends, so chains of tasks do not pass through the loop. A Task is awaited at most once and owns
// its frame: destroying a Task that was never awaited frees the frame unstarted.
template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

struct PromiseBase {
  static void* operator new(std::size_t n) { return memory::BlockCache::Allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { memory::BlockCache::Release(p, n); }

  std::coroutine_handle<> continuation = std::noop_coroutine();
  // Set while the awaiter runs the task inline: a task that ends before its first suspension
  // marks it and returns to the awaiter's call instead of resuming the awaiter within itself.
  // Without that a loop of awaits that all complete at once nests one call per await wherever
  // the compiler makes no tail call of the transfer (builds without optimisation, sanitizers).
  bool* endedInline = nullptr;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.endedInline) {
        *p.endedInline = true;
        return std::noop_coroutine();
      }
      return p.continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

}  // namespace detail

namespace detail {

// What every Task shares: the owned frame, and awaiting as a start of the task inline.
template <typename Promise>
class TaskBase {
 public:
  TaskBase(TaskBase&& o) noexcept : h(std::exchange(o.h, {})) {}
  TaskBase& operator=(TaskBase&& o) noexcept {
    if (this != &o) {
      if (h) h.destroy();
      h = std::exchange(o.h, {});
    }
    return *this;
  }
  ~TaskBase() {
    if (h) h.destroy();
  }

  // A task made ready, with no frame, needs no start.
  bool await_ready() const noexcept { return !h; }
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    auto& p = h.promise();
    p.continuation = awaiter;
    bool ended = false;
    p.endedInline = &ended;
    h.resume();
    if (ended) return false;
    // Suspended inside: it resumes the awaiter itself when it ends.
    p.endedInline = nullptr;
    return true;
  }

 protected:
  TaskBase() = default;
  explicit TaskBase(std::coroutine_handle<Promise> h) : h(h) {}
  void rethrow() const {
    if (h.promise().error) std::rethrow_exception(h.promise().error);
  }
  std::coroutine_handle<Promise> h;
};

template <typename T>
struct ValuePromise;
struct VoidPromise;

}  // namespace detail

template <typename T>
class [[nodiscard]] Task : public detail::TaskBase<detail::ValuePromise<T>> {
 public:
  using promise_type = detail::ValuePromise<T>;

  // A task that has ended already with value, without a frame: the way of a function whose
  // common case needs no wait to skip the cost of a coroutine there.
  static Task Ready(T value) {
    Task t;
    t.readyValue.emplace(std::move(value));
    return t;
  }

  T await_resume() {
    if (!this->h) return std::move(*readyValue);
    this->rethrow();
    return std::move(*this->h.promise().value);
  }

 private:
  friend promise_type;
  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : detail::TaskBase<promise_type>(h) {}
  std::optional<T> readyValue;
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskBase<detail::VoidPromise> {
 public:
  using promise_type = detail::VoidPromise;

  // A task that has ended already, without a frame.
  static Task Ready() { return Task(); }

  void await_resume() {
    if (h) rethrow();
  }

 private:
  friend promise_type;
  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : detail::TaskBase<promise_type>(h) {}
};

namespace detail {

template <typename T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() { return Task<T>(std::coroutine_handle<ValuePromise>::from_promise(*this)); }
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object() { return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this)); }
  void return_void() noexcept {}
};

}  // namespace detail

class TaskSet;

namespace detail {

// A spawned task's place in the set of its loop.
struct RootLink {
  RootLink* prev = nullptr;
  RootLink* next = nullptr;
  std::coroutine_handle<> frame;
  TaskSet* owner = nullptr;
};

}  // namespace detail

// The spawned tasks of one loop that have not ended. Destroying the set, or DestroyAll, destroys
// each one's frames where they wait: their locals are destroyed (sockets closed, timers
// cancelled, what they own freed), and their done callbacks are not called. The loop's own thread
// only.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { DestroyAll(); }

  void DestroyAll() {
    while (head) {
      detail::RootLink* link = head;
      unlink(link);
      link->frame.destroy();
    }
  }
  std::size_t Size() const { return size; }

  // The set that Spawn adds to on this thread: that of the loop running here, if any.
  static TaskSet*& Current() {
    thread_local TaskSet* current = nullptr;
    return current;
  }

  void link(detail::RootLink* l) {
    l->owner = this;
    l->next = head;
    if (head) head->prev = l;
    head = l;
    ++size;
  }
  void unlink(detail::RootLink* l) {
    if (l->prev) l->prev->next = l->next;
    if (l->next) l->next->prev = l->prev;
    if (head == l) head = l->next;
    l->prev = l->next = nullptr;
    l->owner = nullptr;
    --size;
  }

 private:
  detail::RootLink* head = nullptr;
  std::size_t size = 0;
};

namespace detail {

// The root of a spawned task: runs at once and frees itself at its end; while it runs, the set
// of the loop it started on holds it.
struct Root {
  struct promise_type {
    template <typename... Args>
    explicit promise_type(TaskSet* owner, Args&...) {
      link.frame = std::coroutine_handle<promise_type>::from_promise(*this);
      if (owner) owner->link(&link);
    }
    ~promise_type() {
      if (link.owner) link.owner->unlink(&link);
    }
    Root get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
    RootLink link;
  };
};

inline Root runRoot(TaskSet*, Task<void> task, std::function<void(std::exception_ptr)> done) {
  std::exception_ptr error;
  try {
    co_await task;
  } catch (...) {
    error = std::current_exception();
  }
  if (done) done(error);
}

}  // namespace detail

// Starts task now, on the calling thread, and lets it run to its end on its own. done, when set,
// is called once at the end with the exception that escaped the task, or null; an exception is
// never dropped unseen unless done is empty and the caller chose that. A task spawned while a
// loop runs on this thread belongs to that loop: if the loop is destroyed first, the task is
// destroyed where it waits, without done. One spawned outside a loop belongs to nobody.
inline void Spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  detail::runRoot(TaskSet::Current(), std::move(task), std::move(done));
}

}  // namespace platform::net
