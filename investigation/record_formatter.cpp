/*
 * Turns a template into columns of literal, group, line and file parts, and fills them in for each
 * match. Parse sends $N through LeftToRight, so a part holds the regex's own group number; Extract
 * stores group values under that same number, and Render and JsonPairs look them up by index.
 * Check runs the same Parse as the constructor, but returns the error where the constructor throws
 * it. The columns stay fixed after construction, and matching uses the regex that clones_ hands
 * out.
 */
#include "investigation/record_formatter.h"

#include "core/search/regex_dialect.h"
#include "investigation/match_steps.h"
#include "engine/pipeline_rules.h"
#include "investigation/tally.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The pattern is normalized here just as in GroupCount and Check, so the three agree on its
// groups.
core::Regex RecordFormatter::Compile(const std::string& pattern, bool ignore_case) {
  core::RegexOptions options;
  options.IgnoreCase = ignore_case;
  options.Compiled = true;
  return core::Regex(core::RegexDialect::Normalize(pattern), options);
}

int32_t RecordFormatter::GroupCount(const std::string& pattern) {
  try {
    return core::Regex(core::RegexDialect::Normalize(pattern)).GroupCount();
  } catch (const core::RegexParseError&) {
    return 0;
  }
}

// Walks the pattern text and notes a group number at each capturing parenthesis. The regex numbers
// unnamed groups first, so a plain counter gives theirs, while a named group's number is asked of
// the regex. For (?:(?<n>\d)|x)(y) the result is {2, 1}: $1 is the named group, $2 is (y).
std::vector<int32_t> RecordFormatter::LeftToRight(std::string_view p, const core::Regex& regex) {
  std::vector<int32_t> collected;
  int32_t unnamed = 0;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      // A ] right after [ or [^ is a member of the class and does not close it.
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '(') {
      ++i;
      continue;
    }
    if (i + 1 >= p.size() || p[i + 1] != '?') {
      collected.push_back(++unnamed);
      ++i;
      continue;
    }
    size_t j = i + 2;
    if (j < p.size() && p[j] == 'P') ++j;
    // After (?< a = or ! makes a lookbehind, which captures nothing.
    if (j + 1 < p.size() && (p[j] == '<' || p[j] == '\'') && p[j + 1] != '=' && p[j + 1] != '!') {
      const char close = p[j] == '<' ? '>' : '\'';
      const size_t end = p.find(close, j + 1);
      if (end != std::string_view::npos) {
        const int32_t number = regex.GroupNumberFromName(p.substr(j + 1, end - j - 1));
        if (number >= 0) collected.push_back(number);
      }
    }
    // Steps over "(?" only, so groups nested inside this one are still found by the walk.
    i += 2;
  }
  // The walk does not know options such as (?n), which stops unnamed groups from capturing. When
  // its count differs from the regex's, the plain order 1, 2, 3 is used, which also keeps the
  // table as long as GroupCount.
  if (static_cast<int32_t>(collected.size()) == regex.GroupCount()) return collected;
  std::vector<int32_t> plain(static_cast<size_t>(regex.GroupCount()));
  for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<int32_t>(k + 1);
  return plain;
}

// Literal characters gather in pending until a reference, a column break or the end flushes them
// as one Text part. After an error columns holds whatever was parsed up to there, so the result
// must be looked at first.
std::optional<MessagePair> RecordFormatter::Parse(std::string_view t, const core::Regex& regex, bool csv,
                                                  std::vector<Column>& columns) {
  const std::vector<int32_t> table = LeftToRight(regex.Pattern(), regex);
  const auto g = static_cast<int64_t>(table.size());
  // One column exists even for an empty template; Render relies on it when it takes the front
  // column.
  columns.assign(1, Column{});
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) columns.back().emplace_back(std::in_place_type<Text>, Text{std::move(pending)});
    // A moved-from string has no specified content, so it is cleared before more text is added.
    pending.clear();
  };
  // Needs 0 <= n <= g. Group 0, the whole match, has no entry in table, and the others sit at n -
  // 1.
  auto group_part = [&](int64_t n, std::string key) {
    flush();
    columns.back().emplace_back(std::in_place_type<Group>, Group{n == 0 ? 0 : table[static_cast<size_t>(n - 1)], std::move(key)});
  };
  auto no_group = [&](int64_t n) {
    return MessagePair{"-format の $" + std::to_string(n) + " に当たる ( ) がありません（式の ( ) は " +
                           std::to_string(g) + " 個）",
                       "-format: there is no group for $" + std::to_string(n) + " (the pattern has " +
                           std::to_string(g) + ")"};
  };
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\\') {
      if (i + 1 < t.size() && (t[i + 1] == 'n' || t[i + 1] == 't' || t[i + 1] == '\\')) {
        pending += t[i + 1] == 'n' ? '\n' : t[i + 1] == 't' ? '\t' : '\\';
        i += 2;
      } else {
        // Any other backslash is plain text and the next character is read afresh: \$1 gives a
        // backslash followed by group 1.
        pending += '\\';
        ++i;
      }
      continue;
    }
    if (c == ',' && csv) {
      flush();
      columns.emplace_back();
      ++i;
      continue;
    }
    if (c != '$') {
      pending += c;
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '$') {
      pending += '$';
      i += 2;
      continue;
    }
    if (i + 1 < t.size() && IsDigit(t[i + 1])) {
      // Takes two digits at most: with 12 groups $123 is group 12 and then a literal 3. The second
      // digit is taken even if no such group exists, so $10 with one group is refused.
      size_t end = i + 2;
      if (end < t.size() && IsDigit(t[end])) ++end;
      const int64_t n = std::stoll(std::string(t.substr(i + 1, end - i - 1)));
      if (n > g) return no_group(n);
      group_part(n, std::to_string(n));
      i = end;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      const size_t close = t.find('}', i + 2);
      if (close == std::string_view::npos)
        return MessagePair{"-format の ${ が閉じていません", "-format: ${ is not closed"};
      const std::string name(t.substr(i + 2, close - i - 2));
      // Moved past the brace up front, since the branches below continue from here.
      i = close + 1;
      // line and file are tested first, so they win over groups of the same name.
      if (name == "line") {
        flush();
        columns.back().emplace_back(std::in_place_type<LineNumber>);
        continue;
      }
      if (name == "file") {
        flush();
        columns.back().emplace_back(std::in_place_type<FileName>);
        continue;
      }
      // Nine digits at most keep stoll within range. A number above g falls through to the name
      // lookup and gets that error if no group bears it.
      bool digits = !name.empty() && name.size() <= 9;
      for (char d : name) digits = digits && IsDigit(d);
      if (digits && std::stoll(name) <= g) {
        group_part(std::stoll(name), name);
        continue;
      }
      const int32_t number = regex.GroupNumberFromName(name);
      if (number < 0)
        return MessagePair{"-format の ${" + name + "} に当たる名前付きの ( ) がありません",
                           "-format: there is no named group for ${" + name + "}"};
      flush();
      columns.back().emplace_back(std::in_place_type<Group>, Group{number, name});
      continue;
    }
    pending += '$';
    ++i;
  }
  flush();
  return std::nullopt;
}

// regex_ has to stay declared before clones_, which is built from it.
RecordFormatter::RecordFormatter(const std::string& template_text, const std::string& pattern, bool ignore_case,
                                 bool csv, bool all)
    : regex_(Compile(pattern, ignore_case)), clones_(regex_), csv_(csv), all_(all) {
  if (auto error = Parse(template_text, regex_, csv, columns_)) throw ArgumentError(error->ja);
}

std::optional<MessagePair> RecordFormatter::Check(const std::string& template_text, const std::string& pattern) {
  std::optional<core::Regex> regex;
  try {
    regex.emplace(core::RegexDialect::Normalize(pattern));
  } catch (const core::RegexParseError&) {
    return std::nullopt;
  }
  std::vector<Column> columns;
  // csv only decides whether a comma splits columns, never whether a reference is refused, so
  // false serves both modes.
  return Parse(template_text, *regex, false, columns);
}

std::shared_ptr<const RecordFormatter> RecordFormatter::For(const PipelineSpec& spec, bool csv) {
  for (size_t i = 0; i < spec.Stages.size(); ++i) {
    const auto* format = spec.Stages[i]->As<FormatStage>();
    if (format == nullptr) continue;
    const GrepStage* source = PipelineRules::FormatSource(spec, static_cast<int32_t>(i));
    if (source == nullptr) throw ArgumentError("-format の前に、( ) のある正規表現の検索を書いてください");
    return std::make_shared<const RecordFormatter>(format->Template, source->Pattern, source->IgnoreCase, csv,
                                                   format->All);
  }
  return nullptr;
}

std::vector<FormatRecord> RecordFormatter::Extract(int64_t line, std::string_view text) const {
  std::vector<FormatRecord> records;
  core::Regex& regex = clones_.Local();
  thread_local core::RegexMatch match;
  std::string scratch;
  const std::string_view subject = core::Regex::ValidText(text, scratch);
  const int32_t groups = regex.GroupCount();
  size_t start = 0;
  // A start equal to the size is still tried, so an empty match at the very end counts.
  while (start <= subject.size() && regex.Match(subject, start, match)) {
    FormatRecord record;
    record.Line = line;
    record.Groups.reserve(static_cast<size_t>(groups) + 1);
    // Group k goes to index k with no gaps, the whole match at 0; Join and JsonPairs depend on
    // that.
    for (int32_t k = 0; k <= groups; ++k) record.Groups.emplace_back(match.Value(k));
    records.push_back(std::move(record));
    if (!all_) break;
    const core::RegexGroup whole = match.Group(0);
    // Gets past an empty match too, which would otherwise be found again at the same place.
    start = NextMatchStart(subject, whole);
    if (start == std::string_view::npos) break;
  }
  return records;
}

std::string RecordFormatter::Join(const Column& column, const FormatRecord& record,
                                  const std::optional<std::string>& file_name, int64_t line_number,
                                  const OutputMasker* masker) const {
  std::string out;
  for (const Part& part : column) {
    if (const auto* text = std::get_if<Text>(&part)) {
      out += text->Value;
    } else if (const auto* group = std::get_if<Group>(&part)) {
      const auto n = static_cast<size_t>(group->Number);
      const std::string_view value = n < record.Groups.size() ? std::string_view(record.Groups[n]) : "";
      out += masker != nullptr ? masker->Apply(value) : std::string(value);
    } else if (std::holds_alternative<LineNumber>(part)) {
      out += std::to_string(line_number);
    } else if (file_name) {
      out += *file_name;
    }
  }
  return out;
}

std::string RecordFormatter::Render(const FormatRecord& record, const std::optional<std::string>& file_name,
                                    int64_t line_number, const OutputMasker* masker) const {
  if (!csv_) return Join(columns_.front(), record, file_name, line_number, masker);
  std::string out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ',';
    // Quoted after masking, so a comma or quote brought in by a mask stays inside its field.
    out += Csv(Join(columns_[i], record, file_name, line_number, masker));
  }
  return out;
}

// Goes through the columns as one sequence; literal text gives no member. Keys are compared as
// written, so $1 and ${1} share "1" while ${01} is a member of its own.
std::vector<std::pair<std::string, std::string>> RecordFormatter::JsonPairs(
    const FormatRecord& record, const std::optional<std::string>& file_name, int64_t line_number,
    const OutputMasker* masker) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&pairs](std::string key, std::string value) {
    for (const auto& p : pairs)
      if (p.first == key) return;
    pairs.emplace_back(std::move(key), std::move(value));
  };
  for (const Column& column : columns_) {
    for (const Part& part : column) {
      if (const auto* group = std::get_if<Group>(&part)) {
        const auto n = static_cast<size_t>(group->Number);
        const std::string_view value = n < record.Groups.size() ? std::string_view(record.Groups[n]) : "";
        add(group->Key, masker != nullptr ? masker->Apply(value) : std::string(value));
      } else if (std::holds_alternative<LineNumber>(part)) {
        add("line", std::to_string(line_number));
      } else if (std::holds_alternative<FileName>(part)) {
        // Without a file name the member stays, with an empty value, where Join adds nothing.
        add("file", file_name.value_or(""));
      }
    }
  }
  return pairs;
}

std::string RecordFormatter::Csv(std::string_view value) { return Tally::Csv(value); }

std::string RecordFormatter::Header(std::string_view header_text) {
  std::string out;
  size_t start = 0;
  // Runs once more after the last comma, so a,,b gives three pieces and the empty one keeps its
  // place.
  while (true) {
    const size_t comma = header_text.find(',', start);
    out += Csv(header_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

}  // namespace tarnik::qor::investigation
