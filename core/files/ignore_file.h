// One rule file in gitignore syntax (.gitignore, .ignore, info/exclude, the
// global excludes file, an "--ignore-file"), parsed into rules with lookup
// tables so that plain names (node_modules, build/) and extensions (*.log)
// are decided without running the glob matcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnik::core {

class IgnoreFile {
 public:
  struct Rule {
    // The pattern split at "/"; a pattern without an inner "/" gets "**" in
    // front so that it matches at any depth.
    std::vector<std::string> Segments;
    bool Negate = false;         // "!pattern": re-include
    bool DirectoryOnly = false;  // "pattern/": folders only
    // Set when the rule is decided by the entry's name alone ("**", name).
    std::optional<std::string> NameOnly;

    bool operator==(const Rule&) const = default;
    std::string ToString() const;
  };

  // Match results.
  static constexpr int kNoMatch = 0;
  static constexpr int kIgnored = 1;
  static constexpr int kIncluded = 2;

  // Reads and parses a rule file (limit 16 MiB); absent when it cannot be
  // read, is too large or holds no rules. baseFolder defaults to the folder
  // of the file.
  static std::optional<IgnoreFile> Load(const std::string& path, const std::string& baseFolder = {});
  static IgnoreFile Parse(std::string_view text, std::string_view baseFolder);

  // 0 when no rule matches the entry at path (a full path, or one relative
  // to the base), 1 when the last matching rule ignores it, 2 when it
  // re-includes it.
  int Match(std::string_view path, bool isDirectory) const;

  const std::vector<Rule>& Rules() const { return rules_; }
  const std::string& Base() const { return base_; }

  // Glob of one name: * ? [classes] and backslash escapes, case-sensitive.
  static bool Wildcard(std::string_view pattern, std::string_view name);
  // Pattern segments from i against path segments from k; "**" spans any
  // number of segments (at least one when it is the last pattern segment).
  static bool SegmentsMatch(const std::vector<std::string>& pattern, size_t i,
                            const std::vector<std::string_view>& segments, size_t k);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::vector<int>, Hash, std::equal_to<>>;

  int FirstApplying(const Table& table, std::string_view key, bool isDirectory) const;

  std::vector<Rule> rules_;
  std::string base_;
  Table literal_;
  Table suffix_;
  std::vector<int> others_;  // highest rule number first
};

}  // namespace tarnik::core
