#pragma once

#include <string_view>

namespace platform::wire {

// The number of leading bytes of a body that DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 1445;

// Guesses the media type of a body from its first bytes by the WHATWG MIME Sniffing rules for a
// resource of unknown type (scriptable types included): HTML, XML, PDF, PostScript, text with a
// byte order mark, images, audio and video, archives, then plain text when no binary byte shows,
// else "application/octet-stream". Text types carry a charset, "utf-8" unless a byte order mark
// says otherwise. Only the first kSniffLength bytes count. Pure; the result is static text.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::wire
