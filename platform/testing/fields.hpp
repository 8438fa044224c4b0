#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/header.hpp"

namespace platform::testing {

using OwnedFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a header map as owned copies, in order: a map's own views end with its next change.
inline OwnedFields Owned(const http::Header& h) {
  OwnedFields out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name, f.value);
  return out;
}

}  // namespace platform::testing
