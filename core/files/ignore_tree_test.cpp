#include "core/files/ignore_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "core/files/ignore_test_support.h"
#include "runtime/scratch_dir.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace ignore_test;

struct Entry {
  std::string rel;
  bool dir;
};

// Every entry below root except names starting with ".", which a walk
// never lists, parents before children.
std::vector<Entry> EntriesBelow(const std::string& root) {
  std::vector<Entry> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    std::vector<Entry> here;
    for (const auto& e : fs::directory_iterator(rel.empty() ? root : root + "/" + rel)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".")) continue;
      here.push_back({rel.empty() ? name : rel + "/" + name, e.is_directory()});
    }
    std::sort(here.begin(), here.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
    for (const Entry& e : here) {
      out.push_back(e);
      if (e.dir) stack.push_back(e.rel);
    }
  }
  return out;
}

// Our verdict as a walk sees it: an entry is left out when it is ignored
// or lies in a folder that is (git cannot re-include below an excluded
// folder either).
std::set<std::string> IgnoredByTree(IgnoreTree& tree, const std::string& root, const std::vector<Entry>& entries) {
  std::set<std::string> ignored;
  for (const Entry& e : entries) {
    size_t slash = e.rel.find_last_of('/');
    std::string parent_rel = slash == std::string::npos ? "" : e.rel.substr(0, slash);
    if (!parent_rel.empty() && ignored.count(parent_rel)) {
      ignored.insert(e.rel);
      continue;
    }
    std::string parent = parent_rel.empty() ? root : root + "/" + parent_rel;
    if (tree.IsIgnored(root + "/" + e.rel, e.dir, parent)) ignored.insert(e.rel);
  }
  return ignored;
}

std::set<std::string> IgnoredByGit(const std::string& root, const std::vector<Entry>& entries) {
  std::string list;
  for (const Entry& e : entries) list += e.rel + '\0';
  std::string list_file = root + "/.git/zkt-paths";
  {
    std::FILE* f = std::fopen(list_file.c_str(), "wb");
    std::fwrite(list.data(), 1, list.size(), f);
    std::fclose(f);
  }
  std::string out = Shell("cd " + Quote(root) +
                        " && GIT_CONFIG_NOSYSTEM=1 git check-ignore -z --stdin < " +
                        Quote(list_file));
  std::set<std::string> ignored;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    ignored.insert(out.substr(start, end - start));
    start = end + 1;
  }
  return ignored;
}

TEST(IgnoreTree, AgreesWithGitOnRandomTrees) {
  int disagreements = 0;
  int ignored_seen = 0, kept_seen = 0;
  for (uint32_t seed = 1; seed <= 40 && disagreements < 5; ++seed) {
    ScratchDir dir(ScratchDir::Placement::OutsideRepositories);
    RandomRepository repo(dir, seed);
    const std::string& root = repo.Root();
    std::vector<Entry> entries = EntriesBelow(root);
    IgnoreTree tree(IgnoreOptions{}, root, ProcessFolders());
    std::set<std::string> ours = IgnoredByTree(tree, root, entries);
    std::set<std::string> git = IgnoredByGit(root, entries);
    for (const Entry& e : entries) {
      bool a = ours.count(e.rel) > 0, b = git.count(e.rel) > 0;
      (b ? ignored_seen : kept_seen)++;
      if (a != b) {
        ++disagreements;
        ADD_FAILURE() << "seed " << seed << ": " << e.rel << (e.dir ? "/" : "") << " ours " << a << " git " << b
                      << "\n" << Shell("cd " + Quote(root) + " && find . -name .gitignore -exec sh -c 'echo == $1; cat $1' _ {} \\;")
                      << "== exclude\n" << Shell("cat " + Quote(root + "/.git/info/exclude"));
        break;
      }
    }
  }
  // The trees must exercise both verdicts, or the comparison says little.
  EXPECT_GT(ignored_seen, 100);
  EXPECT_GT(kept_seen, 100);
}

TEST(IgnoreTree, PrecedenceOfTheRuleSources) {
  ScratchDir dir(ScratchDir::Placement::OutsideRepositories);
  FakeHome home(dir.Mkdir("home"));
  dir.Write("home/.gitconfig", "[core]\n  excludesFile = " + (dir / "global") + "\n");
  dir.Write("global", "*.glob\n*.g2\n");
  std::string repo = dir.Mkdir("repo");
  dir.Mkdir("repo/.git/info");
  dir.Write("repo/.git/info/exclude", "*.excl\n*.x2\n");
  dir.Write("repo/.gitignore", "*.log\n*.x2\n!*.g2\n");
  dir.Write("repo/sub/.gitignore", "!keep.log\n");
  dir.Write("repo/sub/.ignore", "*.ign\n!*.x2\n");
  dir.Write("extra1", "*.e1\n*.both\n");
  dir.Write("extra2", "!*.both\n*.e2\n");
  dir.Write("outside/.gitignore", "*.out\n");
  dir.Write("outside/.ignore", "*.ign2\n");
  std::string sub = repo + "/sub";

  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a.log", true},      // .gitignore above
      {"keep.log", false},  // a nearer .gitignore re-includes
      {"a.ign", true},      // .ignore
      {"a.x2", false},      // .ignore decides before .gitignore and the exclude file
      {"a.excl", true},     // the repository's exclude file
      {"a.glob", true},     // the global excludes file, inside a repository
      {"a.g2", false},      // .gitignore decides before the global file
      {"a.e1", true},       // --ignore-file
      {"a.both", false},    // the last given extra file first
      {"a.e2", true},
      {"a.txt", false},
  };
  IgnoreOptions options{true, Strings{dir / "extra1", dir / "extra2"}, true};
  IgnoreTree tree(options, repo, home.Folders());
  for (const Case& c : cases) EXPECT_EQ(tree.IsIgnored(sub + "/" + c.name, false, sub), c.want) << c.name;
  EXPECT_TRUE(tree.MayIgnoreBelow(sub));

  // Outside a repository neither .gitignore files nor the global excludes
  // file apply, .ignore files do; inside one, .gitignore files above the
  // repository's root are not read, while .ignore files above it are.
  std::string outside = dir / "outside";
  IgnoreTree plain(IgnoreOptions{}, outside, home.Folders());
  EXPECT_FALSE(plain.IsIgnored(outside + "/a.glob", false, outside));
  EXPECT_FALSE(plain.IsIgnored(outside + "/a.out", false, outside));
  EXPECT_TRUE(plain.IsIgnored(outside + "/a.ign2", false, outside));
  dir.Write("outside/inner/.git/HEAD", "ref: x\n");
  std::string inner = outside + "/inner";
  EXPECT_FALSE(plain.IsIgnored(inner + "/a.out", false, inner));
  EXPECT_TRUE(plain.IsIgnored(inner + "/a.glob", false, inner));
  EXPECT_TRUE(plain.IsIgnored(inner + "/a.ign2", false, inner));
  EXPECT_FALSE(plain.MayIgnoreBelow(dir.Mkdir("quiet")));
  EXPECT_TRUE(plain.MayIgnoreBelow(inner));

  // --no-ignore: no per-folder file and no global file, but the extra files
  // still; --no-ignore-files stops those too.
  IgnoreTree no_ignore(IgnoreOptions{false, Strings{dir / "extra1"}, true}, repo, home.Folders());
  EXPECT_FALSE(no_ignore.IsIgnored(sub + "/a.log", false, sub));
  EXPECT_FALSE(no_ignore.IsIgnored(sub + "/a.glob", false, sub));
  EXPECT_TRUE(no_ignore.IsIgnored(sub + "/a.e1", false, sub));
  IgnoreTree nothing(IgnoreOptions{false, Strings{dir / "extra1"}, false}, repo, home.Folders());
  EXPECT_FALSE(nothing.IsIgnored(sub + "/a.e1", false, sub));
  EXPECT_FALSE(nothing.MayIgnoreBelow(sub));
  // Extra files given relative to the base folder, and ones that cannot be
  // read, which count as absent.
  IgnoreTree relative(IgnoreOptions{false, Strings{"../extra1", "../missing"}, true}, repo,
                      home.Folders());
  EXPECT_TRUE(relative.IsIgnored(sub + "/a.e1", false, sub));
}

TEST(IgnoreTree, FindsTheGlobalExcludesFile) {
  ScratchDir dir(ScratchDir::Placement::OutsideRepositories);
  std::string home = dir.Mkdir("home");
  FakeHome fake(home, dir / "xdg");
  EXPECT_EQ(IgnoreTree::GlobalExcludesFile(fake.Folders()), std::nullopt);
  dir.Write("xdg/git/ignore", "*.x\n");
  EXPECT_EQ(IgnoreTree::GlobalExcludesFile(fake.Folders()), dir / "xdg/git/ignore");

  struct Case {
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"[core]\nexcludesfile = ~/.gitignore_global\n", home + "/.gitignore_global"},
      {"[core]\n\texcludesfile = \"~/.gitignore_global\"\n", home + "/.gitignore_global"},
      {"[Core]\n  ExcludesFile=/abs/rules  \n", "/abs/rules"},
      {"[core \"x\"]\nexcludesfile = /sub\n", "/sub"},  // "[core" starts the line
      {"[user]\nexcludesfile = /no\n", dir / "xdg/git/ignore"},
      {"[core]\nexcludesfile =\n", std::nullopt},
      {"[core]\nautocrlf = false\n[alias]\nexcludesfile = /no\n", dir / "xdg/git/ignore"},
  };
  for (const Case& c : cases) {
    dir.Write("home/.gitconfig", c.config);
    EXPECT_EQ(IgnoreTree::GlobalExcludesFile(fake.Folders()), c.want) << c.config;
  }
}

}  // namespace
}  // namespace tarnik::core
