#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace platform::net {

// A lazily started coroutine that hands its result, or its exception, to the coroutine that
// awaits it. Awaiting starts it; its end resumes the awaiter by symmetric transfer, so chains
// of tasks do not pass through the loop. Where the compiler makes the transfer a tail call (g++
// and clang when optimising, not under the sanitizers) the stack does not grow either; a loop
// that awaits many tasks completing at once should await leaf operations instead. A Task is awaited at most once
// and owns its frame: destroying a Task that was never awaited frees the frame unstarted.
template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    template <typename U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h) h.destroy();
      h = std::exchange(o.h, {});
    }
    return *this;
  }
  ~Task() {
    if (h) h.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h.promise().continuation = awaiter;
    return h;
  }
  T await_resume() {
    if (h.promise().error) std::rethrow_exception(h.promise().error);
    return std::move(*h.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h(h) {}
  std::coroutine_handle<promise_type> h;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    void return_void() noexcept {}
  };

  Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h) h.destroy();
      h = std::exchange(o.h, {});
    }
    return *this;
  }
  ~Task() {
    if (h) h.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h.promise().continuation = awaiter;
    return h;
  }
  void await_resume() {
    if (h.promise().error) std::rethrow_exception(h.promise().error);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h(h) {}
  std::coroutine_handle<promise_type> h;
};

namespace detail {

// The root of a spawned task: runs at once and frees itself at its end.
struct Root {
  struct promise_type {
    Root get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

inline Root runRoot(Task<void> task, std::function<void(std::exception_ptr)> done) {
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
// never dropped unseen unless done is empty and the caller chose that.
inline void Spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  detail::runRoot(std::move(task), std::move(done));
}

}  // namespace platform::net
