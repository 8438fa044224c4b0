#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/client/client_conn.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

class ClientPool;

// Opens a connection to hostPort, a numeric IPv4 or IPv6 address with its port, on the calling
// thread's loop, and sends head on it as far as the socket takes it at once; sent is the count
// of head's bytes written. On success out holds the connection. A process out of descriptors
// is waited on briefly before the dial fails; ctx, when set, cancels it.
net::Task<Error> Dial(ClientPool& pool, std::string_view hostPort, Context* ctx, std::string_view head,
                      std::shared_ptr<UpstreamConn>& out, std::size_t& sent);

}  // namespace platform::http
