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

// The category of one layer's error codes: its name, and Message for the text of each value,
// which gives one also for a value that names no code. One object for each pair, made at its
// first use and kept for the life of the process.
template <const char* Name, std::string (*Message)(int)>
class ErrorCategory final : public std::error_category {
 public:
  static const std::error_category& Get() noexcept {
    static const ErrorCategory category;
    return category;
  }
  const char* name() const noexcept override { return Name; }
  std::string message(int ev) const override { return Message(ev); }
};

}  // namespace platform
