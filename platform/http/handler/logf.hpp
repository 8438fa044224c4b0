// Logf: the one routine through which the HTTP layer writes its own log messages.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "platform/log/log.hpp"

namespace platform::http {
// The HTTP layer's own messages (accept errors, failing handlers, proxy errors) all pass this
// one routine, so their records carry its name and source position.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  log::Default().Output(text, std::source_location::current());
}

}  // namespace platform::http
