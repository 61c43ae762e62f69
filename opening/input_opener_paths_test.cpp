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

TEST(InputOpenerPaths, RejectTexts) {
  using core::CompressedReject;
  struct Case {
    CompressedReject reason;
    std::string want;
  } cases[] = {
      {CompressedReject::NotGzip, "cannot read as gzip (the contents are not gzip; the file may be another format): p"},
      {CompressedReject::NotZip, "cannot read as zip (the contents are not zip; the file may be another format): p"},
      {CompressedReject::TarArchive, "this is a tar archive holding several files; extract it first: p"},
      {CompressedReject::NestedGzip, "gzip-compressed twice; gunzip it once first: p"},
      {CompressedReject::NotText,
       "the contents are not text (an image or database compressed with gzip?); only text can be searched: p"},
      {CompressedReject::WrongFormat,
       "cannot read in the format its name suggests (the contents are not in that form): p"},
      {CompressedReject::NestedCompression, "compressed twice; decompress it once first: p"},
      {CompressedReject::Corrupt,
       "cannot read as gzip (the beginning could not be decompressed; it may be cut short or another format): p"},
      {CompressedReject::Unreadable, "cannot read (no access, or the file is in use): p"},
  };
  for (const Case& c : cases) EXPECT_EQ(InputOpener::RejectReason(c.reason, "p"), c.want);
}

}  // namespace
}  // namespace tarnik::qor
