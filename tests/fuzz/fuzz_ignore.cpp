// Fuzzes the ignore rules and the brace expansion of file specifications.
// The rule file's lookup tables must decide every path as a plain walk over
// its rules would (the last rule whose segments match wins); a brace item
// must expand into exactly as many names as it counts, or be refused at the
// limit.
//
// Input: a flag byte; bit 0 selects braces, where the rest is one item.
// Otherwise the rest is the rule file, a zero byte, then paths separated by
// LF, each a directory when it ends in "/".
#include "core/files/braces.h"
#include "core/files/ignore_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

constexpr size_t kMostPaths = 32;

// Which rule decides the path, by the rules alone.
int Reference(const core::IgnoreFile& file, std::string_view path, bool directory) {
  std::vector<std::string_view> segments;
  size_t s = 0;
  while (s <= path.size()) {
    size_t e = path.find('/', s);
    if (e == std::string_view::npos) e = path.size();
    if (e > s) segments.push_back(path.substr(s, e - s));
    s = e + 1;
  }
  if (segments.empty()) return core::IgnoreFile::kNoMatch;
  const auto& rules = file.Rules();
  for (size_t j = rules.size(); j-- > 0;) {
    const auto& rule = rules[j];
    if (rule.DirectoryOnly && !directory) continue;
    if (core::IgnoreFile::SegmentsMatch(rule.Segments, 0, segments, 0))
      return rule.Negate ? core::IgnoreFile::kIncluded : core::IgnoreFile::kIgnored;
  }
  return core::IgnoreFile::kNoMatch;
}

}  // namespace

Seeds FuzzSeeds() {
  const std::string rules =
      "# comment\n*.log\n!keep.log\nbuild/\n/root.txt\ndocs/**/*.md\n**/tmp\na/**/b\n\\#hash\n[abc]?.c\n"
      "node_modules\n*.tar.gz\n**/**/x\n";
  const std::string paths =
      "app.log\nkeep.log\nbuild/\nsrc/build/\nroot.txt\nsub/root.txt\ndocs/a/b/c.md\nx/tmp\na/b\na/q/r/b\n#hash\n"
      "b1.c\nnode_modules/\ndeep/node_modules\nx.tar.gz\ny/z/x\n";
  Seeds seeds;
  seeds.push_back({"rules", std::string(1, '\0') + rules + std::string(1, '\0') + paths});
  seeds.push_back({"braces", "\x01{a,b{c,d}}x{1,2,3}.log"});
  seeds.push_back({"braces-nested", "\x01{a,{b,{c,{d,e}}}}"});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view rest) {
  if ((flags & 1) != 0) {
    const int64_t count = core::Braces::Count(rest);
    try {
      const auto names = core::Braces::Expand(rest);
      if (core::Braces::Balanced(rest) && static_cast<int64_t>(names.size()) != count)
        Fault("an item expands into " + std::to_string(names.size()) + " names but counts " + std::to_string(count));
    } catch (const core::BraceLimitException&) {
      if (count <= core::Braces::kLimit) Fault("an item within the limit was refused");
    }
    core::Braces::Items(rest);
    return;
  }
  const size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return;
  const core::IgnoreFile file = core::IgnoreFile::Parse(rest.substr(0, zero), "");
  std::string_view paths = rest.substr(zero + 1);
  size_t checked = 0;
  for (size_t start = 0; start <= paths.size() && checked < kMostPaths; ++checked) {
    size_t stop = paths.find('\n', start);
    if (stop == std::string_view::npos) stop = paths.size();
    std::string_view path = paths.substr(start, stop - start);
    start = stop + 1;
    const bool directory = path.ends_with('/');
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const int got = file.Match(path, directory);
    const int want = Reference(file, path, directory);
    if (got != want)
      Fault("rules decide \"" + Shown(path) + "\" as " + std::to_string(got) + ", a walk over them as " +
            std::to_string(want));
  }
}

}  // namespace tarnik::fuzz
