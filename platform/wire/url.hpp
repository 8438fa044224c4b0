#pragma once

#include <string>

namespace platform::wire {

// The target of a request. For the origin form ("/a%20b?x=1") scheme and host stay empty; for
// the absolute form they hold the URL's scheme and authority.
struct URL {
  std::string scheme;
  std::string host;
  std::string path;      // decoded: percent-escapes resolved
  std::string rawPath;   // the path exactly as the client escaped it
  std::string rawQuery;  // without the "?"

  // Empties every part; cheaper than assigning a URL{}, which moves five texts.
  void Clear() {
    scheme.clear();
    host.clear();
    path.clear();
    rawPath.clear();
    rawQuery.clear();
  }
};

}  // namespace platform::wire
