/*
 * Checks which variable decides each folder and when the start-up problem text appears. The cases
 * change the real process environment with setenv, so each one first holds a FolderEnvironment
 * over the three variables concerned.
 */
#include "app/app_data_location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/cli_settings.h"
#include "app/scoped_environment_test_support.h"
#include "runtime/errors.h"

namespace tarnik::qor::app {
namespace {

class FolderEnvironment : public ScopedEnvironment {
 public:
  FolderEnvironment() : ScopedEnvironment({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {}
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
  // "relative/data" does not start with a slash, so the local kind still comes from HOME while the
  // config kind already follows its XDG variable.
  EXPECT_EQ(AppDataLocation::Root(AppDataKind::LocalApplicationData), "/home/u/.local/share");
  EXPECT_EQ(AppDataLocation::Problem(), std::nullopt);
}

TEST(AppDataLocation, NoAbsoluteHomeIsAStartUpProblem) {
  const std::string text = "設定の置き場所（ホームフォルダ）が決められません。環境変数 HOME を絶対パスで設定してください。";
  // The cast gives the braced list a single element type, which a bare nullptr beside string
  // literals would not. The null case sets nothing and so relies on the fixture leaving HOME
  // unset.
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
}  // namespace tarnik::qor::app
