// The per-answer limits of the agent tools: how many lines or items, and how
// many bytes of returned text, one answer may carry.
#pragma once

#include <cstdint>
#include <string>

namespace tarnik::qor::mcp {

struct ZktLimits {
  static constexpr int32_t kDefaultMaxLines = 10000;
  static constexpr int32_t kDefaultMaxBytes = 65536;

  int32_t MaxLines = kDefaultMaxLines;
  int32_t MaxBytes = kDefaultMaxBytes;

  bool operator==(const ZktLimits&) const = default;
  std::string ToString() const {
    return "ZktLimits { MaxLines = " + std::to_string(MaxLines) + ", MaxBytes = " + std::to_string(MaxBytes) + " }";
  }
};

}  // namespace tarnik::qor::mcp
