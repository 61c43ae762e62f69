/*
 * Runs the settings reader and writer against real files in scratch directories. The read tests
 * write a file and compare the parsed value; the write tests compare the whole text afterwards, so
 * a lost key, a changed order or a different layout fails too. Files that cannot be used are tried
 * both ways: they must read as nullopt, and a write must refuse them.
 */
#include "app/cli_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/scratch_dir.h"

namespace tarnik::qor::app {
namespace {

struct ReadCase {
  const char* name;
  const char* content;  // null: no file
  // The expected ReadInt32 result; nullopt stands both for a file that cannot be used and for a
  // value of the wrong kind.
  std::optional<int32_t> max_hits;
};

TEST(CliSettings, ReadsOnlyWholeIntegersOfTheKey) {
  const ReadCase cases[] = {
      {"missing file", nullptr, std::nullopt},
      {"integer", R"({"SearchMaxHits": 500})", 500},
      {"negative", R"({"SearchMaxHits": -3})", -3},
      {"fraction", R"({"SearchMaxHits": 5.0})", std::nullopt},
      {"exponent", R"({"SearchMaxHits": 1e3})", std::nullopt},
      {"quoted number", R"({"SearchMaxHits": "500"})", std::nullopt},
      {"boolean", R"({"SearchMaxHits": true})", std::nullopt},
      {"too large", R"({"SearchMaxHits": 2147483648})", std::nullopt},
      {"largest", R"({"SearchMaxHits": 2147483647})", 2147483647},
      {"array root", R"([{"SearchMaxHits": 5}])", std::nullopt},
      {"broken json", R"({"SearchMaxHits": 5)", std::nullopt},
      {"trailing comma", R"({"SearchMaxHits": 5,})", std::nullopt},
      {"other key", R"({"MaxThreads": 5})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"SearchMaxHits\": 7}", 7},
  };
  for (const ReadCase& c : cases) {
    // A new directory for each row, so the row without content finds no file left by an earlier
    // one.
    ScratchDir dir;
    std::string path = dir / "settings.json";
    if (c.content != nullptr) dir.Write("settings.json", c.content);
    EXPECT_EQ(CliSettings::ReadInt32(path, "SearchMaxHits"), c.max_hits) << c.name;
  }
}

TEST(CliSettings, DefaultHitLimitTreatsTheOldDefaultAsUnset) {
  ScratchDir dir;
  std::string path = dir.Write("settings.json", R"({"SearchMaxHits": 1000000})");
  EXPECT_EQ(CliSettings::ReadSearchMaxHitsFrom(path), 0);
  // One below the special value is an ordinary choice and comes back unchanged, which pins the
  // comparison to exactly 1,000,000.
  dir.Write("settings.json", R"({"SearchMaxHits": 999999})");
  EXPECT_EQ(CliSettings::ReadSearchMaxHitsFrom(path), 999999);
  dir.Write("settings.json", R"({"SearchMaxHits": "x"})");
  EXPECT_EQ(CliSettings::ReadSearchMaxHitsFrom(path), 0);
}

TEST(CliSettings, OversizedOrNonRegularFilesReadAsAbsent) {
  ScratchDir dir;
  // The padding alone is 16 MiB, and the JSON around it takes the file past that. The object is
  // well formed and MaxThreads is a valid integer, so nullopt can only come from the size.
  std::string big = "{\"MaxThreads\": 3, \"pad\": \"" + std::string(16 * 1024 * 1024, 'x') + "\"}";
  std::string path = dir.Write("settings.json", big);
  EXPECT_EQ(CliSettings::ReadInt32(path, "MaxThreads"), std::nullopt);
  std::string folder = dir.Mkdir("folder.json");
  EXPECT_EQ(CliSettings::ReadInt32(folder, "MaxThreads"), std::nullopt);
}

TEST(CliSettings, WriteKeepsEveryOtherKeyInOrder) {
  ScratchDir dir;
  std::string path = dir.Write("settings.json", R"({"Language": "ja", "MaxThreads": 2, "Other": {"a": [1, 2]}})");
  ASSERT_TRUE(CliSettings::WriteIntTo(path, "MaxThreads", 6));
  // MaxThreads was the middle key and must stay there. The nested array spreads over several lines
  // because the whole document is dumped again with an indent of 2, not patched in place.
  EXPECT_EQ(ScratchDir::Read(path),
            "{\n  \"Language\": \"ja\",\n  \"MaxThreads\": 6,\n  \"Other\": {\n    \"a\": [\n      1,\n      2\n"
            "    ]\n  }\n}\n");
  EXPECT_EQ(CliSettings::ReadInt32(path, "MaxThreads"), 6);
}

TEST(CliSettings, WriteCreatesFolderAndFile) {
  ScratchDir dir;
  // Neither config nor TarnikQor exists yet, so the write has to create two levels of folders
  // before the file.
  std::string path = dir / "config/TarnikQor/settings.json";
  ASSERT_TRUE(CliSettings::WriteIntTo(path, "MaxThreads", 4));
  EXPECT_EQ(ScratchDir::Read(path), "{\n  \"MaxThreads\": 4\n}\n");
}

TEST(CliSettings, WriteRefusesFilesItCannotKeepAndLeavesThemAlone) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"array root", "[1, 2]"},
      {"broken json", "{\"MaxThreads\": "},
      {"oversized", "{\"pad\": \"" + std::string(16 * 1024 * 1024 + 10, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = dir.Write("settings.json", c.content);
    EXPECT_FALSE(CliSettings::WriteIntTo(path, "MaxThreads", 4)) << c.name;
    // A refusal alone is not enough: the bytes must be the same as before, which would catch a
    // writer that truncates first and fails later.
    EXPECT_EQ(ScratchDir::Read(path), c.content) << c.name;
  }
  // A directory under the file's name has no text to compare, so only the refusal is checked.
  ScratchDir dir;
  std::string folder = dir.Mkdir("settings.json");
  EXPECT_FALSE(CliSettings::WriteIntTo(folder, "MaxThreads", 4));
}

TEST(CliSettings, WriteLeavesNoTemporaryFileBehind) {
  ScratchDir dir;
  std::string path = dir.Write("settings.json", "{}");
  ASSERT_TRUE(CliSettings::WriteIntTo(path, "MaxThreads", 1));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++entries;
  }
  // The directory held one file before the write, so a count of 1 means that the temporary name
  // was renamed or removed.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace tarnik::qor::app
