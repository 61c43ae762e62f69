/*
 * Checks the naming functions against tables of patterns and expected results. Hashed names are
 * compared with ReferenceHash, which shares no code with Hash, and one is also fixed as a literal.
 * The path tests pass an explicit base folder where they can; the last few depend on the folder
 * the test process runs in.
 */
#include "container/format/sidecar_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

// SHA-256 from the command-line tool, and Base32 done the slow way over a
// string of bits, as independent references for the hashed names.
std::string ReferenceHash(const std::string& text, tarnik::ScratchDir& dir) {
  std::string file = dir.Write("hash-input", text);
  // Needs `sha256sum` on the search path. The single quotes keep blanks in the scratch path from
  // splitting the argument.
  FILE* pipe = ::popen(("sha256sum '" + file + "'").c_str(), "r");
  char hex[65] = {};
  // The tool prints 64 hex digits followed by the file name; only the digits are read.
  EXPECT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  std::string bits;
  for (int i = 0; i < 64; ++i) {
    int v = std::stoi(std::string(1, hex[i]), nullptr, 16);
    // Highest bit first, the order in which Base32 consumes them: "6" adds 0110.
    for (int b = 3; b >= 0; --b) bits.push_back((v >> b) & 1 ? '1' : '0');
  }
  std::string out;
  // Twelve groups of five use 60 of the 256 bits, so the incomplete last group of a full encoding
  // never comes into play.
  for (size_t i = 0; i + 5 <= bits.size() && out.size() < 12; i += 5) {
    out.push_back("abcdefghijklmnopqrstuvwxyz234567"[std::stoi(bits.substr(i, 5), nullptr, 2)]);
  }
  return out;
}

// The first case runs through the whole table in one string. The pair "%a" and "*" would collide
// if "%" itself were not escaped, and the last case shows that blanks, braces, "!" and non-ASCII
// text stay as they are.
TEST(SidecarName, EncodesEveryCharacterOfTheEscapeTable) {
  EXPECT_EQ(SidecarName::Encode("%*?,/\\|:[]\"<>"), "%%%a%q%c%s%b%p%o%l%r%d%t%g");
  EXPECT_EQ(SidecarName::Encode("logs/*.gz"), "logs%s%a.gz");
  EXPECT_EQ(SidecarName::Encode("%a"), "%%a");
  EXPECT_NE(SidecarName::Encode("%a"), SidecarName::Encode("*"));
  EXPECT_EQ(SidecarName::Encode("ログ {a b}.txt!"), "ログ {a b}.txt!");
}

// Covers both sides of the length limit. "a/b/c/d/e/f/g" has 7 letters and 6 slashes, which makes
// 3 + 7 + 12 = 22 characters and stays short; the version up to "k" has 21 characters but needs 3
// + 11 + 20 = 34, so it is hashed.
TEST(SidecarName, ShortAndLongNames) {
  ScratchDir dir;
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"logs/*.gz", "zq-logs%s%a.gz.tnkz"},
      {"/var/log/nginx/access-*.log", "zq-nginx-jutf44xzupb7.tnkz"},
      // "zq-" and 21 characters make 24: still short; one more is long.
      {std::string(21, 'a'), "zq-" + std::string(21, 'a') + ".tnkz"},
      {std::string(22, 'a'), "zq-" + std::string(8, 'a') + "-" + ReferenceHash(std::string(22, 'a'), dir) + ".tnkz"},
      // A character counts once however many bytes it takes.
      {"日本語のログ日本語のログ日本語のログ日本語", "zq-日本語のログ日本語のログ日本語のログ日本語.tnkz"},
      {"日本語のログ日本語のログ日本語のログ日本語の",
       "zq-日本語のログ日本-" + ReferenceHash("日本語のログ日本語のログ日本語のログ日本語の", dir) + ".tnkz"},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "zq-😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀.tnkz"},
      // Escapes count twice.
      {"a/b/c/d/e/f/g/h/i/j/k", "zq-j-" + ReferenceHash("a/b/c/d/e/f/g/h/i/j/k", dir) + ".tnkz"},
      {"a/b/c/d/e/f/g", "zq-a%sb%sc%sd%se%sf%sg.tnkz"},
  };
  for (const Case& c : cases) EXPECT_EQ(SidecarName::FileNameFor(c.pattern), c.want) << c.pattern;

  // Besides the empty text, the 300-byte one spans several 64-byte SHA-256 blocks.
  for (const std::string& text : {std::string(""), std::string("a"), std::string("/var/log/*.log"),
                                  std::string("日本語"), std::string(300, 'x')}) {
    EXPECT_EQ(SidecarName::Hash(text), ReferenceHash(text, dir)) << text;
  }
}

TEST(SidecarName, HeadingsNameTheFiles) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"data/2024/**/*.csv", "2024"},
      {"*.log", "log"},
      {"*", "files"},
      {"", "files"},
      {"/", "files"},
      {"C:/x/*.txt", "x"},
      {"C:\\x\\*.txt", "x"},
      {"C:/*.txt", "txt"},
      {"/var/log/nginx/access-*.log", "nginx"},
      {"../*.log", "log"},
      {"./logs/./*.log", "logs"},
      {"a.zip!inner/*.txt", "a.zip"},
      {"logs/*.zip!x", "logs"},
      {"first/*.log,second/*.log", "first"},
      {"my+dir/*.log", "my_dir"},
      {"my dir/*.log", "my"},  // blanks separate items
      {"very-long-folder_name/*.x", "very-lon"},
      {"ログ置き場のフォルダー/*.log", "ログ置き場のフォ"},
      {"😀x/*.log", "_x"},
      {"*.[ch]", "ch"},
      {"..*", "files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SidecarName::Heading(c.pattern), c.want) << c.pattern;
  }
  // Only folders written out count: with wildcards in every folder the
  // last part names the files.
  EXPECT_EQ(SidecarName::Heading("2024-01-0?/*.log"), "log");
}

// The cases with several items show that their separators, comma or blank, survive. In
// "/home/u/a.zip!/home/u/b" the member path looks like a path inside the base folder but must not
// be shortened.
TEST(SidecarName, RelativeToLaunch) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"/home/u/logs/*.log", "logs/*.log"},
      {"/var/log/*.log", "/var/log/*.log"},
      {"/home/u/a.zip!*.txt", "a.zip!*.txt"},
      {"/home/u/a.zip!/home/u/b", "a.zip!/home/u/b"},
      {"/home/u/a.log, /home/u/x/b.log", "a.log, x/b.log"},
      {"/home/u/a.log /var/b.log logs/c.log", "a.log /var/b.log logs/c.log"},
      {"/home/u/../u/logs/*.log", "logs/*.log"},
      {"/home/u", "."},
      {"/home/user2/x.log", "/home/user2/x.log"},
      // Names compare exactly: /HOME is another folder here.
      {"/HOME/U/x.log", "/HOME/U/x.log"},
      {"relative/x.log", "relative/x.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(SidecarName::RelativeToLaunch(c.pattern, "/home/u"), c.want) << c.pattern;
  // A trailing slash on the base folder makes no difference, since empty segments are dropped.
  EXPECT_EQ(SidecarName::RelativeToLaunch("/home/u/x.log", "/home/u/"), "x.log");

  // Without a base folder: the current folder, then the folder the shell
  // named ($PWD at start-up).
  EXPECT_EQ(SidecarName::RelativeToLaunch("/launch/here/a/*.log", std::nullopt, "/launch/here"), "a/*.log");
  // Without the shell's folder nothing matches. This holds only if the tests do not run from "/"
  // or another folder above the path.
  EXPECT_EQ(SidecarName::RelativeToLaunch("/launch/here/a/*.log"), "/launch/here/a/*.log");
  const std::string current = std::filesystem::current_path().string();
  // The current folder is still tried when a shell folder is given as well.
  EXPECT_EQ(SidecarName::RelativeToLaunch(current + "/a/*.log", std::nullopt, "/launch/here"), "a/*.log");
}

// Empty items between commas disappear, but the comma inside braces belongs to its item. A pattern
// of blanks has no items and comes back unchanged rather than empty.
TEST(SidecarName, NormalizeJoinsTheItems) {
  EXPECT_EQ(SidecarName::Normalize(" a.log ,  b.log,,"), "a.log,b.log");
  EXPECT_EQ(SidecarName::Normalize("a.log b.log"), "a.log,b.log");
  EXPECT_EQ(SidecarName::Normalize("{a,b}.log"), "{a,b}.log");
  EXPECT_EQ(SidecarName::Normalize("  "), "  ");
  EXPECT_TRUE(SidecarName::HasWildcard("a[1]"));
  // Braces do not count as wildcards, although square brackets do.
  EXPECT_FALSE(SidecarName::HasWildcard("a{1}"));
}

}  // namespace
}  // namespace tarnik::qor
