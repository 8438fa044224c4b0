#include "orvantserver/orvantserver.hpp"

#include <memory>
#include <string>

#include "orvantserver/sessionmanager.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

namespace orvantserver {
namespace {

constexpr int kFirstPort = 4000;
constexpr int kLastPort = 65535;
constexpr std::string_view kListenError = "Listen error:";
constexpr std::string_view kListening = "Listening at:";

namespace http = platform::http;

boost::asio::awaitable<void> notFound(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(404);
  co_return;
}

}  // namespace

platform::Error OrvantServer::ListenAndServe() {
  // Lives until the process exits: requests in flight refer to it from every thread.
  auto* sessions = new OrvantSessionManager();
  auto* mux = new http::ServeMux();
  mux->Handle("/conn", [sessions](http::ResponseWriter& w, http::Request& r) { return sessions->ServeHTTP(w, r); });
  mux->Handle("/", notFound);
  http::Handler root = [mux](http::ResponseWriter& w, http::Request& r) { return mux->ServeHTTP(w, r); };

  int port = kFirstPort;
  for (;;) {
    if (port > kLastPort) platform::log::Fatal("Listen error: no free port from 4000 to 65535");
    std::string addr = ":" + std::to_string(port);
    http::Listener listener;
    if (platform::Error err = http::Listen(addr, listener)) {
      platform::log::Println(kListenError, err);
      ++port;
      continue;
    }
    platform::log::Println(kListening, addr);
    if (platform::Error err = http::Serve(listener, root)) platform::log::Fatal(err.Text());
  }
}

}  // namespace orvantserver
