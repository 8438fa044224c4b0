#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/wire/header.hpp"

namespace platform::testing {

// A header field that owns its bytes: a header map's own fields are views that its next change
// ends.
struct OwnedField {
  std::string name, value;
  bool operator==(const OwnedField&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const OwnedField& f) { return os << f.name << ": " << f.value; }

using OwnedFields = std::vector<OwnedField>;

// The fields of a header map as owned copies, in order.
inline OwnedFields Owned(const wire::Header& h) {
  OwnedFields out;
  for (const auto& f : h.Fields()) out.push_back({std::string(f.name), std::string(f.value)});
  return out;
}

}  // namespace platform::testing
