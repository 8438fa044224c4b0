#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// An error value that carries its own text, returned next to results. The empty Error means
// success. `code` is set where the error comes from the operating system or a library, so that
// callers can tell kinds apart without matching text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code code = {}) : text(std::move(text)), code(code) {}

  explicit operator bool() const { return !text.empty(); }
  const std::string& Text() const { return text; }
  const std::error_code& Code() const { return code; }

 private:
  std::string text;
  std::error_code code;
};

inline bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

}  // namespace platform
