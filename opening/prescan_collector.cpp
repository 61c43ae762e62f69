#include "opening/prescan_collector.h"

#include "runtime/scope_guard.h"
#include "runtime/system_info.h"

namespace tarnik::qor {

PrescanCollector::PrescanCollector(int32_t limit, const core::TextEncoding& encoding)
    : encoding_(encoding), budget_(CapToMappingLimit(kTextBudget)), limit_(limit) {}

void PrescanCollector::Hit(const core::LineHit& hit) {
  if (limit_ > 0 && offsets_.size() >= static_cast<size_t>(limit_)) {
    limit_reached_ = true;
    return;
  }
  // A collection that failed (out of memory, most likely) must not keep
  // holding what it gathered while the error travels up.
  ScopeGuard release([this]() noexcept { Release(); });
  offsets_.push_back(hit.Offset);
  lines_.push_back(hit.Line);
  if (keep_texts_) {
    if (budget_.TryTake(static_cast<int64_t>(hit.Text.size()) + kTextOverhead)) {
      texts_.push_back(encoding_.Decode(hit.Text));
    } else {
      keep_texts_ = false;
      std::vector<std::string>().swap(texts_);
    }
  }
  release.Dismiss();
}

Prescan PrescanCollector::ToPrescan(bool truncated, double seconds) {
  // The lists are given back whichever way this ends.
  ScopeGuard release([this]() noexcept { Release(); });
  Prescan result;
  result.Hits = std::move(offsets_);
  result.Lines = std::move(lines_);
  if (keep_texts_) result.Texts = std::move(texts_);
  result.Truncated = truncated || limit_reached_;
  result.Seconds = seconds;
  return result;
}

void PrescanCollector::Release() {
  std::vector<int64_t>().swap(offsets_);
  std::vector<int64_t>().swap(lines_);
  std::vector<std::string>().swap(texts_);
}

}  // namespace tarnik::qor
