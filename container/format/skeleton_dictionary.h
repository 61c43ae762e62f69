// The line shapes chosen for one container: shape key to 16-bit id. Id FFFF
// never names a key; it stands for lines without an id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnik::qor::skeleton {

class SkeletonPattern;
enum class SkeletonVerdict : uint8_t;

class SkeletonDictionary {
 public:
  static constexpr int32_t kMaxKeys = 65'534;
  static constexpr uint16_t kNoId = 0xFFFF;
  // Characters of a head: the first 16 of a long key and an LF.
  static constexpr int32_t kHeadLength = 17;

  // More than kMaxKeys keys raise ArgumentError("too many skeletons", "keys").
  explicit SkeletonDictionary(std::vector<std::string> keys);
  // Moving keeps the key storage in place, so the lookup's views stay valid.
  SkeletonDictionary(SkeletonDictionary&&) noexcept = default;
  SkeletonDictionary& operator=(SkeletonDictionary&&) noexcept = default;
  SkeletonDictionary(const SkeletonDictionary&) = delete;
  SkeletonDictionary& operator=(const SkeletonDictionary&) = delete;

  // A key whose length without a final LF is at least 17 has a head: its
  // first 16 characters and an LF. Returns whether it has one and its length.
  static std::pair<bool, int32_t> HeadOf(std::string_view key, char* head_chars);

  // The key's id; else, for a long key, its head's id; else (kNoId, false).
  std::pair<uint16_t, bool> IdOfLine(std::string_view key) const;

  // Verdicts of every id for one pattern: 65,536 entries, Undecided beyond
  // the keys.
  std::vector<SkeletonVerdict> Judge(const SkeletonPattern& pattern) const;

  const std::vector<std::string>& Keys() const { return keys_; }
  int32_t Count() const { return static_cast<int32_t>(keys_.size()); }

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string_view, uint16_t> ids_;
};

}  // namespace tarnik::qor::skeleton
