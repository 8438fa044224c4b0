// The route table: patterns of paths and hosts mapped to handlers, with path cleaning and redirects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler/handler.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/escape.hpp"

namespace platform::http {

// The route table. A pattern without a trailing slash matches that decoded path exactly; a
// pattern with one matches every path below it ("/" matches every path), and the longest such
// pattern wins after the exact ones. The Host header plays no part. Before routing, the table
// answers by itself: the target "*" (200 for OPTIONS, else 400), paths that are not clean (301 to
// the cleaned path, query kept; CONNECT paths are taken as they are), and a subtree root named
// without its trailing slash (301 to the root with the slash, e.g. a CONNECT to host and port,
// whose path is empty, goes to "/"). Filled at start-up, read-only afterwards: ServeHTTP may run
// on many threads at once, Handle may not.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);

  net::Task<void> ServeHTTP(ResponseWriter& w, Request& r);

  // The handler for the request and, when the table answers by itself, the redirect target;
  // for tests and for ServeHTTP. Null when nothing matches.
  struct Match {
    const Handler* handler = nullptr;
    std::string redirect;  // non-empty: answer 301 with this Location
  };
  Match Find(const Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Handler* lookup(std::string_view path) const;

  std::vector<Entry> entries;  // longest pattern first
};

// Escapes "&", "<", ">", '"' and "'" for HTML text.
std::string EscapeHTML(std::string_view s);

}  // namespace platform::http
