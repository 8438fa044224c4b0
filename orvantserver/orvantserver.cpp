#include "orvantserver/orvantserver.hpp"

namespace orvantserver {

platform::Error OrvantServer::ListenAndServe() { return platform::Error("not yet serving"); }

}  // namespace orvantserver
