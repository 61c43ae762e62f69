#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/files/temporary_claim.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

using test_files::Listing;

void Put(const AtomicFile& file, const std::string& bytes) {
  ASSERT_EQ(::pwrite(file.Descriptor(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Commit and its refusal, by whether the target exists and whether the file
// may replace it; the temporary name has the writer's prefix, random hex
// and suffix, and nothing else stays beside the target.
TEST(AtomicFile, TakesItsNameOnlyAtCommitAndReplacesOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool target_exists;
    bool replace;
    bool committed;
  };
  for (const Case& c : {Case{"new", false, false, true}, Case{"new, may replace", false, true, true},
                        Case{"there, may replace", true, true, true}, Case{"there", true, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = test_files::MakeTempDir();
    const std::string target = folder + "/out.txt";
    AtomicFile::Options options;
    options.Replace = c.replace;
    {
      AtomicFile file = AtomicFile::Create(target, options);
      EXPECT_TRUE(std::regex_match(fs::path(file.Path()).filename().string(), std::regex(R"(out\.txt\.tmp-[0-9a-f]{32})")))
          << file.Path();
      Put(file, "new content\n");
      // Someone else's file that appears before the commit.
      if (c.target_exists) test_files::WriteFile(target, "someone else's\n");
      EXPECT_FALSE(fs::exists(target) && !c.target_exists) << "the name is taken only at the commit";
      if (c.committed) {
        file.Commit();
      } else {
        try {
          file.Commit();
          ADD_FAILURE() << "an existing target was replaced";
        } catch (const IoError& e) {
          EXPECT_EQ(std::string(e.what()), "cannot write: " + target + " (File exists)");
        }
      }
      EXPECT_EQ(file.Committed(), c.committed);
    }
    EXPECT_EQ(test_files::ReadFile(target), c.committed ? "new content\n" : "someone else's\n");
    EXPECT_EQ(Listing(folder), std::set<std::string>{"out.txt"});
  }
}

// The caller's prefix, hex length and suffix make the name; the permission
// bits are those asked for (before the umask); the file is claimed while
// its owner lives, so no sweep takes it.
TEST(AtomicFile, NamesItsTemporaryAsTheWriterSaysAndClaimsIt) {
  const std::string folder = test_files::MakeTempDir();
  const std::string target = folder + "/c.tnkz.x";
  AtomicFile::Options options;
  options.Prefix = folder + "/c.tnkz.x.tmp-";
  options.HexBytes = 4;
  options.Suffix = ".work";
  options.Mode = 0600;
  AtomicFile file = AtomicFile::Create(target, options);
  EXPECT_TRUE(std::regex_match(fs::path(file.Path()).filename().string(), std::regex(R"(c\.tnkz\.x\.tmp-[0-9a-f]{8}\.work)")));
  struct stat st {};
  ASSERT_EQ(::fstat(file.Descriptor(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(file.Path()));
  const std::string path = file.Path();
  file.Dispose();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(target));
}

// A commit that may not replace tells its refusal apart from every other
// failure, naming the target and worded as the writer asked; a failure of
// another kind (no folder to rename into) stays a plain IoError.
TEST(AtomicFile, ARefusalToReplaceIsATargetExistsError) {
  const std::string folder = test_files::MakeTempDir();
  const std::string target = folder + "/c.tnkz";
  {
    AtomicFile file = AtomicFile::Create(target);
    test_files::WriteFile(target, "someone else's\n");
    try {
      file.Commit("cannot move the container into place");
      ADD_FAILURE() << "an existing target was replaced";
    } catch (const TargetExistsError& e) {
      EXPECT_EQ(e.Target(), target);
      EXPECT_EQ(e.Message(), "cannot move the container into place: " + target + " (File exists)");
    }
  }
  fs::remove(target);
  {
    AtomicFile file = AtomicFile::Create(target);
    fs::remove_all(folder);
    try {
      file.Commit();
      ADD_FAILURE() << "committed into a folder that is gone";
    } catch (const TargetExistsError&) {
      ADD_FAILURE() << "not a refusal to replace";
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), "cannot write: " + target + " (No such file or directory)");
    }
  }
}

// The move a commit makes, for a file already complete under its own name
// (a container moved aside): a file at the new name is replaced only when
// asked, and a refused move leaves both files as they were.
TEST(AtomicFile, MovesReplaceOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool target_exists;
    bool replace;
    bool moved;
  };
  for (const Case& c : {Case{"free", false, false, true}, Case{"free, may replace", false, true, true},
                        Case{"taken, may replace", true, true, true}, Case{"taken", true, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = test_files::MakeTempDir();
    const std::string from = folder + "/c.tnkz";
    const std::string to = folder + "/c.tnkz.bak";
    test_files::WriteFile(from, "container\n");
    if (c.target_exists) test_files::WriteFile(to, "older\n");
    errno = 0;
    EXPECT_EQ(AtomicFile::TryMove(from, to, c.replace), c.moved);
    if (!c.moved) {
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(fs::exists(from), !c.moved);
    EXPECT_EQ(test_files::ReadFile(to), c.moved ? "container\n" : "older\n");
  }
}

// A name chosen by the caller where something is already, a link above all,
// is never opened: the link's target keeps its bytes.
TEST(AtomicFile, NeverOpensWhatIsAlreadyAtItsName) {
  const std::string folder = test_files::MakeTempDir();
  const std::string victim = folder + "/victim";
  test_files::WriteFile(victim, "keep me\n");
  const std::string planted = folder + "/c.tnkz.0123abcd.building";
  fs::create_symlink(victim, planted);
  EXPECT_FALSE(AtomicFile::TryCreateAt(folder + "/c.tnkz", planted, {}).has_value());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_THROW(AtomicFile::CreateAt(folder + "/c.tnkz", planted, {}), IoError);
  EXPECT_EQ(test_files::ReadFile(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(planted));
}

// Left, the file stays where it is for whoever continues it, and no longer
// claimed; disposed, it goes.
TEST(AtomicFile, LeftItStaysUnclaimed) {
  const std::string folder = test_files::MakeTempDir();
  AtomicFile file = AtomicFile::Create(folder + "/t");
  const std::string path = file.Path();
  Put(file, "half\n");
  file.Leave();
  EXPECT_EQ(test_files::ReadFile(path), "half\n");
  EXPECT_TRUE(TemporaryClaim::RemoveUnclaimed(path));
}

// A work file has no name in its folder, holds what is written through it
// and vanishes with its descriptor.
TEST(AtomicFile, AnUnnamedFileLeavesNoName) {
  const std::string folder = test_files::MakeTempDir();
  const int fd = AtomicFile::CreateUnnamed(folder + "/c.tnkz.x.tmp-", ".work");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "records", 7, 0), 7);
  char back[8] = {};
  EXPECT_EQ(::pread(fd, back, 7, 0), 7);
  EXPECT_STREQ(back, "records");
  EXPECT_TRUE(Listing(folder).empty());
  ::close(fd);
  EXPECT_THROW(AtomicFile::CreateUnnamed(folder + "/no/such/c.tnkz.x.tmp-", ".work"), IoError);
}

}  // namespace
}  // namespace tarnik::core
