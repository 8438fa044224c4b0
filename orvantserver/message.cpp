#include "orvantserver/message.hpp"

#include <simdjson.h>

namespace orvantserver {
namespace {

constexpr std::string_view kJSONPrefix = "json: ";
constexpr std::string_view kOPKey = "op";
constexpr std::string_view kDataKey = "data";
// Parsers keep buffers sized to the largest document they saw: above this size a parser of its
// own serves one message and is freed with it.
constexpr std::size_t kSharedParserLimit = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view kindName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "an array";
    case T::OBJECT: return "an object";
    case T::STRING: return "a string";
    case T::BOOL: return "a boolean";
    case T::NULL_VALUE: return "null";
    default: return "a number";
  }
}

platform::Error jsonError(simdjson::error_code code) {
  return platform::Error(std::string(kJSONPrefix) + simdjson::error_message(code));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of a value as it stands in the document.
simdjson::error_code rawText(simdjson::ondemand::value& v, std::string_view& out) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (auto err = v.get_array().get(a)) return err;
    return a.raw_json().get(out);
  }
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (auto err = v.get_object().get(o)) return err;
    return o.raw_json().get(out);
  }
  // A scalar token runs up to the next token, spaces included.
  out = v.raw_json_token();
  while (!out.empty() && isSpace(out.back())) out.remove_suffix(1);
  return simdjson::SUCCESS;
}

// The raw text of every "data" key, in order; the last one is the field's value.
platform::Error rawData(simdjson::ondemand::parser& parser, const simdjson::padded_string& json, std::string& out) {
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(json).get(doc)) return jsonError(err);
  simdjson::ondemand::object object;
  if (auto err = doc.get_object().get(object)) return jsonError(err);
  for (auto field : object) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return jsonError(err);
    if (!equalFold(key, kDataKey)) continue;
    simdjson::ondemand::value value = field.value();
    std::string_view raw;
    if (auto err = rawText(value, raw)) return jsonError(err);
    out.assign(raw);
  }
  return {};
}

platform::Error decode(simdjson::dom::parser& dom, simdjson::ondemand::parser& ondemand, std::string_view payload,
                       OrvantMessage& msg) {
  simdjson::padded_string json(payload);
  // The DOM parser validates the whole value (structure, numbers, UTF-8) before any field is
  // filled.
  simdjson::dom::element root;
  if (auto err = dom.parse(json).get(root)) return jsonError(err);
  if (root.is_null()) return {};
  if (!root.is_object()) {
    return platform::Error(std::string(kJSONPrefix) + "cannot decode " + std::string(kindName(root.type())) +
                           " into a message object");
  }
  platform::Error first;
  bool hasData = false;
  for (simdjson::dom::key_value_pair field : simdjson::dom::object(root)) {
    if (equalFold(field.key, kDataKey)) {
      hasData = true;
    } else if (equalFold(field.key, kOPKey)) {
      std::string_view op;
      if (field.value.get(op) == simdjson::SUCCESS) {
        msg.OP.assign(op);
      } else if (!first) {
        first = platform::Error(std::string(kJSONPrefix) + "\"op\" must be a string, not " +
                                std::string(kindName(field.value.type())));
      }
    }
  }
  // The DOM keeps no source text, so a second, on-demand pass finds the raw text of "data".
  if (hasData) {
    if (platform::Error err = rawData(ondemand, json, msg.Data)) return err;
  }
  return first;
}

}  // namespace

platform::Error DecodeOrvantMessage(std::string_view payload, OrvantMessage& msg) {
  if (payload.size() <= kSharedParserLimit) {
    thread_local simdjson::dom::parser dom;
    thread_local simdjson::ondemand::parser ondemand;
    return decode(dom, ondemand, payload, msg);
  }
  simdjson::dom::parser dom;
  simdjson::ondemand::parser ondemand;
  return decode(dom, ondemand, payload, msg);
}

}  // namespace orvantserver
