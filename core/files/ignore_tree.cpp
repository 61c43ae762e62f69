/*
 * Decides whether a path is ignored by combining per-folder rules with a global file and extra
 * files. The constructor loads the global and extra rules; NodeFor builds a chain of folder nodes
 * on demand and keeps them in nodes_. IsIgnored climbs that chain from the entry's parent folder,
 * then turns to the global and extra rules while nothing has decided. MayIgnoreBelow draws a
 * coarser answer from the same nodes.
 */
#include "core/files/ignore_tree.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/files/small_file.h"
#include "runtime/ascii.h"
#include "runtime/file_checks.h"
#include "runtime/strings.h"

namespace tarnik::core {
namespace {

// Works on the text of the path and does not resolve links: "/a/b/../c/" becomes "/a/c". The root
// keeps its single slash.
std::string FullFolder(const std::string& folder) {
  std::filesystem::path p = folder.empty() ? std::filesystem::current_path() : std::filesystem::absolute(folder);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Home(const UserFolders& folders) {
  if (!folders.Home.empty()) return folders.Home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

}  // namespace

IgnoreTree::IgnoreTree(const IgnoreOptions& options, const std::string& baseFolder, const UserFolders& folders)
    : enabled_(options.Enabled) {
  std::string base = FullFolder(baseFolder);
  if (enabled_) {
    if (std::optional<std::string> global = GlobalExcludesFile(folders)) global_ = IgnoreFile::Load(*global, base);
  }
  if (options.ExtraEnabled && options.ExtraFiles) {
    for (const std::string& file : *options.ExtraFiles) {
      // An absolute file replaces base when joined, so only relative names are anchored:
      // "../extra1" under /r/repo becomes /r/extra1. A file that yields no rules object is skipped
      // silently.
      std::string full = (std::filesystem::path(base) / file).lexically_normal().string();
      if (std::optional<IgnoreFile> loaded = IgnoreFile::Load(full)) extra_.push_back(std::move(*loaded));
    }
  }
}

std::optional<std::string> IgnoreTree::GlobalExcludesFile(const UserFolders& folders) {
  std::string home = Home(folders);
  if (std::optional<std::vector<std::string>> lines = SmallFile::TryReadLines(home + "/.gitconfig", SmallFile::kLimit)) {
    bool in_core = false;
    for (const std::string& raw : *lines) {
      std::string line(Trim(raw));
      if (line.starts_with("[")) {
        in_core = line.size() >= 5 && EqualsIgnoreAsciiCase(std::string_view(line).substr(0, 5), "[core");
        continue;
      }
      size_t eq = line.find('=');
      if (!in_core || eq == std::string::npos) continue;
      if (!EqualsIgnoreAsciiCase(Trim(std::string_view(line).substr(0, eq)), "excludesfile")) continue;
      std::string value(Trim(std::string_view(line).substr(eq + 1)));
      if (value.starts_with('"') || value.ends_with('"')) {
        if (value.starts_with('"')) value.erase(0, 1);
        if (value.ends_with('"')) value.pop_back();
      }
      // The quotes must be gone by now, or "~/" would not be at the front. substr(1) keeps the
      // slash, so with home /h the value "~/rules" becomes /h/rules.
      if (value.starts_with("~/")) value = home + value.substr(1);
      // An empty value means no global file at all; it does not fall through to the default place
      // below.
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  std::string config = !folders.ConfigHome.empty() ? folders.ConfigHome : home + "/.config";
  std::string candidate = config + "/git/ignore";
  if (IsFile(candidate)) return candidate;
  return std::nullopt;
}

// Returns the folder's node, on first use building it and its missing ancestors by recursion. The
// parent comes first because in_repository and has_rules are inherited from it. Nodes are held by
// unique_ptr, so parent pointers and last_node_ stay valid when the map rehashes.
const IgnoreTree::Node* IgnoreTree::NodeFor(const std::string& folder) {
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->second.get();

  auto node = std::make_unique<Node>();
  if (key != "/") {
    size_t slash = key.find_last_of('/');
    // For "/a" the slash is at 0 and substr would give an empty key, so the root is named
    // outright.
    if (slash != std::string::npos) node->parent = NodeFor(slash == 0 ? "/" : key.substr(0, slash));
  }
  node->ignore = IgnoreFile::Load(JoinPath(key, ".ignore"), key);
  node->gitignore = IgnoreFile::Load(JoinPath(key, ".gitignore"), key);
  struct stat st;
  std::string git = JoinPath(key, ".git");
  if (::stat(git.c_str(), &st) == 0) {
    node->has_git = true;
    // A .git that is a plain file, as in a linked worktree, still marks a repository, but only a
    // directory is searched for info/exclude.
    if (S_ISDIR(st.st_mode)) node->exclude = IgnoreFile::Load(git + "/info/exclude", key);
  }
  const Node* parent = node->parent;
  node->in_repository = node->has_git || (parent != nullptr && parent->in_repository);
  node->has_rules = node->ignore || node->gitignore || node->exclude || (parent != nullptr && parent->has_rules);
  // Taken before node is moved into the map, which owns it from then on.
  const Node* result = node.get();
  nodes_.emplace(std::move(key), std::move(node));
  return result;
}

// Gives no thought to whether parentFolder is itself ignored, so a walk must leave out whatever
// lies below an ignored folder.
bool IgnoreTree::IsIgnored(const std::string& path, bool isDirectory, const std::string& parentFolder) {
  if (!enabled_ && extra_.empty()) return false;
  int decision = IgnoreFile::kNoMatch;
  if (enabled_) {
    const Node* node;
    // Consecutive entries of one folder reuse the last node without a map lookup.
    if (last_node_ != nullptr && parentFolder == last_parent_) {
      node = last_node_;
    } else {
      node = NodeFor(parentFolder);
      last_parent_ = parentFolder;
      last_node_ = node;
    }
    if (!node->has_rules && !global_ && extra_.empty()) return false;
    int ignore_result = 0, gitignore_result = 0, exclude_result = 0;
    bool passed_git = false;
    // A .ignore verdict ends the climb since it outranks the rest. A .gitignore verdict does not,
    // because a .ignore further up may still overrule it. With "*.x2" in /r/.gitignore and "!*.x2"
    // in /r/sub/.ignore, /r/sub/a.x2 is kept.
    for (const Node* n = node; n != nullptr && ignore_result == 0; n = n->parent) {
      if (n->ignore) ignore_result = n->ignore->Match(path, isDirectory);
      if (node->in_repository && !passed_git) {
        if (gitignore_result == 0 && n->gitignore) gitignore_result = n->gitignore->Match(path, isDirectory);
        if (exclude_result == 0 && n->exclude) exclude_result = n->exclude->Match(path, isDirectory);
        // Set after this folder's own files were tried, so the repository root's .gitignore and
        // exclude file count and those above it do not.
        if (n->has_git) passed_git = true;
      }
    }
    decision = ignore_result != 0 ? ignore_result : gitignore_result != 0 ? gitignore_result : exclude_result;
    if (decision == 0 && node->in_repository && global_) decision = global_->Match(path, isDirectory);
  }
  // Runs backwards so that the extra file given last wins. A re-including rule is a nonzero
  // verdict too and stops the loop.
  for (auto it = extra_.rbegin(); decision == 0 && it != extra_.rend(); ++it) decision = it->Match(path, isDirectory);
  return decision == IgnoreFile::kIgnored;
}

// An extra file makes the answer true for every folder, even with the per-folder rules switched
// off. Inside a repository it is true even if no rule file was found.
bool IgnoreTree::MayIgnoreBelow(const std::string& folder) {
  if (!extra_.empty()) return true;
  if (!enabled_) return false;
  const Node* node = NodeFor(folder);
  return node->has_rules || node->in_repository;
}

}  // namespace tarnik::core
