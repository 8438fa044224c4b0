#pragma once

#include <memory>

namespace platform::http {

// What the writers around a handler's response writer do once the handler has returned (an
// access record, say), held back for a request that lives on after its handler.
class Finisher {
 public:
  virtual ~Finisher() = default;
  // Does the held-back work; called at most once. Destroying a Finisher that has not run drops
  // its work.
  virtual void Finish() = 0;
};

// Offered by response writers (found with dynamic_cast, like Flusher) that let a handler which
// has taken over its connection return while the connection lives on, so that nothing of the
// handler's call chain stays allocated while the connection waits.
class Detacher {
 public:
  virtual ~Detacher() = default;
  // Asked after a successful Hijack. True: the handler may return before the connection is done;
  // `finish` is then the work of the writers for after the handler (null when there is none),
  // which whoever serves the connection on runs once, when it is done. The writer and the request
  // must not be used once the handler has returned. False: a writer around the handler cannot
  // let it go, and the handler keeps running until it is done with the connection.
  virtual bool Detach(std::unique_ptr<Finisher>& finish) = 0;
};

}  // namespace platform::http
