#include "platform/wire/path.hpp"

namespace platform::wire {

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    std::string_view next = path.substr(i + 1, 3);
    if (next.empty()) return true;
    if (next.front() == '/' || next == "." || next == ".." || next.starts_with("./") || next.starts_with("../")) {
      return false;
    }
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment of out, keeping the root.
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  // out ends with "/" here; keep it only when the path itself ended with one.
  if (out.size() > 1 && path.back() != '/') out.pop_back();
  return out;
}

}  // namespace platform::wire
