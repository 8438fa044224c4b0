#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wire/header.hpp"
#include "platform/wire/url.hpp"

namespace platform::wire {

// What the request line and the header block of a request say, as the request reader fills it.
struct RequestHead {
  std::string method;
  URL url;
  std::string requestURI;  // the target of the request line, unchanged
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;                   // without "Host"
  std::string host;                // from the Host header, or from an absolute target
  std::int64_t contentLength = 0;  // -1 when unknown (chunked)
  bool close = false;              // the connection ends after this request

  // Compared by length first, which a std::string against a literal is not: most tests miss.
  bool MethodIs(std::string_view m) const { return std::string_view(method) == m; }
};

}  // namespace platform::wire
