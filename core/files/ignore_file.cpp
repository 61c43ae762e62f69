/*
 * Turns the text of an ignore file into numbered rules and decides, for one path, whether the last
 * rule that matches ignores it or re-includes it. Parse splits each line into segments and puts
 * the rule's index in one of three places: a table of exact names, a table of extensions, or a
 * list of rules that need the glob matcher. Match asks the two tables first, then walks the list
 * only while a higher index can still turn up. All three hold their indices in descending order,
 * and Match relies on that.
 */
#include "core/files/ignore_file.h"

#include <algorithm>

#include "core/files/small_file.h"

namespace tarnik::core {
namespace {

// The backslash counts as a wildcard because patterns keep their escapes in raw form: "\#notes"
// has to go through Wildcard, since a lookup in the name table would compare the backslash too.
bool HasWildcardChar(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Length of the UTF-8 sequence that starts with b (1 for stray bytes), so
// that "?" and classes take a whole character.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the string counts as one stray byte, so callers can add the
  // result to i without passing the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

uint32_t CodePointAt(std::string_view s, size_t i, size_t& length) {
  length = SequenceLength(s, i);
  auto b = static_cast<unsigned char>(s[i]);
  if (length == 1) return b;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  uint32_t cp = b & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Matches the class that opens at pattern[open] ("[") against cp. Returns
// the index after the closing "]", or npos when no "]" closes the class
// (then the "[" is an ordinary character).
size_t MatchClass(std::string_view p, size_t open, uint32_t cp, bool& matched) {
  size_t j = open + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < p.size()) {
    // A "]" in first place is a member, not the end, so "[]]" is the class that holds "]". matched
    // is written only here, when the class is closed.
    if (p[j] == ']' && !first) {
      matched = found != negate;
      return j + 1;
    }
    first = false;
    size_t len;
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    uint32_t lo = CodePointAt(p, j, len);
    j += len;
    uint32_t hi = lo;
    // A "-" right before "]" is no range: in "[a-]" the next round reads it as an ordinary member.
    // A range whose ends are reversed, such as "[c-a]", contains nothing.
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      size_t k = j + 1;
      if (p[k] == '\\' && k + 1 < p.size()) ++k;
      hi = CodePointAt(p, k, len);
      j = k + len;
    }
    if (cp >= lo && cp <= hi) found = true;
  }
  return std::string_view::npos;
}

}  // namespace

std::string IgnoreFile::Rule::ToString() const {
  std::string out = "Rule { Segments = [";
  for (size_t i = 0; i < Segments.size(); ++i) out += (i ? ", " : "") + Segments[i];
  out += "], Negate = ";
  out += Negate ? "True" : "False";
  out += ", DirectoryOnly = ";
  out += DirectoryOnly ? "True" : "False";
  out += ", NameOnly = " + NameOnly.value_or("");
  return out + " }";
}

std::optional<IgnoreFile> IgnoreFile::Load(const std::string& path, const std::string& baseFolder) {
  std::optional<std::string> text = SmallFile::TryReadText(path, SmallFile::kLimit);
  if (!text) return std::nullopt;
  std::string base = baseFolder;
  // "sub/.gitignore" gives "sub", a bare ".gitignore" gives ".", and "/.gitignore" gives "/",
  // where substr would have given an empty string.
  if (base.empty()) {
    size_t slash = path.find_last_of('/');
    base = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  IgnoreFile file = Parse(*text, base);
  if (file.rules_.empty()) return std::nullopt;
  return file;
}

IgnoreFile IgnoreFile::Parse(std::string_view text, std::string_view baseFolder) {
  IgnoreFile file;
  std::string_view base = baseFolder;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Exactly one trailing "/" remains, so that base "/r/" is not taken for a prefix of "/rx/a".
  // Base "/" is trimmed to nothing and becomes "/" again.
  file.base_ = std::string(base) + "/";

  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t start = 0;
  // With "<=" a text without a final newline still ends properly: the last round sets start to
  // size + 1. After a final newline it sees one empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A space after a backslash stays, and so does the backslash; Wildcard resolves the pair
    // later.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    if (line[0] == '!') {
      rule.Negate = true;
      line.remove_prefix(1);
    }
    while (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
      rule.DirectoryOnly = true;
    }
    if (line.empty()) continue;
    // Taken after the trailing slashes are gone but before the leading ones go: "build/" still
    // matches at any depth, while "/build" is tied to the base.
    bool has_slash = line.find('/') != std::string_view::npos;
    while (!line.empty() && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (!has_slash) rule.Segments.emplace_back("**");
    size_t s = 0;
    while (s <= line.size()) {
      size_t e = line.find('/', s);
      if (e == std::string_view::npos) e = line.size();
      if (e > s) rule.Segments.emplace_back(line.substr(s, e - s));
      s = e + 1;
    }
    if (rule.Segments.size() == 2 && rule.Segments[0] == "**" && rule.Segments[1] != "**") {
      rule.NameOnly = rule.Segments[1];
    }
    file.rules_.push_back(std::move(rule));
  }

  // Going from the last rule to the first gives each index list its descending order without a
  // sort.
  for (int j = static_cast<int>(file.rules_.size()) - 1; j >= 0; --j) {
    const Rule& rule = file.rules_[static_cast<size_t>(j)];
    if (rule.NameOnly) {
      const std::string& name = *rule.NameOnly;
      if (!HasWildcardChar(name)) {
        file.literal_[name].push_back(j);
        continue;
      }
      if (name.size() > 2 && name.starts_with("*.")) {
        std::string_view ext = std::string_view(name).substr(2);
        // Match looks up only the text after the last dot, so "*.tar.gz" could not be found under
        // "tar.gz" and goes to others_ instead.
        if (!HasWildcardChar(ext) && ext.find('.') == std::string_view::npos) {
          file.suffix_[std::string(ext)].push_back(j);
          continue;
        }
      }
    }
    file.others_.push_back(j);
  }
  return file;
}

// Returns the highest rule index under key that applies to this kind of entry. The -1 for none is
// below every real index, so Match can combine results with std::max.
int IgnoreFile::FirstApplying(const Table& table, std::string_view key, bool isDirectory) const {
  auto it = table.find(key);
  if (it == table.end()) return -1;
  for (int j : it->second) {
    if (isDirectory || !rules_[static_cast<size_t>(j)].DirectoryOnly) return j;
  }
  return -1;
}

int IgnoreFile::Match(std::string_view path, bool isDirectory) const {
  std::string_view rel = path;
  if (rel.starts_with(base_)) rel.remove_prefix(base_.size());
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return kNoMatch;
  size_t slash = rel.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);

  int best = FirstApplying(literal_, name, isDirectory);
  size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) best = std::max(best, FirstApplying(suffix_, name.substr(dot + 1), isDirectory));

  std::vector<std::string_view> segments;
  bool split = false;
  for (int j : others_) {
    // The indices fall from here on, so once best is at least j no remaining rule can override it.
    // For "*\n!keep\n" and the name "keep", the table gives 1 and the glob rule 0 is not tried.
    if (best >= j) break;
    const Rule& rule = rules_[static_cast<size_t>(j)];
    if (rule.DirectoryOnly && !isDirectory) continue;
    bool matched;
    if (rule.NameOnly) {
      matched = Wildcard(*rule.NameOnly, name);
    } else {
      // The path is split at most once, and only if a rule that needs its segments is reached.
      if (!split) {
        split = true;
        size_t s = 0;
        while (s <= rel.size()) {
          size_t e = rel.find('/', s);
          if (e == std::string_view::npos) e = rel.size();
          if (e > s) segments.push_back(rel.substr(s, e - s));
          s = e + 1;
        }
      }
      matched = SegmentsMatch(rule.Segments, 0, segments, 0);
    }
    if (matched) {
      best = j;
      break;
    }
  }
  if (best < 0) return kNoMatch;
  return rules_[static_cast<size_t>(best)].Negate ? kIncluded : kIgnored;
}

bool IgnoreFile::SegmentsMatch(const std::vector<std::string>& pattern, size_t i,
                               const std::vector<std::string_view>& segments, size_t k) {
  // Up to the first "**" the segments pair off one by one.
  for (; i < pattern.size() && pattern[i] != "**"; ++i, ++k) {
    // The size check has to come before the access to segments[k]. It also keeps k from running
    // past the end, on which the size of row below depends; callers must start with k no greater
    // than segments.size().
    if (k == segments.size() || !Wildcard(pattern[i], segments[k])) return false;
  }
  if (i == pattern.size()) return k == segments.size();
  // From there on, row[m] tells whether pattern[p..] matches segments[m..],
  // built from the last pattern segment backwards: every (pattern position,
  // segment) pair is decided once, so runs of "**" cost P x S steps rather
  // than one try per way of splitting the path among them.
  const size_t n = segments.size();
  std::vector<uint8_t> row(n + 1 - k, 0);
  auto at = [&](size_t m) -> uint8_t& { return row[m - k]; };
  at(n) = 1;  // the empty pattern matches only the empty rest
  for (size_t p = pattern.size(); p-- > i;) {
    if (pattern[p] == "**") {
      if (p + 1 == pattern.size()) {
        // A final "**" needs at least one segment.
        for (size_t m = k; m <= n; ++m) at(m) = m < n;
      } else {
        // Zero segments, or one more and "**" again.
        for (size_t m = n + 1; m-- > k;) at(m) = at(m) || (m < n && at(m + 1));
      }
    } else {
      // Runs upwards so that at(m + 1) still holds the value for the following pattern segment.
      // The "**" loop above runs downwards because it needs the value already updated.
      for (size_t m = k; m <= n; ++m) at(m) = m < n && at(m + 1) && Wildcard(pattern[p], segments[m]);
    }
  }
  return at(k) != 0;
}

// Greedy matching that returns only to the latest "*": on a mismatch that star takes one more
// character and the rest is tried again. With "*.log" and "a.log.log" the first ".log" uses up the
// pattern too early, so the star grows until it covers "a.log". An empty name matches only an
// empty pattern or one made of stars.
bool IgnoreFile::Wildcard(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_n = ni;
        continue;
      }
      size_t name_len;
      uint32_t cp = CodePointAt(n, ni, name_len);
      if (c == '?') {
        pi += SequenceLength(p, pi);
        ni += name_len;
        continue;
      }
      bool step = false;
      size_t next_pi = pi;
      if (c == '[') {
        bool matched = false;
        size_t end = MatchClass(p, pi, cp, matched);
        if (end != std::string_view::npos) {
          step = matched;
          next_pi = end;
        } else {
          // MatchClass found no closing "]", so the "[" stands for itself and the pattern moves on
          // by one byte.
          step = n[ni] == '[';
          next_pi = pi + 1;
        }
      } else {
        // A backslash at the very end has nothing to escape and is compared as itself.
        size_t at = (c == '\\' && pi + 1 < p.size()) ? pi + 1 : pi;
        size_t pat_len;
        uint32_t want = CodePointAt(p, at, pat_len);
        // The lengths must agree too: a stray byte 0xE9 and the two-byte character U+00E9 decode
        // to the same number.
        step = want == cp && pat_len == name_len;
        next_pi = at + pat_len;
      }
      if (step) {
        pi = next_pi;
        ni += name_len;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Steps over a whole character, so that matching never resumes in the middle of a sequence.
    star_n += SequenceLength(n, star_n);
    ni = star_n;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace tarnik::core
