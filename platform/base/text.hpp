#pragma once

#include <string>
#include <string_view>

namespace platform {

// Bytes that must not reach a log record as they are: they could end the record or drive the
// terminal that shows it.
inline bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Appends s with every control byte written as \n, \r, \t, or \x and two lower-case hexadecimal
// digits; all other bytes stay as they are.
inline void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsControlByte(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      const char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, sizeof e);
    }
  }
}

}  // namespace platform
