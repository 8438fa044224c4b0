// Content sniffing fed any body. Properties: only the first kSniffLength bytes count; the
// answer is never empty; a text answer carries a charset.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/wire/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = platform::wire;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view type = wire::DetectContentType(body);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(wire::DetectContentType(body.substr(0, wire::kSniffLength)) == type);
  std::string longer(body);
  longer.append(2 * wire::kSniffLength, '\x01');
  if (body.size() >= wire::kSniffLength) FUZZ_CHECK(wire::DetectContentType(longer) == type);
  if (type.substr(0, 5) == "text/") FUZZ_CHECK(type.find("charset=") != std::string_view::npos);
  return 0;
}
