#include "core/files/temporary_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/text/test_files.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

// Each way out of a step that writes a temporary file, made here or adopted,
// and whether the file is left.
TEST(TemporaryFile, RemovesItsFileUnlessCommitted) {
  struct Case {
    const char* name;
    bool adopt;
    bool commit;
    bool fail;
    bool kept;
  };
  const std::string folder = test_files::MakeTempDir();
  int n = 0;
  for (const Case& c : {Case{"made, committed", false, true, false, true}, Case{"made, left", false, false, false, false},
                        Case{"made, failed", false, false, true, false},
                        Case{"made, failed after commit", false, true, true, true},
                        Case{"adopted, committed", true, true, false, true},
                        Case{"adopted, failed", true, false, true, false}}) {
    const std::string path = folder + "/t" + std::to_string(n++) + ".tmp";
    try {
      TemporaryFile file;
      if (c.adopt) {
        file = TemporaryFile::Adopt(path);
        test_files::WriteFile(path, "made by another step");
        EXPECT_FALSE(file.Claimed()) << c.name;
      } else {
        file = TemporaryFile::Create(path);
        EXPECT_TRUE(file.Claimed()) << c.name;
      }
      EXPECT_EQ(file.Path(), path) << c.name;
      if (c.commit) file.Commit();
      if (c.fail) throw std::runtime_error("step failed");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "step failed") << c.name;
    }
    EXPECT_EQ(fs::exists(path), c.kept) << c.name;
  }
}

// While its owner lives the file is claimed: a sweep of another run leaves
// it; once committed and let go, the claim goes with the owner.
TEST(TemporaryFile, IsClaimedWhileOwned) {
  const std::string folder = test_files::MakeTempDir();
  const std::string path = folder + "/c.tnkz.0123abcd.building";
  {
    TemporaryFile file = TemporaryFile::Create(path);
    EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
    file.Commit();
    EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(TemporaryClaim::RemoveUnclaimed(path));
}

// A file that exists already is not taken over (nor removed), with the
// error of creating it, or errno for TryCreate.
TEST(TemporaryFile, NeverTakesAnExistingFile) {
  const std::string folder = test_files::MakeTempDir();
  const std::string path = folder + "/there.tmp";
  test_files::WriteFile(path, "someone else's");
  EXPECT_THROW(TemporaryFile::Create(path), IoError);
  EXPECT_FALSE(TemporaryFile::TryCreate(path).has_value());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(fs::exists(path));
  std::optional<TemporaryFile> made = TemporaryFile::TryCreate(folder + "/new.tmp");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->Claimed());
}

// Moved, the file has one owner: the moved-from one removes nothing, and an
// owner that takes another disposes of what it held first.
TEST(TemporaryFile, AMovedOwnerRemovesOnce) {
  const std::string folder = test_files::MakeTempDir();
  const std::string a = folder + "/a.tmp";
  const std::string b = folder + "/b.tmp";
  {
    TemporaryFile first = TemporaryFile::Create(a);
    TemporaryFile second = std::move(first);
    EXPECT_TRUE(first.Path().empty());
    EXPECT_FALSE(first.Claimed());
    first.Dispose();
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(second.Claimed());
    EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(a));

    TemporaryFile other = TemporaryFile::Create(b);
    other = std::move(second);  // b was not committed: it goes now
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(other.Path(), a);
  }
  EXPECT_FALSE(fs::exists(a));
}

// Dispose removes at once, and only once: a file made again under the name
// later is not touched.
TEST(TemporaryFile, DisposeRemovesAtOnceAndOnlyOnce) {
  const std::string folder = test_files::MakeTempDir();
  const std::string path = folder + "/d.tmp";
  TemporaryFile file = TemporaryFile::Create(path);
  file.Dispose();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(file.Claimed());
  test_files::WriteFile(path, "a later file");
  file.Dispose();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace tarnik::core
