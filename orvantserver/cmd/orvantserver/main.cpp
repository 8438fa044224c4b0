#include <signal.h>

#include "lumora/lumora.hpp"
#include "orvantserver/orvantserver.hpp"

int main() {
  // A peer or a reader of standard error that goes away is an error of the write, not a signal
  // that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  lumora::Global();
  orvantserver::OrvantServer server;
  (void)server.ListenAndServe();
  return 0;
}
