#include "lumora/lumora.hpp"
#include "orvantserver/orvantserver.hpp"

int main() {
  lumora::Global();
  orvantserver::OrvantServer server;
  (void)server.ListenAndServe();
  return 0;
}
