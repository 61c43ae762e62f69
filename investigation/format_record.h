// One record of a -format stage: the capture groups of one match of the
// feeding search on one line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnik::qor::investigation {

struct FormatRecord {
  // Zero-based line within the whole input.
  int64_t Line = 0;
  // By dialect group number; 0 is the whole match. A group that took no part
  // in the match holds the empty string.
  std::vector<std::string> Groups;

  bool operator==(const FormatRecord&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::qor::investigation
