/*
 * Works out something for each line, a sort key or a set of word flags, and then orders or joins
 * the lines by it. The hits, the lines and the results of MapLines are parallel arrays: one index
 * means the same line in each, so sorting moves indices and looks the pairs up at the end.
 * SortByKey captures a key per line, parses it once and sorts stably. Sequences and WordLines
 * share ScanWords, which flags the words found in a line, and ListsOf, which turns the flags into
 * one ascending list per word. Sequences then passes these lists to SequenceSearch and adds the
 * byte offsets to the line numbers it gets back.
 */
#include "investigation/text_stages.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>

#include "core/search/needle_searcher.h"
#include "investigation/line_map.h"
#include "investigation/sequence_search.h"

namespace tarnik::qor::investigation {

namespace {

// The range from tab to CR covers LF, vertical tab and form feed too. Unlike isspace it does not
// depend on the locale and takes bytes above 0x7F without a cast.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Flags are found by input position, and order holds such positions, not line numbers.
struct WordScan {
  // Per line, one flag byte per word ('1' when the line contains it).
  std::vector<std::string> flags;
  // The input positions in ascending line order.
  std::vector<uint32_t> order;
};

WordScan ScanWords(const BulkLineReader& reader, std::span<const int64_t> hits, std::span<const int64_t> lines,
                   const std::vector<std::string>& words, const CancellationToken& cancel,
                   const std::vector<std::string>* texts) {
  // Built once for all lines; the lambda below only refers to them, so they have to outlive the
  // MapLines call.
  std::vector<core::NeedleSearcher> needles;
  needles.reserve(words.size());
  for (const auto& w : words) needles.emplace_back(w);
  WordScan scan;
  scan.flags = MapLines(
      reader, hits, texts,
      [&needles](std::string_view text) {
        std::string flags(needles.size(), '0');
        for (size_t k = 0; k < needles.size(); ++k)
          if (needles[k].IndexOf(text) >= 0) flags[k] = '1';
        return flags;
      },
      cancel);
  scan.order.resize(lines.size());
  std::iota(scan.order.begin(), scan.order.end(), 0u);
  std::stable_sort(scan.order.begin(), scan.order.end(), [&](uint32_t a, uint32_t b) { return lines[a] < lines[b]; });
  return scan;
}

std::vector<std::vector<int64_t>> ListsOf(const WordScan& scan, std::span<const int64_t> lines, size_t words) {
  std::vector<std::vector<int64_t>> lists(words);
  // Walking in line order makes each list ascending without a sort of its own. A line with several
  // of the words goes into the list of each.
  for (uint32_t i : scan.order)
    for (size_t k = 0; k < words; ++k)
      if (scan.flags[i][k] == '1') lists[k].push_back(lines[i]);
  return lists;
}

}  // namespace

std::optional<double> TextStages::ParseNumber(std::string_view key) {
  size_t i = 0, n = key.size();
  while (i < n && IsBlank(key[i])) ++i;
  while (n > i && IsBlank(key[n - 1])) --n;
  const size_t begin = i;
  if (i < n && (key[i] == '+' || key[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" are numbers but "."
  // and "+" are not.
  size_t digits = 0;
  while (i < n && IsDigit(key[i])) ++i, ++digits;
  if (i < n && key[i] == '.') {
    ++i;
    while (i < n && IsDigit(key[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (key[i] == 'e' || key[i] == 'E')) {
    ++i;
    if (i < n && (key[i] == '+' || key[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && IsDigit(key[i])) ++i, ++exponent;
    // An exponent mark needs at least one digit: "1e5" is a number, "1e" is not.
    if (exponent == 0) return std::nullopt;
  }
  // Anything left over makes the key a text, such as "12ms" or "0x10". The forms strtod would take
  // beyond decimals, hex, "inf" and "nan", never get to it, so the result is never NaN and the
  // values can be ordered.
  if (i != n) return std::nullopt;
  // strtod reads the C locale's decimal point, which is ".".
  const std::string text(key.substr(begin, n - begin));
  // Needs the copy above because a string_view has no terminating zero. A value too large, such as
  // "1e999", becomes infinity and sorts behind the finite numbers.
  return std::strtod(text.c_str(), nullptr);
}

int TextStages::CompareKeys(std::string_view a, std::string_view b) {
  const std::optional<double> x = ParseNumber(a), y = ParseNumber(b);
  // Keys of equal value compare as 0 even if their texts differ, as "1" and "1.0" do.
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  if (x) return -1;
  if (y) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<OffsetLine> TextStages::SortByKey(const BulkLineReader& reader, std::span<const int64_t> hits,
                                              std::span<const int64_t> lines, const TallyPattern& key,
                                              const core::ProgressSink& progress, const CancellationToken& cancel,
                                              const std::vector<std::string>* texts) {
  RegexPerThread regexes(key.Regex());
  const int32_t groups = key.Regex().GroupCount();
  std::vector<std::optional<std::string>> keys = MapLines(
      reader, hits, texts,
      [&](std::string_view text) -> std::optional<std::string> {
        // Kept per thread so that it can be used again from line to line. The next match
        // overwrites it, which is why the key is returned as a string of its own.
        thread_local core::RegexMatch match;
        // No match means no key, which is not the same as an empty key: an empty one ranks with
        // the texts, ahead of the lines without a key.
        if (!regexes.Local().Match(text, 0, match)) return std::nullopt;
        return std::string(Tally::KeyOf(match, groups));
      },
      cancel);
  struct Entry {
    std::optional<double> number;
    uint32_t position;
  };
  std::vector<Entry> entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    entries[i] = {keys[i] ? ParseNumber(*keys[i]) : std::nullopt, static_cast<uint32_t>(i)};
  // Numbers first by value, then other keys ordinally, then lines without a
  // key; ties keep the input order. Parsed once per line, not per compare.
  auto rank = [&](const Entry& e) { return !keys[e.position] ? 2 : (e.number ? 0 : 1); };
  // The keys "10", "abc", none and "9" have the ranks 0, 1, 2 and 0, so the lines come out as "9",
  // "10", "abc" and the one without a key. Equal entries must give false both ways, as stable_sort
  // requires.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra == 0) return *a.number < *b.number;
    if (ra == 1) return *keys[a.position] < *keys[b.position];
    return false;
  });
  std::vector<OffsetLine> sorted;
  sorted.reserve(entries.size());
  for (const Entry& e : entries) sorted.push_back({hits[e.position], lines[e.position]});
  if (progress) progress(1.0);
  return sorted;
}

std::vector<std::vector<OffsetLine>> TextStages::Sequences(const BulkLineReader& reader, std::span<const int64_t> hits,
                                                           std::span<const int64_t> lines,
                                                           const std::vector<std::string>& words,
                                                           const core::ProgressSink& progress,
                                                           const CancellationToken& cancel,
                                                           const std::vector<std::string>* texts) {
  const WordScan scan = ScanWords(reader, hits, lines, words, cancel, texts);
  const auto lists = ListsOf(scan, lines, words.size());
  // The offset of each line number, for turning positions back into pairs.
  std::vector<OffsetLine> by_line;
  // Filled in the order of the scan and so ascending by line number, which the binary search below
  // relies on.
  by_line.reserve(scan.order.size());
  for (uint32_t i : scan.order) by_line.push_back({hits[i], lines[i]});
  auto offset_of = [&](int64_t line) {
    // Finds the first entry beyond the line and steps back one, to the last entry with that
    // number. The line has to be one of those scanned: for a number below the first there would be
    // no entry to step back to.
    auto it = std::upper_bound(by_line.begin(), by_line.end(), line,
                               [](int64_t l, const OffsetLine& e) { return l < e.Line; });
    return std::prev(it)->Offset;
  };
  std::vector<std::vector<OffsetLine>> sequences;
  for (const SequenceMatch& m : SequenceSearch::Run(lists, 0)) {
    std::vector<OffsetLine> pairs;
    pairs.reserve(m.Positions.size());
    for (int64_t line : m.Positions) pairs.push_back({offset_of(line), line});
    sequences.push_back(std::move(pairs));
  }
  // The sink may be empty, and calling an empty one would throw.
  if (progress) progress(1.0);
  return sequences;
}

std::vector<std::vector<int64_t>> TextStages::WordLines(const BulkLineReader& reader, std::span<const int64_t> hits,
                                                        std::span<const int64_t> lines,
                                                        const std::vector<std::string>& words,
                                                        const CancellationToken& cancel,
                                                        const std::vector<std::string>* texts) {
  // The lists are all that is needed here, so offsets serve only for reading the lines.
  return ListsOf(ScanWords(reader, hits, lines, words, cancel, texts), lines, words.size());
}

}  // namespace tarnik::qor::investigation
