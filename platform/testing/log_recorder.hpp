#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::testing {

// A log writer that keeps every text it is given with its call site, for tests that read the
// records back.
class LogRecorder final : public log::Writer {
 public:
  struct Record {
    std::string text;
    std::string function;
    std::string file;
    int line = 0;
  };

  log::WriteResult Write(std::string_view text, const log::CallSite& site) override {
    records.push_back({std::string(text), std::string(site.function), std::string(site.file), site.line});
    return {text.size(), {}};
  }

  // The texts alone, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.text);
    return out;
  }

  std::vector<Record> records;
};

}  // namespace platform::testing
