#pragma once

#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/client/client.hpp"
#include "platform/http/client/client_conn.hpp"
#include "platform/net/pool.hpp"

namespace platform::http {

// The idle connections of a Client, shared by every thread, and what each connection's own loop
// keeps for them: the idle timer and the idle watch. The list, and when each connection went
// idle, are the net::IdlePool's, under its one lock; the timer and the watch are the
// connection's, on its loop's thread. A connection taken from the pool leaves its watch at
// once, and one taken onto another loop is a new UpstreamConn there, so a late watch or timer
// finds its connection no longer idle.
//
// A connection that comes back joins the pool whatever the room, and a take that finds none of
// its own loop waits for the end of the loop's turn: then what came back in the turn serves the
// takes still waiting, those left take one of another loop or dial, and the loop cuts its own
// idle connections back to the limits, counting its own and those the other loops kept at the
// end of their turns. So the connections kept at the end of a turn never exceed the limits
// (but for those kept for takes that wait on other loops right then, which those loops move
// over); more are idle only while a turn that brought them back still runs.
class ClientPool : public std::enable_shared_from_this<ClientPool> {
 public:
  explicit ClientPool(const ClientSettings& settings);

  // A connection to key on loop, not yet connected.
  std::shared_ptr<UpstreamConn> NewConn(net::Loop& loop, std::string_view key);
  class TakeOp;
  // An idle connection to key for the calling thread's loop, or null, for co_await: one of that
  // loop at once; else, at the end of the loop's turn, one that came back in the turn, or one of
  // another loop moved over. The pool must outlive the wait.
  TakeOp Take(std::string_view key);
  // Makes conn idle, or closes it when it cannot carry another exchange; the room is made at the
  // end of the turn. Called on conn's loop by the exchange that holds it.
  void Put(std::shared_ptr<UpstreamConn> conn);
  // Closes every idle connection. Their loops must exist and not run on another thread.
  void CloseAll();
  std::size_t Count() const { return idle.Count(); }

  const ClientSettings settings;

 private:
  // What the pool keeps for one loop; only that loop's thread reads or writes it once claimed.
  struct LoopShare {
    std::atomic<net::Loop*> loop{nullptr};
    std::vector<TakeOp*> waiting;            // in the order they came
    std::atomic<std::size_t> waitingNow{0};  // waiting.size(), for the other loops to see
    // Set while the loop holds this share's turn-end work: keep holds the pool alive until it
    // runs, so that the work itself fits the loop's list without an allocation.
    bool turnEndArmed = false;
    std::shared_ptr<ClientPool> keep;
  };
  // Loops beyond this many take or dial at once, without waiting for their turn's end.
  static constexpr std::size_t kLoopShares = 64;

  LoopShare* shareOf(net::Loop& loop);
  void armTurnEnd(LoopShare& share);
  void turnEnded(LoopShare& share);
  std::size_t waitingElsewhere(const net::Loop& loop) const;
  std::shared_ptr<UpstreamConn> takeOwn(std::string_view key, net::Loop& loop);
  std::shared_ptr<UpstreamConn> takeAny(std::string_view key, net::Loop& loop);
  static void armIdleTimer(UpstreamConn& conn, net::Timer::TimePoint due);
  static void idleTimerFired(UpstreamConn& conn);
  static void watchFired(void* owner, std::error_code err);
  std::shared_ptr<UpstreamConn> adopt(std::shared_ptr<UpstreamConn> away, net::Loop& loop);

  net::IdlePool<UpstreamConn> idle;
  std::array<LoopShare, kLoopShares> shares;
};

// The wait of a Take. It leaves its loop's list of waiting takes when destroyed before its turn
// ends.
class ClientPool::TakeOp {
 public:
  TakeOp(ClientPool& pool, std::string_view key) : pool(pool), key(key) {}
  TakeOp(const TakeOp&) = delete;
  TakeOp& operator=(const TakeOp&) = delete;
  ~TakeOp();

  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  std::shared_ptr<UpstreamConn> await_resume() { return std::move(conn); }

 private:
  friend class ClientPool;
  ClientPool& pool;
  const std::string_view key;
  net::Loop* loop = nullptr;
  LoopShare* share = nullptr;
  std::coroutine_handle<> handle;
  std::shared_ptr<UpstreamConn> conn;
  bool waiting = false;
};

}  // namespace platform::http
