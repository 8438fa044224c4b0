#include "orvantserver/orvantserver.hpp"

int main() {
  orvantserver::OrvantServer server;
  (void)server.ListenAndServe();
  return 0;
}
