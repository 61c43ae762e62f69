// Inputs the end-to-end tests hand to zkt and read back from what it wrote:
// compressed copies of a text and ZIP archives of named members, and what a
// plain grep -n finds in texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/compression/packed_test_support.h"

namespace tarnik::e2e {

using core::testing::Members;
using core::testing::Packed;
using core::testing::Unpacked;
using core::testing::Zip;
using core::testing::ZipMembers;

// What a grep -n of each (name, text) finds, named as zkt names the hits of
// many files; with `names` false, as it numbers the hits of one.
inline std::string GrepReference(const std::vector<std::pair<std::string, std::string>>& texts,
                                 const std::string& needle, bool names = true) {
  std::string out;
  for (const auto& [name, text] : texts) {
    size_t start = 0;
    int line = 1;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string content = text.substr(start, end - start);
      if (content.find(needle) != std::string::npos) {
        out += (names ? name + ":" : "") + std::to_string(line) + "\t" + content + "\n";
      }
      start = end + 1;
      ++line;
    }
  }
  return out;
}

}  // namespace tarnik::e2e
