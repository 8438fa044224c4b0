// Handler: the function that serves one request.
#pragma once

#include <functional>

#include "platform/http/handler/request.hpp"
#include "platform/http/handler/response.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// Serves one request. An empty Handler is "absent". A handler may be called from many
// connections at once.
using Handler = std::function<net::Task<void>(ResponseWriter&, Request&)>;

}  // namespace platform::http
