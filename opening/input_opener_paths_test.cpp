#include <gtest/gtest.h>

#include <filesystem>

#include "opening/input_opener.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

// A fresh current folder for one test, left again at its end, also when an
// assertion ends the test early.
struct InScratchFolder {
  ScratchDir dir;
  const fs::path previous = fs::current_path();
  InScratchFolder() { fs::current_path(dir.Path()); }
  ~InScratchFolder() { fs::current_path(previous); }
};

TEST(InputOpenerPaths, IndexPathOfEveryKindOfTarget) {
  InScratchFolder folder;
  const ScratchDir& dir = folder.dir;
  dir.Write("a.log", "x\n");
  dir.Write("b.log", "y\n");
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"big.log", "big.log.tnkz"},
      {"big.log.tnkz", "big.log.tnkz"},
      {"BIG.LOG.TNKZ", "BIG.LOG.TNKZ"},
      {".tnkz", ".tnkz"},
      {"/var/log/x", "/var/log/x.tnkz"},
      {"a.log,b.log", (fs::path(dir.Path()) / "zq-a.log%cb.log.tnkz").string()},
      {"*.log", (fs::path(dir.Path()) / "zq-%a.log.tnkz").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(InputOpener::IndexPathFor(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace tarnik::qor
