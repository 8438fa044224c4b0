#pragma once

#include <system_error>

namespace platform::net {

// Errors of the net layer that the operating system has no number for. Failures of system calls
// come back as std::error_code values of std::system_category.
enum class NetError {
  kEof = 1,   // the peer closed its sending side: no more bytes will come
  kCanceled,  // the operation was cancelled, or its socket closed, while it waited
  kTimedOut,  // a time limit ran out
};

const std::error_category& NetCategory() noexcept;

inline std::error_code MakeErrorCode(NetError e) noexcept { return {static_cast<int>(e), NetCategory()}; }

inline std::error_code SystemError(int err) noexcept { return {err, std::system_category()}; }

// The operation would have had to wait (EAGAIN).
inline bool WouldBlock(const std::error_code& ec) noexcept {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

// The result of one read or write: the count moved and the error that stopped it.
struct IoResult {
  std::size_t n = 0;
  std::error_code err;
};

}  // namespace platform::net

template <>
struct std::is_error_code_enum<platform::net::NetError> : std::true_type {};

namespace platform::net {
inline std::error_code make_error_code(NetError e) noexcept { return MakeErrorCode(e); }
}  // namespace platform::net
