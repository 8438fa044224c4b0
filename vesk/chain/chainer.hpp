#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/http/handler/handler.hpp"

namespace vesk::chain {

// A middleware function: given the inner handler, returns the handler that wraps it. Applied
// once per Build, not once per request.
using Func = std::function<platform::http::Handler(platform::http::Handler)>;

// An ordered list of middleware functions that wraps request handlers. New, Add and Build run at
// start-up and must not overlap on one chain; the handlers Build returns do not refer to it.
class Chain {
 public:
  // Appends each argument in order. Accepted: a Func, or a plain function pointer of the shape
  // Handler(Handler). Anything else, an empty std::any and a Func or pointer holding no function
  // included, is a programming error: the process ends at once with exit status 2 after
  // "Unsupported now: " and the argument's type name on standard error. The arguments before
  // it have been appended by then.
  template <typename... Args>
  void Add(Args&&... args) {
    (AddAny(std::any(std::forward<Args>(args))), ...);
  }

  // One argument of Add, its kind known only at run time.
  void AddAny(const std::any& arg);

  // handler wrapped by every function, the first added outermost: X, Y, Z give X(Y(Z(handler))).
  // Every function is applied anew on each call; an empty chain returns handler itself.
  platform::http::Handler Build(platform::http::Handler handler) const;

 private:
  std::vector<Func> chain;
};

// A new chain with the arguments added in order, as by Chain::Add.
template <typename... Args>
std::shared_ptr<Chain> New(Args&&... chainFunc) {
  auto c = std::make_shared<Chain>();
  c->Add(std::forward<Args>(chainFunc)...);
  return c;
}

}  // namespace vesk::chain
