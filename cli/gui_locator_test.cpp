#include "cli/gui_locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

namespace fs = std::filesystem;

// Writes a file with the given permission bits into the folder.
std::string Put(const ScratchDir& dir, const std::string& name, mode_t mode = 0755) {
  const std::string path = dir.Write(name, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(GuiLocator, ExactNamesInOrderThenPrefixes) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;  // empty: none
  };
  const Case cases[] = {
      {{}, ""},
      {{"RuvEzad"}, "RuvEzad"},
      {{"TarnikQor.exe", "Tarnik.Qor.App.exe", "Tarnik.Qor.App", "RuvEzad.exe"}, "RuvEzad.exe"},
      {{"TarnikQor.exe", "Tarnik.Qor.App.exe"}, "Tarnik.Qor.App.exe"},
      {{"TarnikQor.exe", "Tarnik.Qor.App"}, "Tarnik.Qor.App"},
      // The prefix pass: companion files never, the first name otherwise;
      // the first prefix wins over the second.
      {{"TarnikQor-1.2.json", "TarnikQor-view"}, "TarnikQor-view"},
      {{"TarnikQor-1.2.json", "TarnikQor-view", "RuvEzad"}, "RuvEzad"},
      {{"TarnikQor.DLL", "TarnikQor.Json", "TarnikQor.pdb"}, ""},
      {{"TarnikQor-b", "TarnikQor-a"}, "TarnikQor-a"},
      {{"TarnikQor-a", "Tarnik.Qor.App-z"}, "Tarnik.Qor.App-z"},
      // Names are compared as written.
      {{"ruvezad", "tarnikqor-view"}, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string tool = Put(dir, "zkt");
    for (const std::string& name : c.present) Put(dir, name);
    const std::optional<std::string> found = GuiLocator::FindBeside(tool);
    if (c.expected.empty()) {
      EXPECT_EQ(found, std::nullopt) << c.present.size();
    } else {
      EXPECT_EQ(found, dir / c.expected);
    }
  }
}

TEST(GuiLocator, OnlyRunnableFilesOtherThanTheToolItself) {
  ScratchDir dir;
  // A data file, a folder and a dangling link under viewer names are no
  // viewers; the next candidate is taken.
  Put(dir, "RuvEzad", 0644);
  dir.Mkdir("RuvEzad.exe");
  fs::create_symlink(dir / "nowhere", dir / "Tarnik.Qor.App");
  const std::string tool = Put(dir, "TarnikQor-cli");
  EXPECT_EQ(GuiLocator::FindBeside(tool), std::nullopt);
  // A link to a runnable file counts.
  Put(dir, "real-viewer");
  fs::create_symlink(dir / "real-viewer", dir / "Tarnik.Qor.App.exe");
  EXPECT_EQ(GuiLocator::FindBeside(tool), dir / "Tarnik.Qor.App.exe");
  // The tool under a viewer name never finds itself.
  ScratchDir alone;
  const std::string named_like_viewer = Put(alone, "RuvEzad");
  EXPECT_EQ(GuiLocator::FindBeside(named_like_viewer), std::nullopt);
  Put(alone, "TarnikQor-app");
  EXPECT_EQ(GuiLocator::FindBeside(named_like_viewer), alone / "TarnikQor-app");
}

TEST(GuiLocator, ToolReachedThroughALinkLooksBesideItsTarget) {
  ScratchDir dir;
  dir.Mkdir("install");
  dir.Mkdir("bin");
  const std::string tool = Put(dir, "install/zkt");
  Put(dir, "install/RuvEzad");
  Put(dir, "bin/TarnikQor-elsewhere");
  fs::create_symlink(tool, dir / "bin/zkt");
  EXPECT_EQ(GuiLocator::FindBeside(dir / "bin/zkt"), (fs::canonical(dir / "install") / "RuvEzad").string());
  EXPECT_EQ(GuiLocator::FindBeside(""), std::nullopt);
}

TEST(GuiLocator, OwnExecutableIsTheRunningProgram) {
  const std::optional<std::string> self = GuiLocator::OwnExecutable();
  ASSERT_TRUE(self);
  EXPECT_EQ(fs::path(*self).filename(), "zkt_cli_tests");
}

}  // namespace
}  // namespace tarnik::qor::cli
