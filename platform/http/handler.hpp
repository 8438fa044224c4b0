#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

// Serves one request. An empty Handler is "absent". A handler may be called from many
// connections at once.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace platform::http
