// The names of the wire layer that code outside the server's own files still spells as http's:
// the outbound client, the WebSocket handshake, the request logger and the route set-up. Each
// goes once its users spell wire:: (the server's files do).
#pragma once

#include "platform/wire/escape.hpp"
#include "platform/wire/head.hpp"
#include "platform/wire/header.hpp"
#include "platform/wire/inflate.hpp"
#include "platform/wire/response_reader.hpp"
#include "platform/wire/status.hpp"
#include "platform/wire/url.hpp"

namespace platform::http {

using wire::EqualFold;
using wire::GzipInflater;
using wire::Header;
using wire::IsTokenChar;
using wire::ParseURL;
using wire::ResponseReader;
using wire::StatusText;
using wire::URL;

}  // namespace platform::http
