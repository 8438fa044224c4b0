#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// An error as it travels to the edge where a record is written: its code, which tells kinds
// apart, and its text, the one the record shows. Made from a code alone, the text is the code's
// message; an error whose text has a part that only its maker knows (an address, a limit, the
// operation that failed) carries that text beside its code. Callers compare codes, never texts.
// The empty Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::error_code code) : text(code.message()), code(code) {}
  explicit Error(std::string text, std::error_code code = {}) : text(std::move(text)), code(code) {}

  explicit operator bool() const { return !text.empty(); }
  const std::string& Text() const { return text; }
  const std::error_code& Code() const { return code; }

 private:
  std::string text;
  std::error_code code;
};

}  // namespace platform
