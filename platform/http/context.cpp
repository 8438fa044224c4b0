// The cancellation signal of one request.
#include <algorithm>

#include "platform/http/request.hpp"

namespace platform::http {

std::size_t Context::OnCancel(std::function<void()> fn) {
  std::size_t id = nextId++;
  if (done) {
    fn();
    return id;
  }
  callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::Remove(std::size_t id) {
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(), [id](const auto& c) { return c.first == id; }),
                  callbacks.end());
}

void Context::Cancel(ErrorCode why) {
  if (done) return;
  done = true;
  err = why;
  // A callback may remove another or add one (which runs at once): neither touches this list.
  running.swap(callbacks);
  for (auto& [id, fn] : running) fn();
  running.clear();
}

void Context::Reset() {
  done = false;
  err = {};
  callbacks.clear();
}

}  // namespace platform::http
