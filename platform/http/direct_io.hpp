#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/request.hpp"

namespace platform::http {

// Socket operations that first try the system call at once, from the calling coroutine, and go
// through the I/O loop only when the socket is not ready. An operation the loop completes is
// posted back to the coroutine and costs a turn of the loop (an extra epoll_wait) and a
// suspension; most writes of an answer and most reads after a readiness wait need neither.
// They work on any socket, whatever its non-blocking mode, and may run beside pending
// asynchronous operations of the other direction.

// Writes every byte of a, then of b, and returns the error that stopped it, if any.
boost::asio::awaitable<ErrorCode> WriteAll(boost::asio::ip::tcp::socket& socket, std::string_view a,
                                           std::string_view b = {});

// Reads what the socket holds now into buf, without waiting: the count read, 0 with
// boost::asio::error::eof at the end of the stream, 0 with would_block when nothing is there.
std::size_t ReadNow(boost::asio::ip::tcp::socket& socket, std::span<char> buf, ErrorCode& ec);

}  // namespace platform::http
