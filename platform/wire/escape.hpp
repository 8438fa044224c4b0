#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/wire/url.hpp"

namespace platform::wire {

// Parses an absolute URL of the form scheme "://" host [":" port] [path] ["?" query] into out:
// scheme, host (with its port), path (decoded), rawPath (as written) and rawQuery. A fragment is
// dropped. Fails on a missing scheme or host and on a malformed percent-escape in the path.
Error ParseURL(std::string_view raw, URL& out);

// Resolves the percent-escapes of an escaped path into out. Returns false, with out incomplete,
// when an escape is malformed ("%" not followed by two hexadecimal digits).
bool UnescapePath(std::string_view raw, std::string& out);

// Whether raw is a valid escaping of path: it decodes to path and leaves no byte bare that may
// not stand bare in a path (space, control bytes, bytes above 127, and "\"#<>?\\^`{|}").
bool ValidPathEscaping(std::string_view raw, std::string_view path);

// Joins two paths with exactly one slash at the seam.
std::string JoinPaths(std::string_view a, std::string_view b);

// Escapes a decoded path for a request line or a Location header: letters, digits and
// "-_.~$&+,/:;=@" stay bare, every other byte becomes "%" and two upper-case hexadecimal digits.
void AppendEscapedPath(std::string& out, std::string_view path);
std::string EscapePath(std::string_view path);

// Joins two queries: the two concatenated when either is empty, else a "&" b.
std::string JoinQueries(std::string_view a, std::string_view b);

// Appends the request target that goes upstream when a request for url is forwarded to target:
// the joined path ("/" when empty) in the client's own escaping when that is a valid escaping
// of it, else escaped anew (letters, digits and "-_.~$&+,/:;=@" stay bare, every other byte
// becomes "%" and two upper-case hexadecimal digits); then "?" and the joined query when there
// is one.
void AppendForwardTarget(std::string& out, const URL& target, const URL& url);

}  // namespace platform::wire
