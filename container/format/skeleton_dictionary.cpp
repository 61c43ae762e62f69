/*
 * Maps shape keys to ids and judges a pattern against the whole list of keys. An id is simply the
 * key's position in the list given at construction, and the lookup's views point into those same
 * strings. IdOfLine tries the full key before its head, while Judge fills a table indexed by the
 * same ids, so one lookup in each settles a line. A final LF on a key marks a shape that was cut.
 */
#include "container/format/skeleton_dictionary.h"

#include <cstring>

#include "container/format/skeleton_pattern.h"
#include "runtime/errors.h"

namespace tarnik::qor::skeleton {

SkeletonDictionary::SkeletonDictionary(std::vector<std::string> keys) : keys_(std::move(keys)) {
  if (keys_.size() > static_cast<size_t>(kMaxKeys)) throw ArgumentError("too many skeletons", "keys");
  ids_.reserve(keys_.size());
  // emplace keeps the first of two equal keys, so a lookup returns the lower id.
  for (size_t i = 0; i < keys_.size(); ++i) ids_.emplace(std::string_view(keys_[i]), static_cast<uint16_t>(i));
}

std::pair<bool, int32_t> SkeletonDictionary::HeadOf(std::string_view key, char* head_chars) {
  size_t n = key.size();
  if (n > 0 && key[n - 1] == '\n') --n;
  // A head is itself 16 characters and an LF, so it has no head of its own.
  if (n < 17) return {false, 0};
  std::memcpy(head_chars, key.data(), 16);
  head_chars[16] = '\n';
  return {true, kHeadLength};
}

std::pair<uint16_t, bool> SkeletonDictionary::IdOfLine(std::string_view key) const {
  if (auto it = ids_.find(key); it != ids_.end()) return {it->second, true};
  char head[kHeadLength];
  auto [has, len] = HeadOf(key, head);
  if (has) {
    if (auto it = ids_.find(std::string_view(head, len)); it != ids_.end()) return {it->second, true};
  }
  return {kNoId, false};
}

std::vector<SkeletonVerdict> SkeletonDictionary::Judge(const SkeletonPattern& pattern) const {
  std::vector<SkeletonVerdict> verdicts(65'536, SkeletonVerdict::Undecided);
  for (size_t i = 0; i < keys_.size(); ++i) {
    std::string_view key = keys_[i];
    bool truncated = !key.empty() && key.back() == '\n';
    if (truncated) key.remove_suffix(1);
    verdicts[i] = pattern.Decide(key, truncated);
  }
  return verdicts;
}

}  // namespace tarnik::qor::skeleton
