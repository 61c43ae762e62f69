#include "app/app_data_location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/cli_settings.h"
#include "runtime/errors.h"

namespace tarnik::qor::cli {
namespace {

class FolderEnvironment {
 public:
  FolderEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_[Index(name)] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~FolderEnvironment() {
    for (const char* name : kNames) {
      if (saved_[Index(name)]) {
        ::setenv(name, saved_[Index(name)]->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  static size_t Index(const char* name) {
    for (size_t i = 0; i < 3; ++i)
      if (std::string(kNames[i]) == name) return i;
    return 0;
  }
  std::optional<std::string> saved_[3];
};

TEST(AppDataLocation, FoldersFromXdgThenHome) {
  FolderEnvironment env;
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(AppDataLocation::Root(AppDataKind::ApplicationData), "/home/u/.config");
  EXPECT_EQ(AppDataLocation::Root(AppDataKind::LocalApplicationData), "/home/u/.local/share");
  EXPECT_EQ(CliSettings::PathFor("TarnikQor"), "/home/u/.config/TarnikQor/settings.json");
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(AppDataLocation::Root(AppDataKind::ApplicationData), "/x/config");
  EXPECT_EQ(AppDataLocation::Root(AppDataKind::LocalApplicationData), "/home/u/.local/share");
  EXPECT_EQ(AppDataLocation::Problem(), std::nullopt);
}

TEST(AppDataLocation, NoAbsoluteHomeIsAStartUpProblem) {
  const std::string text = "設定の置き場所（ホームフォルダ）が決められません。環境変数 HOME を絶対パスで設定してください。";
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    FolderEnvironment env;
    if (home != nullptr) ::setenv("HOME", home, 1);
    EXPECT_EQ(AppDataLocation::Problem(), text);
    EXPECT_THROW(AppDataLocation::Root(AppDataKind::ApplicationData), IoError);
  }
  FolderEnvironment env;
  // Both folders must be nameable: the config one alone is not enough.
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(AppDataLocation::Problem(), text);
}

}  // namespace
}  // namespace tarnik::qor::cli
