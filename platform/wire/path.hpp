#pragma once

#include <string>
#include <string_view>

namespace platform::wire {

// The canonical form of a request path: "/" for the empty path, a leading "/" added when
// missing, runs of slashes made one, "." segments dropped, each ".." dropped together with the
// segment before it (never above the root), and a trailing slash kept except that the root stays
// "/". Pure.
std::string CleanPath(std::string_view path);
// Whether CleanPath(path) == path, without making it: path is rooted and holds no empty, "." or
// ".." segment (a last slash aside).
bool IsCleanPath(std::string_view path);

}  // namespace platform::wire
