#include "orvantserver/orvantserver.hpp"

#include <memory>
#include <string>

#include "lumora/lumora.hpp"
#include "orvantserver/sessionmanager.hpp"
#include "platform/http/handler/mux.hpp"
#include "platform/http/handler/reverse_proxy.hpp"
#include "platform/http/server/server.hpp"
#include "platform/log/log.hpp"
#include "platform/wire/path.hpp"
#include "platform/wire/url.hpp"
#include "vesk/handler_log.hpp"

namespace orvantserver {
namespace {

constexpr int kFirstPort = 4000;
constexpr int kLastPort = 65535;
constexpr std::string_view kListenError = "Listen error:";
constexpr std::string_view kListening = "Listening at:";
constexpr std::string_view kRequestLogPrefix = "req";
constexpr std::string_view kFrontEnd = "http://127.0.0.1:8081";

namespace http = platform::http;

// The route table of the program, fixed at start-up: "/conn" exactly, and "/" for every other
// path, each route a type of its own. A request that the table answers by itself (the target
// "*", a path to clean, the empty path of a CONNECT) goes to the general table, which holds the
// same two routes and makes those answers.
template <typename Conn, typename Rest>
class Routes {
 public:
  Routes(Conn conn, Rest rest) : conn(std::move(conn)), rest(std::move(rest)) {
    table.Handle("/conn", [this](http::ResponseWriter& w, http::Request& r) { return this->conn(w, r); });
    table.Handle("/", [this](http::ResponseWriter& w, http::Request& r) { return this->rest(w, r); });
  }
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  platform::net::Task<void> operator()(http::ResponseWriter& w, http::Request& r) const {
    std::string_view path = r.url.path;
    if (path.starts_with('/') && std::string_view(r.requestURI) != "*" &&
        (r.MethodIs("CONNECT") || platform::wire::IsCleanPath(path))) {
      return path == "/conn" ? conn(w, r) : rest(w, r);
    }
    return table.ServeHTTP(w, r);
  }

 private:
  Conn conn;
  Rest rest;
  mutable http::ServeMux table;
};

}  // namespace

platform::Error OrvantServer::ListenAndServe() {
  // Everything made here lives until the process exits: requests in flight on every thread
  // refer to it.
  auto* sessions = new OrvantSessionManager();
  auto requestLog = lumora::New(std::string(kRequestLogPrefix), {});
  platform::wire::URL target;
  if (platform::Error err = platform::wire::ParseURL(kFrontEnd, target)) return err;
  auto* proxy = new http::ReverseProxy(target);
  // Both routes pass the request logger: vesk::Logged is the chain's one function, composed by
  // type instead of through type-erased layers.
  auto conn = vesk::Logged(requestLog,
                           [sessions](http::ResponseWriter& w, http::Request& r) { return sessions->ServeHTTP(w, r); });
  auto rest =
      vesk::Logged(requestLog, [proxy](http::ResponseWriter& w, http::Request& r) { return proxy->ServeHTTP(w, r); });
  auto* routes = new Routes(std::move(conn), std::move(rest));
  http::Handler root = [routes](http::ResponseWriter& w, http::Request& r) { return (*routes)(w, r); };

  int port = kFirstPort;
  for (;;) {
    if (port > kLastPort) platform::log::Fatal("Listen error: no free port from 4000 to 65535");
    std::string addr = std::string(":").append(std::to_string(port));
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
