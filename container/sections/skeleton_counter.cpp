/*
 * Tallies lines by shape key and by the head of that key, then turns the tallies into a
 * dictionary. Keys come from KeyOf and go in through AddCounted; counters of several workers are
 * joined by Merge or Absorb, and BuildDictionary runs last, as it sets the values both coverage
 * methods read. New keys are paid for from a budget that counters can share, and held_ records
 * what is to be given back. Once that budget refuses a key, the overflow sticks and no dictionary
 * comes out.
 */
#include "container/sections/skeleton_counter.h"

#include <algorithm>
#include <vector>

#include "container/format/line_skeleton.h"

namespace tarnik::qor::skeleton {
namespace {

constexpr size_t kKeysWithHeads = 57'342;
// Together with the full keys above this makes 57,342 + 8,192 = 65,534 entries, the most a
// dictionary takes.
constexpr size_t kMaxHeads = 8'192;

struct Ranked {
  int64_t count;
  std::string_view key;
};

// Higher count first; equal counts by ordinal order of the keys.
bool ByCount(const Ranked& a, const Ranked& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.key < b.key;
}

// Sorts the first `k` entries into ByCount order (the rest stay unordered).
void SortTop(std::vector<Ranked>& entries, size_t k) {
  if (k < entries.size()) std::nth_element(entries.begin(), entries.begin() + k, entries.end(), ByCount);
  std::sort(entries.begin(), entries.begin() + std::min(k, entries.size()), ByCount);
}

}  // namespace

SkeletonCounter::SkeletonCounter(std::shared_ptr<Budget> budget)
    : budget_(budget ? std::move(budget) : std::make_shared<Budget>()) {}

// The snapshot accounts for its keys on a private budget: with 3,000,000 keys copied, 5,000,000
// are left to take.
SkeletonCounter::SkeletonCounter(const SkeletonCounter& other)
    : budget_(std::make_shared<Budget>(std::max<int64_t>(0, kMaxDistinct - static_cast<int64_t>(other.counts_.size())))),
      held_(static_cast<int64_t>(other.counts_.size())),
      counts_(other.counts_),
      heads_(other.heads_),
      total_(other.total_),
      overflow_(other.overflow_),
      covered_(other.covered_),
      covered_with_heads_(other.covered_with_heads_) {}

SkeletonCounter::~SkeletonCounter() {
  if (held_ > 0) budget_->Give(held_);
}

int32_t SkeletonCounter::KeyOf(std::string_view line, char* key_chars) {
  bool truncated = false;
  int32_t n = LineSkeleton::Compute(line, key_chars, truncated);
  // The LF keeps a cut-off shape apart from a complete one with the same class bytes; it needs one
  // more character of the buffer.
  if (truncated) key_chars[n++] = '\n';
  return n;
}

bool SkeletonCounter::Insert(std::string_view key, int64_t n) {
  if (auto it = counts_.find(key); it != counts_.end()) {
    it->second += n;
    return true;
  }
  // Only a new key costs budget, so known shapes can still be counted when nothing is left, until
  // a new key is refused.
  if (!budget_->TryTake()) {
    overflow_ = true;
    return false;
  }
  ++held_;
  counts_.emplace(std::string(key), n);
  return true;
}

void SkeletonCounter::AddHead(std::string_view key, int64_t n) {
  char head[SkeletonDictionary::kHeadLength];
  auto [has, len] = SkeletonDictionary::HeadOf(key, head);
  if (!has) return;
  std::string_view h(head, len);
  if (auto it = heads_.find(h); it != heads_.end()) it->second += n;
  else heads_.emplace(std::string(h), n);
}

void SkeletonCounter::AddCounted(std::string_view key, int64_t n) {
  // Added before the overflow check, so the total goes on counting lines after keys are no longer
  // taken.
  total_ += n;
  if (overflow_) return;
  if (!Insert(key, n)) return;
  AddHead(key, n);
}

void SkeletonCounter::Merge(const SkeletonCounter& other) {
  total_ += other.total_;
  overflow_ = overflow_ || other.overflow_;
  if (overflow_) return;
  for (const auto& [key, count] : other.counts_)
    if (!Insert(key, count)) return;
  for (const auto& [head, count] : other.heads_) heads_[head] += count;
}

void SkeletonCounter::Absorb(SkeletonCounter&& other) {
  if (other.budget_ != budget_) {
    Merge(other);
    return;
  }
  total_ += other.total_;
  overflow_ = overflow_ || other.overflow_;
  if (!overflow_) {
    while (!other.counts_.empty()) {
      auto node = other.counts_.extract(other.counts_.begin());
      // The key's unit of budget moves with the node: the other counter gives it up here, and it
      // either becomes this counter's or, for a key both held, returns to the budget.
      --other.held_;
      if (auto it = counts_.find(node.key()); it != counts_.end()) {
        it->second += node.mapped();
        budget_->Give(1);
      } else {
        ++held_;
        counts_.insert(std::move(node));
      }
    }
    for (const auto& [head, count] : other.heads_) heads_[head] += count;
  }
  other.counts_.clear();
  other.heads_.clear();
}

std::optional<SkeletonDictionary> SkeletonCounter::BuildDictionary(int32_t max_keys, double min_coverage) {
  if (overflow_ || total_ == 0) return std::nullopt;
  std::vector<Ranked> entries;
  entries.reserve(counts_.size());
  for (const auto& [key, count] : counts_) entries.push_back({count, key});
  const size_t n = entries.size();
  const size_t k = std::min(static_cast<size_t>(std::max(max_keys, 0)), n);
  const bool all_fit = n <= static_cast<size_t>(SkeletonDictionary::kMaxKeys);
  SortTop(entries, all_fit ? n : std::max(k, kKeysWithHeads));

  int64_t covered = 0;
  for (size_t i = 0; i < k; ++i) covered += entries[i].count;
  covered_ = covered;
  // With 200 lines and a minimum of 0.8 the best k keys must cover 160; at 150 there is no
  // dictionary, but Coverage still reports 0.75.
  if (min_coverage * static_cast<double>(total_) > static_cast<double>(covered)) return std::nullopt;

  std::vector<std::string> keys;
  if (all_fit) {
    covered_with_heads_ = covered;
    keys.reserve(n);
    for (const auto& e : entries) keys.emplace_back(e.key);
    return SkeletonDictionary(std::move(keys));
  }

  // Lines of rarer long shapes can still be caught by their first 16 classes:
  // give the leftover ids to the heads that catch the most such lines.
  KeyMap<int64_t> remaining = heads_;
  int64_t with_heads = 0;
  keys.reserve(kKeysWithHeads + kMaxHeads);
  char head[SkeletonDictionary::kHeadLength];
  for (size_t i = 0; i < kKeysWithHeads; ++i) {
    keys.emplace_back(entries[i].key);
    with_heads += entries[i].count;
    auto [has, len] = SkeletonDictionary::HeadOf(entries[i].key, head);
    if (has) {
      // Lines already caught by a full key must not count for its head: a head seen 85 times whose
      // keys of 50 and 30 lines are kept is worth 5.
      if (auto it = remaining.find(std::string_view(head, len)); it != remaining.end()) it->second -= entries[i].count;
    }
  }
  std::vector<Ranked> heads;
  for (const auto& [h, count] : remaining)
    if (count > 0) heads.push_back({count, h});
  SortTop(heads, kMaxHeads);
  for (size_t i = 0; i < std::min(heads.size(), kMaxHeads); ++i) {
    keys.emplace_back(heads[i].key);
    with_heads += heads[i].count;
  }
  covered_with_heads_ = with_heads;
  return SkeletonDictionary(std::move(keys));
}

// Before BuildDictionary has measured anything covered_ is -1, which reads as 0 here.
double SkeletonCounter::Coverage() const {
  return total_ != 0 && covered_ >= 0 ? static_cast<double>(covered_) / static_cast<double>(total_) : 0.0;
}

double SkeletonCounter::CoverageWithHeads() const {
  return total_ != 0 && covered_with_heads_ >= 0 ? static_cast<double>(covered_with_heads_) / static_cast<double>(total_)
                                                 : 0.0;
}

}  // namespace tarnik::qor::skeleton
