// A fresh folder for one test, removed with everything in it when the test
// ends. It lies under $ZKT_TEST_TMP when set (ctest sets it to the build's
// test-tmp), else under /tmp, so test files never land in the source tree.
// Tests of ignore rules ask for a place outside every repository and rule
// file, because the build folder usually lies inside a checkout. Tests that
// act as another user ask for a place every user can reach, because a
// checkout may lie below a folder only its owner can enter; when there is
// none, Path() is empty and the test is skipped.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/temp_name.h"

namespace tarnik {

class ScratchDir {
 public:
  enum class Placement { TestTmp, OutsideRepositories, ReachableByEveryone };

  explicit ScratchDir(Placement placement = Placement::TestTmp) {
    const char* env = std::getenv("ZKT_TEST_TMP");
    std::filesystem::path root = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (placement != Placement::TestTmp) {
      const char* tmpdir = std::getenv("TMPDIR");
      bool found = false;
      for (std::filesystem::path candidate :
           {root, std::filesystem::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp"),
            std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp"), std::filesystem::path("/dev/shm")}) {
        if (placement == Placement::OutsideRepositories ? FreeOfRules(candidate) : ReachableByEveryone(candidate)) {
          root = candidate;
          found = true;
          break;
        }
      }
      if (!found && placement == Placement::ReachableByEveryone) return;
    }
    std::filesystem::create_directories(root);
    path_ = (std::filesystem::absolute(root) / ("zkt-" + RandomHex(8))).string();
    std::filesystem::create_directory(path_);
    if (placement == Placement::ReachableByEveryone) {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Tests may leave folders without write or search permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // The full path of a name inside the folder.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file below the folder, creating the folders on the way.
  std::string Write(const std::string& relative, const std::string& content = {}) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw IoError("cannot write test file " + full.string());
    return full.string();
  }

  std::string Mkdir(const std::string& relative) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full);
    return full.string();
  }

  static std::string Read(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // No folder from candidate up to the root holds a repository or a rule
  // file that could decide about entries below it.
  static bool FreeOfRules(const std::filesystem::path& candidate) {
    std::error_code ec;
    if (!std::filesystem::is_directory(candidate, ec)) return false;
    std::filesystem::path p = std::filesystem::absolute(candidate, ec).lexically_normal();
    for (;;) {
      for (const char* name : {".git", ".gitignore", ".ignore"}) {
        if (std::filesystem::exists(p / name, ec)) return false;
      }
      if (!p.has_relative_path()) return true;
      p = p.parent_path();
    }
  }

  // Every folder from the root down to candidate lets any user pass.
  static bool ReachableByEveryone(const std::filesystem::path& candidate) {
    std::error_code ec;
    if (!std::filesystem::is_directory(candidate, ec)) return false;
    std::filesystem::path p = std::filesystem::canonical(candidate, ec);
    if (ec) return false;
    for (;;) {
      auto perms = std::filesystem::status(p, ec).permissions();
      if (ec || (perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) return false;
      if (!p.has_relative_path()) return true;
      p = p.parent_path();
    }
  }

  std::string path_;
};

}  // namespace tarnik
