// Turns the file argument of one run into an ordered list of files without
// duplicates: several items separated by commas or blanks, "*" and "?" in
// names, "**" for any depth of folders and {a,b} alternatives. Wildcards
// honour the ignore rules and leave out the system's own derived files
// (containers); the result tells which items matched nothing and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/file_facts.h"
#include "core/files/ignore_options.h"
#include "runtime/message_pair.h"

namespace tarnik::core {

class FileSet {
 public:
  struct Result {
    // Display paths in order: relative to the base folder when below it,
    // else absolute; "/" as separator.
    std::vector<std::string> Files;
    // What the expansion's own look at each file saw (links followed), in
    // the order of Files; empty, or absent for a file, where it took none.
    std::vector<std::optional<FileFacts>> Facts;
    // Items (as written) that matched no file.
    std::vector<std::string> Missing;
    // Items of Missing during whose expansion ignore rules left something out.
    std::optional<std::vector<std::string>> MissingOnlyIgnored;
    int32_t ExcludedFiles = 0;
    int32_t ExcludedFolders = 0;
    // Symbolic links whose names matched a file pattern; never followed.
    int32_t SkippedLinks = 0;
    // Rule files added with "--ignore-file" are in force.
    bool ExtraRulesUsed = false;

    // The facts of Files[i], or null when the expansion has none.
    const FileFacts* FactsAt(size_t i) const { return i < Facts.size() && Facts[i] ? &*Facts[i] : nullptr; }

    std::string HowToIncludeJa() const;
    std::string HowToIncludeEn() const;
    // One line on what ignore rules left out and which links were skipped,
    // or nothing when there is nothing to say.
    std::optional<MessagePair> IgnoredNotice(std::string_view prefix) const;
    MessagePair MissingNotice(const std::string& item, std::string_view prefix) const;
  };

  static bool HasWildcard(std::string_view text);
  // Items of a specification: split at commas outside braces when there is
  // one, else at blanks outside braces; trimmed, empty items dropped.
  static std::vector<std::string> Split(std::string_view spec);
  // Whether a file argument names several files rather than one existing
  // file (relative to the current folder).
  static bool IsMultiple(std::string_view spec);

  // Adds file-name endings that wildcard results leave out (compared
  // without regard to case). Set once at start-up; the list only grows.
  static void ExcludeFromWildcards(const std::vector<std::string>& suffixes);
  static bool IsDerived(std::string_view path);

  // Raises BraceLimitException for an item of more than 1,000 brace
  // combinations. baseFolder defaults to the current folder; `folders` says
  // where git's global excludes file is looked for.
  static Result Expand(std::string_view spec, const std::string& baseFolder = {},
                       const IgnoreOptions& ignoreOptions = {}, const UserFolders& folders = {});

  static std::string SeparatorOf() { return "/"; }
  static bool IsDotName(std::string_view name) { return !name.empty() && name[0] == '.'; }
  static bool IsIgnoreFileName(std::string_view name) {
    return name == ".gitignore" || name == ".ignore" || name == ".git";
  }
  // A name pattern of "*" and "?" against one entry name, ignoring case.
  static bool MatchesName(std::string_view pattern, std::string_view name);
};

}  // namespace tarnik::core
