#include "investigation/tally.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/search/regex_dialect.h"
#include "investigation/line_map.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor::investigation {

namespace {

core::Regex CompileKey(const std::string& pattern) {
  core::RegexOptions options;
  options.Compiled = true;
  return core::Regex(core::RegexDialect::Normalize(pattern), options);
}

// The texts cut into batches of kBatchSize; each batch's keys are computed
// by a data-parallel loop when it is asked for.
std::function<bool(std::vector<LineKeys>&)> TextBatches(const std::vector<std::string>& texts,
                                                        const TallyPattern& compiled,
                                                        const CancellationToken& cancel) {
  auto clones = std::make_shared<RegexPerThread>(compiled.Regex());
  auto next = std::make_shared<size_t>(0);
  return [&texts, &compiled, cancel, clones, next](std::vector<LineKeys>& batch) {
    if (*next >= texts.size()) return false;
    cancel.ThrowIfCancelled();
    const size_t from = *next;
    const size_t to = std::min(texts.size(), from + static_cast<size_t>(Tally::kBatchSize));
    batch.assign(to - from, std::nullopt);
    tbb::parallel_for(tbb::blocked_range<size_t>(from, to, 256), [&](const tbb::blocked_range<size_t>& r) {
      cancel.ThrowIfCancelled();
      core::Regex& regex = clones->Local();
      for (size_t i = r.begin(); i != r.end(); ++i) batch[i - from] = Tally::DistinctKeys(compiled, regex, texts[i]);
    });
    *next = to;
    return true;
  };
}

// The lines at the offsets, read and keyed batch by batch by the reader.
std::function<bool(std::vector<LineKeys>&)> ReaderBatches(const BulkLineReader& reader,
                                                          std::shared_ptr<const std::vector<int64_t>> offsets,
                                                          const TallyPattern& compiled,
                                                          const core::ProgressSink& progress,
                                                          const CancellationToken& cancel) {
  auto clones = std::make_shared<RegexPerThread>(compiled.Regex());
  auto batches = std::make_shared<BulkLineReader::Batches<LineKeys>>(reader.Map(
      std::move(offsets),
      [&compiled, clones](std::string&& text) { return Tally::DistinctKeys(compiled, clones->Local(), text); },
      progress, cancel));
  return [batches](std::vector<LineKeys>& batch) {
    auto next = batches->Next();
    if (!next) return false;
    batch = std::move(*next);
    return true;
  };
}

bool Utf8ContinuationByte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool Tally::LiteralPathEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZKT_NO_LITERAL_TALLY");
    return !(value != nullptr && std::strcmp(value, "1") == 0);
  }();
  return enabled;
}

TallyCompileResult Tally::TryCompile(const std::string& pattern) {
  TallyCompileResult result;
  if (pattern.empty()) {
    result.ErrorJa = "集計式を入れてください";
    result.ErrorEn = "Enter a pattern to tally by";
    return result;
  }
  try {
    core::Regex regex = CompileKey(pattern);
    std::optional<LiteralWords> literal;
    if (LiteralPathEnabled()) literal = LiteralWords::Parse(pattern);
    result.Compiled = std::make_shared<const TallyPattern>(std::move(regex), std::move(literal));
    result.Ok = true;
  } catch (const core::RegexParseError& e) {
    result.ErrorJa = std::string("正規表現が正しくありません: ") + e.what();
    result.ErrorEn = std::string("Invalid regular expression: ") + e.what();
  }
  return result;
}

std::string_view Tally::KeyOf(const core::RegexMatch& match, int32_t group_count) {
  if (group_count >= 1) {
    const core::RegexGroup g = match.Group(1);
    if (g.Success) return match.Subject().substr(g.Index, g.Length);
  }
  return match.Value(0);
}

LineKeys Tally::DistinctKeys(const TallyPattern& compiled, core::Regex& regex, std::string_view text) {
  LineKeys keys;
  auto add = [&keys](std::string_view value) {
    if (!keys) keys.emplace();
    for (const std::string& known : *keys)
      if (known == value) return;
    keys->emplace_back(value);
  };
  if (const LiteralWords* literal = compiled.Literal()) {
    size_t from = 0, word = 0, position = 0;
    while (literal->Find(text, from, word, position)) {
      add(literal->Words()[word]);
      from = position + literal->Words()[word].size();
    }
    return keys;
  }
  // Match positions refer to the well-formed text, so it is made once. The
  // match record keeps its storage from line to line.
  thread_local std::string scratch;
  thread_local core::RegexMatch match;
  const std::string_view subject = core::Regex::ValidText(text, scratch);
  const int32_t groups = regex.GroupCount();
  size_t start = 0;
  while (start <= subject.size() && regex.Match(subject, start, match)) {
    const core::RegexGroup whole = match.Group(0);
    add(KeyOf(match, groups));
    size_t end = whole.Index + whole.Length;
    if (whole.Length == 0) {
      // An empty match moves on by one character, never loops in place.
      if (end >= subject.size()) break;
      ++end;
      while (end < subject.size() && Utf8ContinuationByte(subject[end])) ++end;
    }
    start = end;
  }
  return keys;
}

TallyResult Tally::Count(const std::function<bool(std::vector<LineKeys>&)>& next, int64_t scanned_lines, int32_t top,
                         int32_t max_distinct, FirstPositions* first) {
  if (top < 1) throw ArgumentOutOfRangeError("top");
  std::unordered_map<std::string, int64_t> counts;
  int64_t total = 0, dropped = 0;
  bool truncated = false;
  int32_t position = 0;
  std::vector<LineKeys> batch;
  while (next(batch)) {
    for (LineKeys& entry : batch) {
      if (entry) {
        for (std::string& value : *entry) {
          auto it = counts.find(value);
          if (it != counts.end()) {
            ++it->second;
          } else if (static_cast<int64_t>(counts.size()) >= max_distinct) {
            ++dropped;
            truncated = true;
            continue;
          } else {
            if (first != nullptr) first->emplace(value, position);
            counts.emplace(std::move(value), 1);
          }
          ++total;
        }
      }
      ++position;
    }
  }
  std::vector<std::pair<std::string, int64_t>> ordered(std::make_move_iterator(counts.begin()),
                                                       std::make_move_iterator(counts.end()));
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  TallyResult result;
  const size_t listed = std::min(ordered.size(), static_cast<size_t>(top));
  result.Top.reserve(listed);
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i < listed)
      result.Top.push_back({std::move(ordered[i].first), ordered[i].second});
    else
      result.OtherCount += ordered[i].second;
  }
  result.TotalMatches = total;
  result.ScannedLines = scanned_lines;
  result.UniqueValues = static_cast<int32_t>(ordered.size());
  result.Truncated = truncated;
  result.DroppedMatches = dropped;
  return result;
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
  if (top < 1) throw ArgumentOutOfRangeError("top");
  return Count(TextBatches(texts, compiled, cancel), static_cast<int64_t>(texts.size()), top, max_distinct, nullptr);
}

TallyResult Tally::Run(const BulkLineReader& reader, std::shared_ptr<const std::vector<int64_t>> offsets,
                       const TallyPattern& compiled, int32_t top, int32_t max_distinct,
                       const core::ProgressSink& progress, const CancellationToken& cancel) {
  if (top < 1) throw ArgumentOutOfRangeError("top");
  const auto lines = static_cast<int64_t>(offsets->size());
  return Count(ReaderBatches(reader, std::move(offsets), compiled, progress, cancel), lines, top, max_distinct,
               nullptr);
}

std::pair<TallyResult, FirstPositions> Tally::RunWithFirst(const std::vector<std::string>& texts,
                                                           const TallyPattern& compiled, int32_t max_distinct,
                                                           const CancellationToken& cancel) {
  FirstPositions first;
  TallyResult result =
      Count(TextBatches(texts, compiled, cancel), static_cast<int64_t>(texts.size()), kAll, max_distinct, &first);
  return {std::move(result), std::move(first)};
}

std::pair<TallyResult, FirstPositions> Tally::RunWithFirst(const BulkLineReader& reader,
                                                           std::shared_ptr<const std::vector<int64_t>> offsets,
                                                           const TallyPattern& compiled, int32_t max_distinct,
                                                           const CancellationToken& cancel) {
  FirstPositions first;
  const auto lines = static_cast<int64_t>(offsets->size());
  TallyResult result =
      Count(ReaderBatches(reader, std::move(offsets), compiled, {}, cancel), lines, kAll, max_distinct, &first);
  return {std::move(result), std::move(first)};
}

std::string Tally::KeyName(const std::string& pattern, bool japanese) {
  const std::string fallback = japanese ? "値" : "value";
  core::Regex named(R"(\(\?<([A-Za-z_][A-Za-z0-9_]*)>)");
  core::RegexMatch match;
  if (named.Match(pattern, 0, match)) return std::string(match.Value(1));
  size_t open = std::string::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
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
  core::Regex word(R"(([A-Za-z_][A-Za-z0-9_.:\-]*)[^A-Za-z0-9_]*$)");
  if (word.Match(std::string_view(pattern).substr(0, open), 0, match)) return std::string(match.Value(1));
  return fallback;
}

std::string Tally::Csv(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Tally::ToCsv(const TallyResult& result, const std::string& key_name, bool japanese) {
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
  if (result.OtherCount > 0)
    out += std::to_string(++number) + "," + (japanese ? "その他" : "(other)") + "," +
           std::to_string(result.OtherCount) + "," + percent(result.OtherCount) + "\n";
  return out;
}

}  // namespace tarnik::qor::investigation
