#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace orvantserver {

// One client message of the session endpoint, decoded from a JSON object.
struct OrvantMessage {
  std::string OP;    // "op": the operation asked for
  std::string Data;  // "data": any JSON value, its text kept as it stood
};

// Decodes payload into msg. The whole payload must first be one well-formed JSON value (UTF-8
// included), else nothing is filled. A top-level null fills nothing; any other value that is not
// an object is an error. Keys match "op" and "data" without regard to letter case; other keys
// are ignored, and of repeated keys the last one wins. An "op" value that is not a string is an
// error and leaves the field as it was, while the remaining keys are still decoded. The first
// error is returned. Pure: no I/O, no logging.
platform::Error DecodeOrvantMessage(std::string_view payload, OrvantMessage& msg);

}  // namespace orvantserver
