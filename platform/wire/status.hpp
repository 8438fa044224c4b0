#pragma once

#include <string_view>

namespace platform::wire {

// The reason phrase of an HTTP status code, or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace platform::wire
