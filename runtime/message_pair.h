// A user-facing text in Japanese and English; one run shows one language.
#pragma once

#include <string>

namespace tarnik {

struct MessagePair {
  std::string ja;
  std::string en;

  const std::string& For(bool japanese) const { return japanese ? ja : en; }
  bool operator==(const MessagePair&) const = default;
};

}  // namespace tarnik
