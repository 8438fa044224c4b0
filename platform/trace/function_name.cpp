#include "platform/trace/function_name.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "platform/base/mutex.hpp"

namespace platform::trace {
namespace {

// Index of the '(' that opens the parameter list ending at `close`, or npos.
std::size_t matchingOpen(std::string_view s, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Drops a template argument list that ends the name, such as "f<int>".
std::string_view dropTemplateArgs(std::string_view s) {
  if (s.empty() || s.back() != '>' || s.ends_with("operator>") || s.ends_with("operator>>")) return s;
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == '>') ++depth;
    if (s[i] == '<' && --depth == 0) return s.substr(0, i);
  }
  return s;
}

}  // namespace

std::string QualifiedName(std::string_view pretty) {
  // clang spells g++'s "{anonymous}" as "(anonymous namespace)"; the names are g++'s in either
  // build.
  std::string spelled(pretty);
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (auto at = spelled.find(kClangAnonymous); at != std::string::npos; at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string_view s = spelled;
  // Template arguments: g++ writes " [with T = int]", clang " [T = int]".
  if (auto with = s.find(" [with "); with != std::string_view::npos) {
    s = s.substr(0, with);
  } else if (auto args = s.rfind(" [");
             args != std::string_view::npos && s.ends_with(']') && s.find(" = ", args) != std::string_view::npos) {
    s = s.substr(0, args);
  }
  // A lambda is named after the function it stands in (clang: "::(anonymous class)::operator()").
  for (std::string_view marker : {"::<lambda", "::(anonymous class)"}) {
    if (auto lambda = s.find(marker); lambda != std::string_view::npos) s = s.substr(0, lambda);
  }
  // Trailing qualifiers after the parameter list.
  for (;;) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    bool trimmed = false;
    for (std::string_view q : {"const", "volatile", "noexcept", "&&", "&"}) {
      if (s.ends_with(q) && s.size() > q.size() &&
          (q[0] == '&' || s[s.size() - q.size() - 1] == ' ' || s[s.size() - q.size() - 1] == ')')) {
        s.remove_suffix(q.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  if (!s.empty() && s.back() == ')') {
    std::size_t open = matchingOpen(s, s.size() - 1);
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  s = dropTemplateArgs(s);
  // The return type stands before the name, separated by a blank outside any brackets.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0 && !std::string_view(s.data(), i).ends_with("operator")) {
      start = i + 1;
      break;
    }
  }
  s = s.substr(start);
  while (!s.empty() && (s.front() == '*' || s.front() == '&')) s.remove_prefix(1);
  // g++ names the bodies of a coroutine "f.actor" and "f.destroy".
  for (std::string_view suffix : {".actor", ".destroy", ".cleanup"}) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view LastingQualifiedName(const char* pretty) {
  // function_name() points to static storage, so the pointer is the key.
  struct CacheEntry {
    const char* key = nullptr;
    std::string_view name;
  };
  thread_local std::array<CacheEntry, 16> cache;
  CacheEntry& entry = cache[(reinterpret_cast<std::uintptr_t>(pretty) >> 3) % cache.size()];
  if (entry.key == pretty) return entry.name;
  // Never freed, so that the caches may refer to them, even while the process exits.
  struct Names {
    Mutex mu;
    std::unordered_map<const char*, std::string> byKey GUARDED_BY(mu);
  };
  static auto* names = new Names;  // NOLINT: left to the end of the process
  MutexLock lock(names->mu);
  auto [at, added] = names->byKey.try_emplace(pretty);
  if (added) at->second = QualifiedName(pretty);
  entry = {pretty, at->second};
  return entry.name;
}

}  // namespace platform::trace
