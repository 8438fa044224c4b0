// Serving one accepted connection: its request loop runs as a task on the worker's loop.
#pragma once

#include <sys/socket.h>

#include "platform/http/server/worker.hpp"

namespace platform::http {

// Serves the accepted connection fd (the caller's no longer) on the worker whose loop runs
// this, until the client goes, the connection is taken over, or StopConns.
void StartConn(Worker& worker, int fd, const sockaddr_storage& peer);

// Ends every connection the worker still serves, once its loop has stopped for good: whatever
// each waits for on its socket fails, and the running request's signal fires.
void StopConns(Worker& worker);

}  // namespace platform::http
