// The cancellation signal of one request.
#include <algorithm>

#include "platform/http/handler/request.hpp"

namespace platform::http {

std::size_t Context::OnCancel(std::function<void()> fn) {
  std::size_t id = nextId++;
  if (done) {
    fn();
    return id;
  }
  if (!first.second && more.empty()) {
    first = {id, std::move(fn)};
  } else {
    more.emplace_back(id, std::move(fn));
  }
  return id;
}

void Context::Remove(std::size_t id) {
  if (first.second && first.first == id) {
    first.second = nullptr;
    return;
  }
  more.erase(std::remove_if(more.begin(), more.end(), [id](const auto& c) { return c.first == id; }), more.end());
}

void Context::Cancel(ErrorCode why) {
  if (done) return;
  done = true;
  err = why;
  // The callbacks are taken out before any runs: one may remove another (which still runs, as
  // the signal has fired for it already) or add one (which runs at once), and one may end the
  // owner of this signal, after which nothing here is touched.
  Callback one = std::move(first);
  first.second = nullptr;
  std::vector<Callback> rest = std::move(more);
  more.clear();
  if (one.second) one.second();
  for (auto& [id, fn] : rest) fn();
}

void Context::Reset() {
  done = false;
  err = {};
  first.second = nullptr;
  more.clear();
}

}  // namespace platform::http
