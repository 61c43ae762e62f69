// The small commands that work on names without searching: --files, --info,
// --extra-status and --build-extra.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

TEST(Commands, FilesListsWhatASpecificationCovers) {
  ZktRunner zkt;
  zkt.Write("logs/b.log", "b\n");
  zkt.Write("logs/a.log", "a\n");
  zkt.Write("logs/a.log.tnkz", "not really a container\n");
  zkt.Write("logs/sub/c.log", "c\n");
  zkt.Write("logs/.hidden.log", "h\n");
  zkt.Write("one.txt", "x\n");
  struct Case {
    std::vector<std::string> args;
    ZktResult expected;
  };
  // A pattern lists its names sorted, although b.log was written first, while a comma list keeps
  // the order given. A pattern without a match costs only a note on stderr as long as another one
  // matched; when nothing matched at all, the code is 2.
  const Case cases[] = {
      {{"one.txt", "--files"}, {"1\tone.txt\n", "", 0}},
      {{"logs/*.log", "--files"}, {"1\tlogs/a.log\n2\tlogs/b.log\n", "", 0}},
      {{"logs/**/*.log", "--files"}, {"1\tlogs/a.log\n2\tlogs/b.log\n3\tlogs/sub/c.log\n", "", 0}},
      {{"logs/b.log,logs/a.log", "--files"}, {"1\tlogs/b.log\n2\tlogs/a.log\n", "", 0}},
      {{"logs/*.log logs/*.txt", "--files"}, {"1\tlogs/a.log\n2\tlogs/b.log\n", "zkt: nothing matched: logs/*.txt\n", 0}},
      {{"nothing*.log", "--files"}, {"", "zkt: nothing matched: nothing*.log\n", 2}},
      {{"missing.log", "--files"}, {"", "zkt: nothing matched: missing.log\n", 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(zkt.Run(c.args), c.expected) << c.args[0];
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"nothing*.log", "--files"}), (ZktResult{"", "zkt: 1件も当たりません: nothing*.log\n", 2}));
}

// The runs share one folder, so the later ones on a.log also show that those before them built no
// container.
TEST(Commands, NoContainerYet) {
  ZktRunner zkt;
  zkt.Write("a.log", "a\n");
  EXPECT_EQ(zkt.Run({"a.log", "--info"}), (ZktResult{"", "zkt: no index: a.log.tnkz\n", 2}));
  EXPECT_EQ(zkt.Run({"a.log", "-info"}), (ZktResult{"", "zkt: no index: a.log.tnkz\n", 2}));
  EXPECT_EQ(zkt.Run({"a.log", "--build-extra"}), (ZktResult{"", "zkt: no index: a.log.tnkz\n", 2}));
  EXPECT_EQ(zkt.Run({"x.tnkz", "--info"}), (ZktResult{"", "zkt: no index: x.tnkz\n", 2}));
  // A file that is there but is no container gets a message of its own, unlike a missing one.
  zkt.Write("junk.tnkz", "not a container at all\n");
  EXPECT_EQ(zkt.Run({"junk.tnkz", "--info"}), (ZktResult{"", "zkt: the index has no provenance: junk.tnkz\n", 2}));
  // A status question is answered on stdout with code 0, even when there is no container to read.
  EXPECT_EQ(zkt.Run({"a.log", "--extra-status"}), (ZktResult{"not a readable index: a.log.tnkz\n", "", 0}));
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"a.log", "--info"}), (ZktResult{"", "zkt: 索引がありません: a.log.tnkz\n", 2}));
  EXPECT_EQ(zkt.Run({"junk.tnkz", "--info"}), (ZktResult{"", "zkt: 索引に由来の記録がありません: junk.tnkz\n", 2}));
}

// No file is written here, so the refusal rests on the name alone; `.tnk` is one letter short of
// the suffix.
TEST(Commands, ExtractNeedsAContainerName) {
  ZktRunner zkt;
  EXPECT_EQ(zkt.Run({"a.log", "-extract"}), (ZktResult{"", "zkt: -extract works on a .tnkz file\n", 2}));
  EXPECT_EQ(zkt.Run({".tnk", "-extract", "gz"}), (ZktResult{"", "zkt: -extract works on a .tnkz file\n", 2}));
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"a.log", "-extract"}), (ZktResult{"", "zkt: -extract は .tnkz に対して使います\n", 2}));
}

}  // namespace
}  // namespace tarnik::e2e
