// All the ignore rules that apply to one wildcard expansion: ".ignore" and
// ".gitignore" files of every folder from an entry up to the root, the
// repository's .git/info/exclude, git's global excludes file and the
// "--ignore-file" files. Precedence: .ignore, then .gitignore, then the
// exclude file, then the global excludes file (inside a repository only),
// then the extra files, the last given first; within each kind the nearest
// folder wins, and within one file the last matching rule.
//
// One tree serves one expansion on one thread; folders are read lazily and
// remembered, rule files are not re-read when they change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/ignore_file.h"
#include "core/files/ignore_options.h"

namespace tarnik::core {

class IgnoreTree {
 public:
  // baseFolder defaults to the current folder; it anchors the global
  // excludes file and the relative paths of the extra files. `folders` says
  // where the global excludes file is looked for.
  explicit IgnoreTree(const IgnoreOptions& options, const std::string& baseFolder = {},
                      const UserFolders& folders = {});

  // Whether the entry at path (a full path) inside parentFolder is left out.
  bool IsIgnored(const std::string& path, bool isDirectory, const std::string& parentFolder);
  // Whether any rule could apply below folder; where not, a walk may read
  // the whole tree ahead.
  bool MayIgnoreBelow(const std::string& folder);

  // The global excludes file git would use: core.excludesfile of
  // ~/.gitconfig, else <config home>/git/ignore (~/.config/git/ignore) when
  // that file exists.
  static std::optional<std::string> GlobalExcludesFile(const UserFolders& folders = {});

 private:
  struct Node {
    const Node* parent = nullptr;
    std::optional<IgnoreFile> ignore;
    std::optional<IgnoreFile> gitignore;
    std::optional<IgnoreFile> exclude;
    bool has_git = false;
    bool in_repository = false;
    bool has_rules = false;
  };

  const Node* NodeFor(const std::string& folder);

  bool enabled_;
  std::optional<IgnoreFile> global_;
  std::vector<IgnoreFile> extra_;
  std::unordered_map<std::string, std::unique_ptr<Node>> nodes_;
  std::string last_parent_;
  const Node* last_node_ = nullptr;
};

}  // namespace tarnik::core
