#include "orvantserver/orvantserver.hpp"

#include <memory>
#include <string>

#include "lumora/lumora.hpp"
#include "orvantserver/sessionmanager.hpp"
#include "platform/http/handler/mux.hpp"
#include "platform/http/handler/reverse_proxy.hpp"
#include "platform/http/server/server.hpp"
#include "platform/log/log.hpp"
#include "platform/wire/url.hpp"
#include "vesk/chain/chainer.hpp"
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

}  // namespace

platform::Error OrvantServer::ListenAndServe() {
  // Everything made here lives until the process exits: requests in flight on every thread
  // refer to it.
  auto* sessions = new OrvantSessionManager();
  auto requestLog = lumora::New(std::string(kRequestLogPrefix), {});
  auto chain = vesk::chain::New(vesk::ChainLogger(requestLog));
  auto* mux = new http::ServeMux();
  mux->Handle("/conn", chain->Build([sessions](http::ResponseWriter& w, http::Request& r) {
    return sessions->ServeHTTP(w, r);
  }));
  platform::wire::URL target;
  if (platform::Error err = platform::wire::ParseURL(kFrontEnd, target)) return err;
  auto* proxy = new http::ReverseProxy(target);
  mux->Handle("/", chain->Build([proxy](http::ResponseWriter& w, http::Request& r) { return proxy->ServeHTTP(w, r); }));
  http::Handler root = [mux](http::ResponseWriter& w, http::Request& r) { return mux->ServeHTTP(w, r); };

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
