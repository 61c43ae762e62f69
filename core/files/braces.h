// Brace alternatives in file specifications: {a,b}.log names a.log and b.log.
// Also finds commas and blanks outside braces, so that a specification can be
// cut into items without splitting a group, and refuses an item that would
// expand into more than 1,000 names before producing any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"
#include "runtime/message_pair.h"

namespace tarnik::core {

// One item expands into more combinations than the limit allows.
class BraceLimitException : public ArgumentError {
 public:
  BraceLimitException(std::string item, int64_t count);
  const std::string& Item() const { return item_; }
  int64_t Count() const { return count_; }
  // The refusal in both languages; the English one is what().
  MessagePair Message() const;

 private:
  std::string item_;
  int64_t count_;
};

class Braces {
 public:
  static constexpr int64_t kLimit = 1000;

  // A "{" and its matching "}" that encloses a comma at its own level.
  struct Group {
    size_t Open;
    size_t Close;
    bool operator==(const Group&) const = default;
  };

  static bool Balanced(std::string_view text);
  static bool HasTopLevel(std::string_view text, char ch);
  static std::vector<std::string> SplitTopLevel(std::string_view text, const std::function<bool(char)>& isSeparator);
  static std::optional<Group> FindGroup(std::string_view text, size_t start);
  static bool HasAlternatives(std::string_view text);
  // Split at commas outside braces; not trimmed, empty items kept.
  static std::vector<std::string_view> Items(std::string_view text);
  // Number of combinations; a partial sum above the limit is returned as
  // soon as it is reached, and products saturate at 2^62 - 1. Groups nested
  // 1,000 deep or more count as 1,001 without being walked further.
  static int64_t Count(std::string_view text);
  static std::vector<std::string> Expand(std::string_view text);
};

}  // namespace tarnik::core
