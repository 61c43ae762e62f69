// Helpers shared by the tests of ignore rules and file sets: running shell
// commands (git is the reference), a fake home folder, and random rules in
// gitignore syntax. Included by *_test.cpp files only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/files/ignore_options.h"
#include "runtime/scratch_dir.h"

namespace tarnik::core::ignore_test {

inline std::string Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The user's folders as this test process's environment names them, which
// the git commands it runs use too.
inline UserFolders ProcessFolders() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return {home != nullptr ? home : "", xdg != nullptr ? xdg : ""};
}

// Points HOME and XDG_CONFIG_HOME at a test folder for the git commands this
// process runs, and puts them back afterwards; Folders() are the same for
// the code under test.
class FakeHome {
 public:
  explicit FakeHome(const std::string& home, const std::string& xdg = {}) : folders_{home, xdg} {
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    if (xdg.empty()) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    }
  }
  const UserFolders& Folders() const { return folders_; }
  ~FakeHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  UserFolders folders_;
  std::map<std::string, std::optional<std::string>> saved_;
};

class RuleGenerator {
 public:
  explicit RuleGenerator(uint32_t seed) : rng_(seed) {}

  std::string Pick(const std::vector<std::string>& pool) { return pool[rng_() % pool.size()]; }
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Rule() {
    static const std::vector<std::string> tokens = {
        "a",     "b",     "build",  "doc",      "*.log",       "*.txt",  "keep.log", "c*",
        "?.log", "[ab].txt", "x1",  "src",      "logs",        "*.gz",   "*.tar.gz", "\\#notes",
        "[!a-c]*.txt", "README", "*", "a*",     "d.txt",       "a b.txt", "*.md",    "[^x]*"};
    static const std::vector<std::string> folders = {"a", "b", "doc", "src", "logs", "build"};
    std::string token = Pick(tokens);
    std::string rule;
    switch (Below(8)) {
      case 0: rule = "/" + token; break;
      case 1: rule = token + "/"; break;
      case 2: rule = "**/" + token; break;
      case 3: rule = Pick(folders) + "/" + token; break;
      case 4: rule = Pick(folders) + "/**/" + token; break;
      case 5: rule = Pick(folders) + "/**"; break;
      default: rule = token; break;
    }
    if (Below(3) == 0) rule = "!" + rule;
    return rule;
  }

  std::string Rules(int max) {
    std::string text;
    int n = 1 + Below(max);
    for (int i = 0; i < n; ++i) text += Rule() + "\n";
    return text;
  }

 private:
  std::mt19937 rng_;
};

// A git repository in dir/repo with random folders, files, .gitignore
// files, an info/exclude file and a global excludes file (in a fake home,
// configured through ~/.gitconfig or found under XDG_CONFIG_HOME).
class RandomRepository {
 public:
  RandomRepository(const ScratchDir& dir, uint32_t seed)
      : home_(dir.Mkdir("home"), seed % 3 == 0 ? dir.Mkdir("xdg") : ""), root_(dir.Mkdir("repo")) {
    static const std::vector<std::string> folders = {"a", "b", "build", "doc", "src", "logs", "x1"};
    static const std::vector<std::string> files = {"a.log", "b.txt",  "keep.log", "c.tmp",  "build",
                                                   "x.md",  "#notes", "a b.txt",  "d.txt",  "ab.txt",
                                                   "README", "z.tar.gz", "e.txt", "A.LOG"};
    RuleGenerator gen(seed);
    Shell("cd " + Quote(root_) + " && GIT_CONFIG_NOSYSTEM=1 git init -q .");
    std::vector<std::string> made{""};
    for (int i = 0; i < 7; ++i) {
      std::string parent = made[static_cast<size_t>(gen.Below(static_cast<int>(made.size())))];
      if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
      std::string folder = (parent.empty() ? "" : parent + "/") + gen.Pick(folders);
      dir.Mkdir("repo/" + folder);
      made.push_back(folder);
    }
    for (const std::string& folder : made) {
      std::string prefix = "repo/" + (folder.empty() ? "" : folder + "/");
      int count = 2 + gen.Below(4);
      for (int i = 0; i < count; ++i) {
        std::string name = gen.Pick(files);
        if (!std::filesystem::is_directory(dir / (prefix + name))) dir.Write(prefix + name, "x");
      }
      if (folder.empty() || gen.Below(2) == 0) dir.Write(prefix + ".gitignore", gen.Rules(6));
    }
    if (gen.Below(2) == 0) dir.Write("repo/.git/info/exclude", gen.Rules(3));
    switch (seed % 3) {
      case 0:  // the default place under XDG_CONFIG_HOME
        dir.Write("xdg/git/ignore", gen.Rules(2));
        break;
      case 1:  // core.excludesfile in ~/.gitconfig, with "~/" and quotes
        dir.Write("home/.gitconfig", "[user]\n\tname = t\n[core]\n\texcludesfile = \"~/global-rules\"\n");
        dir.Write("home/global-rules", gen.Rules(2));
        break;
      default:
        break;
    }
  }

  const std::string& Root() const { return root_; }

 private:
  FakeHome home_;
  std::string root_;
};

}  // namespace tarnik::core::ignore_test
