#include "platform/http/header.hpp"

#include <algorithm>

namespace platform::http {
namespace {

constexpr std::size_t kTypicalFields = 12;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!IsTokenChar(c)) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Most header blocks hold a handful of fields: one allocation instead of four growth steps.
  if (fields.capacity() == 0) fields.reserve(kTypicalFields);
  fields.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields.end()) {
    Add(name, value);
    return;
  }
  it->value.assign(value);
  fields.erase(std::remove_if(it + 1, fields.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
               fields.end());
}

void Header::Del(std::string_view name) {
  fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
               fields.end());
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

}  // namespace platform::http
