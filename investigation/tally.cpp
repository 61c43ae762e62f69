/*
 * Turns lines of text into a ranked count of the distinct values a pattern finds in them.
 * KeysOfLine extracts the values of a line, a StretchCounts sums them over a stretch of lines, and
 * a PartitionedCounter joins the stretches under the cap before Ranked sorts and cuts the list.
 * Batches and stretches must reach the counter in line order, and each stretch must be grouped
 * first, because the cap admits values by first appearance. Shards fill a StretchCounts one line
 * at a time and meet in Merge, while Count goes through the plain serial Counter. The remaining
 * functions compile the pattern, name the value column and write the CSV.
 */
#include "investigation/tally.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/search/regex_dialect.h"
#include "investigation/match_steps.h"
#include "investigation/line_map.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::investigation {

namespace {

core::Regex CompileKey(const std::string& pattern, std::chrono::milliseconds timeout) {
  core::RegexOptions options;
  options.Compiled = true;
  options.Timeout = timeout;
  return core::Regex(core::RegexDialect::Normalize(pattern), options);
}

// Together with std::equal_to<> this lets the maps be searched by string_view, so looking up a
// known value builds no temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The result of a count: values most frequent first, equal counts by value.
TallyResult Ranked(std::vector<std::pair<std::string, int64_t>> values, int64_t scanned_lines, int32_t top,
                   int64_t total, int64_t dropped, bool truncated) {
  // The values are distinct, so breaking ties by value gives a total order. The result is
  // therefore the same whatever order the hash maps delivered the values in.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  TallyResult result;
  // The cast relies on a top of at least 1, which the callers check; a negative one would turn
  // into a huge size.
  const size_t listed = std::min(values.size(), static_cast<size_t>(top));
  result.Top.reserve(listed);
  // With x 3, y 3, z 1 and a top of 1, x is listed and OtherCount becomes 3 + 1 = 4.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i < listed)
      result.Top.push_back({std::move(values[i].first), values[i].second});
    else
      result.OtherCount += values[i].second;
  }
  result.TotalMatches = total;
  result.ScannedLines = scanned_lines;
  result.UniqueValues = static_cast<int32_t>(values.size());
  result.Truncated = truncated;
  result.DroppedMatches = dropped;
  return result;
}

// Admits values in the order they first appear until the cap is reached;
// a value refused once stays refused, since the map never shrinks.
class Counter {
 public:
  Counter(int32_t max_distinct, FirstPositions* first) : max_distinct_(max_distinct), first_(first) {}

  // `count` occurrences of a value whose first one is at `position`.
  void Add(std::string_view value, int64_t count, int32_t position) {
    // Known values are looked up before the cap is tested, so they go on counting after the cap is
    // reached.
    auto it = counts_.find(value);
    if (it != counts_.end()) {
      it->second += count;
    } else if (static_cast<int64_t>(counts_.size()) >= max_distinct_) {
      dropped_ += count;
      truncated_ = true;
      return;
    } else {
      // The position is stored only on admission, so later occurrences cannot move it and refused
      // values get none.
      if (first_ != nullptr) first_->emplace(value, position);
      counts_.emplace(value, count);
    }
    // Reached only for admitted values; refused occurrences go to dropped_ alone, so the two sums
    // never overlap.
    total_ += count;
  }

  TallyResult Finish(int64_t scanned_lines, int32_t top) {
    std::vector<std::pair<std::string, int64_t>> values(counts_.begin(), counts_.end());
    counts_.clear();
    return Ranked(std::move(values), scanned_lines, top, total_, dropped_, truncated_);
  }

 private:
  StringMap<int64_t> counts_;
  int32_t max_distinct_;
  FirstPositions* first_;
  int64_t total_ = 0;
  int64_t dropped_ = 0;
  bool truncated_ = false;
};

// The distinct values of one line, in order, as views into the text or the
// pattern's words; valid until the next line.
void KeysOfLine(const TallyPattern& compiled, core::Regex& regex, std::string_view text,
                std::vector<std::string_view>& keys, std::string& scratch) {
  keys.clear();
  auto add = [&keys](std::string_view value) {
    // A linear search costs the square of the number of distinct values in a line, but needs no
    // allocation of its own and keeps the order of appearance.
    for (std::string_view known : keys)
      if (known == value) return;
    keys.push_back(value);
  };
  if (const LiteralWords* literal = compiled.Literal()) {
    size_t from = 0, word = 0, position = 0;
    while (literal->Find(text, from, word, position)) {
      add(literal->Words()[word]);
      // The search resumes behind the word just found, so matches do not overlap: (a|ab) over "ab"
      // takes a and goes on at b.
      from = position + literal->Words()[word].size();
    }
    return;
  }
  // Match positions refer to the well-formed text, so it is made once; the
  // match record keeps its storage from line to line.
  thread_local core::RegexMatch match;
  // The keys below are views into this subject and scratch is handed to the call that makes it, so
  // the caller must leave both text and scratch alone while it uses the keys.
  const std::string_view subject = core::Regex::ValidText(text, scratch);
  const int32_t groups = regex.GroupCount();
  size_t start = 0;
  // A start equal to the size is still tried, so that an empty match at the end counts: b* on an
  // empty line yields the empty value.
  while (start <= subject.size() && regex.Match(subject, start, match)) {
    const core::RegexGroup whole = match.Group(0);
    add(Tally::KeyOf(match, groups));
    // The next start follows from the whole match, not from the key, which may be only a piece of
    // it.
    start = NextMatchStart(subject, whole);
    if (start == std::string_view::npos) break;
  }
}

// Tied to PartOf, whose shift by 58 leaves the top 6 bits and thus 0 to 63. Changing one means
// changing the other, and a part number must also fit the uint8_t in Entry.
constexpr size_t kParts = 64;
// Must be a power of two, because slot indices are taken with size - 1 as a mask; Grow keeps this
// by doubling.
constexpr size_t kFirstSlots = 64;

uint64_t HashOf(std::string_view value) { return Xxh3(value); }

// Uses the high bits because the slot index in StretchCounts comes from the low ones, so the
// values of one part still spread over the slots.
size_t PartOf(uint64_t hash) { return static_cast<size_t>(hash >> 58); }

// The values of one stretch of lines, each with its occurrences and the
// position of its first line, in order of first appearance; grouped by the
// part of the counter they go to.
struct StretchCounts {
  // While lines are being added the live count is in the slot and the one here stays 0 until Group
  // copies it over. The first position is relative to the batch; the counter adds the batch's
  // base.
  struct Entry {
    std::string value;
    int64_t count;
    uint64_t hash;
    int32_t first;
    uint8_t part;
  };
  // Open addressing, at most half full. A slot holds the count and, when
  // short, the value itself, so that counting a known value touches one
  // cache line: a tally of many distinct values misses the cache on nearly
  // every line it counts.
  struct alignas(32) Slot {
    // 8 + 8 + 4 + 1 + 11 bytes fill the 32 of the alignment exactly; one more inline byte would
    // double the slot to 64.
    static constexpr size_t kInline = 11;
    // Cannot be mistaken for an inline length, which is at most 11.
    static constexpr uint8_t kLong = 0xFF;
    uint64_t hash;
    int64_t count;
    uint32_t entry;  // entry number + 1; 0: free
    uint8_t length;  // of the inline value, or kLong
    char text[kInline];

    // The full hash is compared first, so the bytes are read only for a near-certain hit. A value
    // too long for the slot is compared with the string in its entry.
    bool Holds(std::string_view value, uint64_t h, const std::vector<Entry>& entries) const {
      if (hash != h) return false;
      if (length != kLong)
        return length == value.size() && std::memcmp(text, value.data(), value.size()) == 0;
      return entries[entry - 1].value == value;
    }
  };
  std::vector<Entry> entries;
  // Empty before the first Add and again after Group.
  std::vector<Slot> slots;
  // Entry indices by part, each part in order of first appearance.
  std::vector<uint32_t> by_part;
  // After Group, the entries of part p are by_part[bounds[p]] up to, not including,
  // by_part[bounds[p + 1]].
  std::array<uint32_t, kParts + 1> bounds{};

  // Counts one line's occurrence of a value, so the caller passes a value once per line. The
  // position is kept only when the value is new.
  void Add(std::string_view value, int32_t position) {
    // resize zeroes the slots, and an entry number of 0 is what marks a slot as free.
    if (slots.empty()) slots.resize(kFirstSlots);
    const uint64_t hash = HashOf(value);
    const size_t mask = slots.size() - 1;
    // Linear probing with wrap-around. It ends because at least half of the slots are free, so
    // either the value or a free slot turns up.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.entry == 0) {
        entries.push_back({std::string(value), 0, hash, position, static_cast<uint8_t>(PartOf(hash))});
        slot.hash = hash;
        slot.count = 1;
        // Taken after the push, so it is the entry's index + 1 and never 0.
        slot.entry = static_cast<uint32_t>(entries.size());
        if (value.size() <= Slot::kInline) {
          slot.length = static_cast<uint8_t>(value.size());
          std::memcpy(slot.text, value.data(), value.size());
        } else {
          slot.length = Slot::kLong;
        }
        // With 64 slots the 33rd entry makes 66 > 64 and the table goes to 128. Growing
        // invalidates the slot reference, so it has to be the last step.
        if (entries.size() * 2 > slots.size()) Grow();
        return;
      }
      if (slot.Holds(value, hash, entries)) {
        ++slot.count;
        return;
      }
    }
  }

  // Places the slots anew by their stored hashes. The values are known to differ, so none is
  // compared, and entry numbers stay valid because entries does not change.
  void Grow() {
    std::vector<Slot> old(slots.size() * 2);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      size_t i = slot.hash & mask;
      while (slots[i].entry != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
  }

  // Closes the stretch with a stable counting sort of the entries by part. It runs once, after the
  // last Add: bounds is added to rather than reset, and an Add afterwards would find an empty
  // table and enter known values again.
  void Group() {
    for (const Slot& slot : slots)
      if (slot.entry != 0) entries[slot.entry - 1].count = slot.count;
    slots = {};
    // Counting one place further on lets the running sum below turn sizes into starts. Entries in
    // parts 0, 2, 0 give bounds 0, 2, 2, 3 and by_part 0, 2, 1.
    for (const Entry& e : entries) ++bounds[e.part + 1];
    for (size_t p = 0; p < kParts; ++p) bounds[p + 1] += bounds[p];
    by_part.resize(entries.size());
    std::array<uint32_t, kParts> next{};
    std::copy(bounds.begin(), bounds.end() - 1, next.begin());
    // Going through the entries in index order keeps first appearances in order within a part, on
    // which the first positions depend.
    for (uint32_t i = 0; i < entries.size(); ++i) by_part[next[entries[i].part]++] = i;
  }
};

// The counting state of a tally, split into parts by the hash of a value so
// that parts count in parallel. Admissions follow the order in which values
// first appear: while every new value of a batch fits under the cap, or once
// the cap is reached, the order does not change the outcome and the parts
// work in parallel; the batch in which the cap fills is counted in order.
class PartitionedCounter {
 public:
  PartitionedCounter(int32_t max_distinct, bool track_first) : cap_(max_distinct), track_first_(track_first) {}

  // Takes the grouped stretches of one batch in line order. It may move strings out of them, so
  // they are of no use to the caller afterwards.
  void Add(std::span<StretchCounts> stretches, int32_t base) {
    int64_t upper = 0;
    // An upper bound on the new values: one seen in three stretches or already admitted is still
    // counted each time. With a cap of 100 and 60 admitted, 30 entries run in parallel and 50 go
    // in order, even if all of them are known.
    for (const StretchCounts& s : stretches) upper += static_cast<int64_t>(s.entries.size());
    if (distinct_ + upper <= cap_ || distinct_ >= cap_) {
      const bool admit = distinct_ < cap_;
      // Equal values have equal hashes and so fall into one part, which one task handles alone; no
      // lock is needed. Stretches are visited in order, so the first admission in a part carries
      // the earliest position.
      tbb::parallel_for(size_t{0}, kParts, [&](size_t p) {
        Part& part = parts_[p];
        for (StretchCounts& s : stretches)
          for (uint32_t k = s.bounds[p]; k < s.bounds[p + 1]; ++k) {
            StretchCounts::Entry& e = s.entries[s.by_part[k]];
            if (admit)
              part.Admit(e, base, track_first_);
            else
              part.CountOrDrop(e);
          }
      });
      // Summed only after all tasks have finished, because they do not share a running number.
      distinct_ = 0;
      for (const Part& part : parts_) distinct_ += static_cast<int64_t>(part.counts.size());
      return;
    }
    // With a cap of 2 and lines x, y, z, x the entries are x 2, y 1, z 1: x and y are admitted and
    // z is dropped. Adding a value's whole count at once is right because its fate is settled at
    // its first appearance.
    for (StretchCounts& s : stretches)
      for (StretchCounts::Entry& e : s.entries) {
        Part& part = parts_[e.part];
        if (part.counts.contains(e.value)) {
          part.CountOrDrop(e);
        } else if (distinct_ < cap_) {
          part.Admit(e, base, track_first_);
          ++distinct_;
        } else {
          part.CountOrDrop(e);
        }
      }
  }

  // Empties the parts, so it is the last call on a counter.
  TallyResult Finish(int64_t scanned_lines, int32_t top, FirstPositions* first) {
    std::vector<std::pair<std::string, int64_t>> values;
    values.reserve(static_cast<size_t>(distinct_));
    int64_t total = 0, dropped = 0;
    for (Part& part : parts_) {
      total += part.total;
      dropped += part.dropped;
      for (auto& node : part.counts) values.emplace_back(node.first, node.second);
      if (first != nullptr)
        for (auto& node : part.first) first->emplace(node.first, node.second);
      // Releasing each part once it is copied avoids holding every value twice until the end.
      part = Part{};
    }
    // Every refused entry has a count of at least 1, so dropped is positive exactly when a value
    // was refused.
    return Ranked(std::move(values), scanned_lines, top, total, dropped, dropped > 0);
  }

 private:
  // Holds its own sums so that parallel tasks never write to a common one.
  struct Part {
    StringMap<int64_t> counts;
    StringMap<int32_t> first;
    int64_t total = 0;
    int64_t dropped = 0;

    // Also takes values already known, for the parallel path does not sort them out beforehand.
    // The map copies the string first; only then may it be moved into the first positions.
    void Admit(StretchCounts::Entry& e, int32_t base, bool track_first) {
      auto [it, added] = counts.try_emplace(e.value, 0);
      it->second += e.count;
      total += e.count;
      if (added && track_first) first.emplace(std::move(e.value), base + e.first);
    }
    void CountOrDrop(const StretchCounts::Entry& e) {
      auto it = counts.find(e.value);
      if (it == counts.end()) {
        dropped += e.count;
        return;
      }
      it->second += e.count;
      total += e.count;
    }
  };

  std::array<Part, kParts> parts_;
  // The number of values in all parts together, correct between calls of Add.
  int64_t distinct_ = 0;
  int32_t cap_;
  bool track_first_;
};

constexpr size_t kStretchLines = 2'048;

// Counts one batch of texts whose first line is at `base`: stretches of lines
// are gathered in parallel, then counted part by part.
void CountTexts(std::span<const std::string> texts, int32_t base, const TallyPattern& compiled,
                RegexPerThread& regexes, PartitionedCounter& counter, const CancellationToken& cancel) {
  const size_t n = texts.size();
  // Rounds up: 5,000 lines make 3 stretches, the last of 904 lines, and no lines make none.
  std::vector<StretchCounts> stretches((n + kStretchLines - 1) / kStretchLines);
  tbb::parallel_for(size_t{0}, stretches.size(), [&](size_t s) {
    cancel.ThrowIfCancelled();
    // Kept per thread so their storage is reused; the views in keys are consumed before the next
    // line overwrites them.
    thread_local std::vector<std::string_view> keys;
    thread_local std::string scratch;
    core::Regex& regex = regexes.Local();
    StretchCounts& counts = stretches[s];
    const size_t end = std::min(n, (s + 1) * kStretchLines);
    for (size_t i = s * kStretchLines; i < end; ++i) {
      KeysOfLine(compiled, regex, texts[i], keys, scratch);
      // The index counts from the start of the batch; base is added on admission.
      for (std::string_view key : keys) counts.Add(key, static_cast<int32_t>(i));
    }
    counts.Group();
  });
  counter.Add(stretches, base);
}

TallyResult RunTexts(const std::vector<std::string>& texts, const TallyPattern& compiled, int32_t top,
                     int32_t max_distinct, FirstPositions* first, const CancellationToken& cancel) {
  if (top < 1) throw ArgumentOutOfRangeError("top");
  PartitionedCounter counter(max_distinct, first != nullptr);
  RegexPerThread regexes(compiled.Regex());
  const std::span<const std::string> all(texts);
  // Batches go one after another, since the admissions of one decide which values the next may
  // still add.
  for (size_t from = 0; from < texts.size(); from += Tally::kBatchSize) {
    cancel.ThrowIfCancelled();
    const size_t to = std::min(texts.size(), from + static_cast<size_t>(Tally::kBatchSize));
    CountTexts(all.subspan(from, to - from), static_cast<int32_t>(from), compiled, regexes, counter, cancel);
  }
  return counter.Finish(static_cast<int64_t>(texts.size()), top, first);
}

TallyResult RunReader(const BulkLineReader& reader, std::shared_ptr<const std::vector<int64_t>> offsets,
                      const TallyPattern& compiled, int32_t top, int32_t max_distinct, FirstPositions* first,
                      const core::ProgressSink& progress, const CancellationToken& cancel) {
  if (top < 1) throw ArgumentOutOfRangeError("top");
  // Read before the offsets are moved away in the loop below.
  const auto lines = static_cast<int64_t>(offsets->size());
  PartitionedCounter counter(max_distinct, first != nullptr);
  RegexPerThread regexes(compiled.Regex());
  int32_t base = 0;
  for (auto& batch : reader.ReadLines(std::move(offsets), progress, cancel)) {
    CountTexts(batch, base, compiled, regexes, counter, cancel);
    // Advances by the lines delivered, so positions run on across batches.
    base += static_cast<int32_t>(batch.size());
  }
  return counter.Finish(lines, top, first);
}

}  // namespace

// Lives behind a pointer because StretchCounts is local to this source file. The shard has its own
// clone of the expression, so different shards can be filled on different threads.
struct TallyShard::State {
  explicit State(const core::Regex& prototype) : regex(prototype.Clone()) {}
  core::Regex regex;
  StretchCounts counts;
  std::vector<std::string_view> keys;
  std::string scratch;
};

TallyShard::TallyShard(const TallyPattern& compiled)
    : compiled_(&compiled), state_(std::make_unique<State>(compiled.Regex())) {}
// Defined here, where State is complete, as destroying the unique_ptr requires; the moves below
// are here for the same reason.
TallyShard::~TallyShard() = default;
TallyShard::TallyShard(TallyShard&&) noexcept = default;
TallyShard& TallyShard::operator=(TallyShard&&) noexcept = default;

// StretchCounts copies each new value, so the text need only live for the duration of the call.
void TallyShard::AddLine(std::string_view text) {
  State& state = *state_;
  KeysOfLine(*compiled_, state.regex, text, state.keys, state.scratch);
  // Positions only matter to callers that ask where values first appeared.
  for (std::string_view key : state.keys) state.counts.Add(key, 0);
  ++lines_;
}

TallyResult Tally::Merge(std::span<TallyShard> shards, int32_t top, int32_t max_distinct) {
  // Checked before any shard is touched, so a refused call leaves them all as they were.
  if (top < 1) throw ArgumentOutOfRangeError("top");
  PartitionedCounter counter(max_distinct, false);
  int64_t lines = 0;
  // One run at a time keeps the parts counting in parallel while the cap is
  // far; the run in which it fills is admitted in order.
  for (TallyShard& shard : shards) {
    StretchCounts counts = std::move(shard.state_->counts);
    // A fresh object leaves the shard empty in a defined state, ready for further lines.
    shard.state_->counts = StretchCounts{};
    counts.Group();
    counter.Add(std::span<StretchCounts>(&counts, 1), 0);
    lines += shard.lines_;
    shard.lines_ = 0;
  }
  return counter.Finish(lines, top, nullptr);
}

TallyCompileResult Tally::TryCompile(const std::string& pattern, const RunContext& context) {
  TallyCompileResult result;
  if (pattern.empty()) {
    result.Error = {"集計式を入れてください", "Enter a pattern to tally by"};
    return result;
  }
  try {
    core::Regex regex = CompileKey(pattern, context.Search.RegexTimeout);
    std::optional<LiteralWords> literal;
    // When the context turns the fast path off, literal stays empty and KeysOfLine matches with
    // the expression.
    if (context.LiteralTally) literal = LiteralWords::Parse(pattern);
    result.Compiled = std::make_shared<const TallyPattern>(std::move(regex), std::move(literal));
    result.Ok = true;
  } catch (const core::RegexParseError& e) {
    result.Error = {std::string("正規表現が正しくありません: ") + e.Message(),
                    std::string("Invalid regular expression: ") + e.Message()};
  }
  return result;
}

// a(b)? gives "b" on "ab" but "a" on "a", where the group took no part. A group that matched
// nothing but took part gives the empty value. The view points into the match's subject.
std::string_view Tally::KeyOf(const core::RegexMatch& match, int32_t group_count) {
  if (group_count >= 1) {
    const core::RegexGroup g = match.Group(1);
    if (g.Success) return match.Subject().substr(g.Index, g.Length);
  }
  return match.Value(0);
}

LineKeys Tally::DistinctKeys(const TallyPattern& compiled, core::Regex& regex, std::string_view text) {
  std::vector<std::string_view> keys;
  std::string scratch;
  KeysOfLine(compiled, regex, text, keys, scratch);
  if (keys.empty()) return std::nullopt;
  // Copied because the views may refer to the scratch buffer, which ends with this call.
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Serial and without partitions. Every line advances the position, with or without values, so
// positions stay line numbers.
TallyResult Tally::Count(const std::function<bool(std::vector<LineKeys>&)>& next, int64_t scanned_lines, int32_t top,
                         int32_t max_distinct, FirstPositions* first) {
  if (top < 1) throw ArgumentOutOfRangeError("top");
  Counter counter(max_distinct, first);
  int32_t position = 0;
  std::vector<LineKeys> batch;
  while (next(batch)) {
    for (const LineKeys& entry : batch) {
      if (entry)
        for (const std::string& value : *entry) counter.Add(value, 1, position);
      ++position;
    }
  }
  return counter.Finish(scanned_lines, top);
}

TallyResult Tally::Count(std::vector<std::vector<LineKeys>> batches, int64_t scanned_lines, int32_t top,
                         int32_t max_distinct, FirstPositions* first) {
  size_t i = 0;
  return Count(
      [&](std::vector<LineKeys>& batch) {
        if (i >= batches.size()) return false;
        batch = std::move(batches[i++]);
        return true;
      },
      scanned_lines, top, max_distinct, first);
}

TallyResult Tally::Run(const std::vector<std::string>& texts, const TallyPattern& compiled, int32_t top,
                       int32_t max_distinct, const CancellationToken& cancel) {
  return RunTexts(texts, compiled, top, max_distinct, nullptr, cancel);
}

TallyResult Tally::Run(const BulkLineReader& reader, std::shared_ptr<const std::vector<int64_t>> offsets,
                       const TallyPattern& compiled, int32_t top, int32_t max_distinct,
                       const core::ProgressSink& progress, const CancellationToken& cancel) {
  return RunReader(reader, std::move(offsets), compiled, top, max_distinct, nullptr, progress, cancel);
}

std::pair<TallyResult, FirstPositions> Tally::RunWithFirst(const std::vector<std::string>& texts,
                                                           const TallyPattern& compiled, int32_t max_distinct,
                                                           const CancellationToken& cancel) {
  FirstPositions first;
  // With kAll nothing falls under OtherCount, so Top and the first positions name the same values.
  TallyResult result = RunTexts(texts, compiled, kAll, max_distinct, &first, cancel);
  return {std::move(result), std::move(first)};
}

std::pair<TallyResult, FirstPositions> Tally::RunWithFirst(const BulkLineReader& reader,
                                                           std::shared_ptr<const std::vector<int64_t>> offsets,
                                                           const TallyPattern& compiled, int32_t max_distinct,
                                                           const CancellationToken& cancel) {
  FirstPositions first;
  TallyResult result = RunReader(reader, std::move(offsets), compiled, kAll, max_distinct, &first, {}, cancel);
  return {std::move(result), std::move(first)};
}

MessagePair Tally::KeyName(const std::string& pattern) {
  const MessagePair fallback{"値", "value"};
  const auto both = [](std::string_view name) { return MessagePair{std::string(name), std::string(name)}; };
  // The name must start with a letter or underscore, so a lookbehind such as (?<=x) is not taken
  // for a named group.
  core::Regex named(R"(\(\?<([A-Za-z_][A-Za-z0-9_]*)>)");
  core::RegexMatch match;
  if (named.Match(pattern, 0, match)) return both(match.Value(1));
  size_t open = std::string::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Skips the escaped character too, so that \( does not pass for a group.
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] == '(' && (i + 1 >= pattern.size() || pattern[i + 1] != '?')) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return fallback;
  // Finds the last word before the group, allowing other characters between them: "status=" gives
  // status and "a b=" gives b, while "^" holds no word and leads to the fallback.
  core::Regex word(R"(([A-Za-z_][A-Za-z0-9_.:\-]*)[^A-Za-z0-9_]*$)");
  if (word.Match(std::string_view(pattern).substr(0, open), 0, match)) return both(match.Value(1));
  return fallback;
}

std::string Tally::Csv(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    // Doubles each quote inside the quoted field: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Tally::ToCsv(const TallyResult& result, const std::string& key_name, std::string_view other_label) {
  // Shares are of the admitted occurrences, so dropped ones are not in the base. A result without
  // matches gives 0 instead of dividing by zero.
  auto percent = [&](int64_t count) {
    return FormatF2(result.TotalMatches < 1 ? 0.0
                                            : static_cast<double>(count) / static_cast<double>(result.TotalMatches) *
                                                  100.0);
  };
  std::string out = "No," + Csv(key_name) + ",count,%\n";
  int64_t number = 0;
  for (const TallyEntry& entry : result.Top)
    out += std::to_string(++number) + "," + Csv(entry.Value) + "," + std::to_string(entry.Count) + "," +
           percent(entry.Count) + "\n";
  // The row continues the numbering and appears only when something was left out of the list.
  if (result.OtherCount > 0)
    out += std::to_string(++number) + "," + std::string(other_label) + "," +
           std::to_string(result.OtherCount) + "," + percent(result.OtherCount) + "\n";
  return out;
}

}  // namespace tarnik::qor::investigation
