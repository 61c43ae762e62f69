/*
 * Picks the per-user base folders from the environment: the XDG variable for the requested kind
 * comes first, then HOME, and IoError is raised when neither is absolute. Nothing is cached, so a
 * changed variable shows at the next call.
 */
#include "app/app_data_location.h"

#include <cstdlib>

#include "runtime/errors.h"
#include "runtime/strings.h"

namespace tarnik::qor::app {
namespace {

std::optional<std::string> AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, since its first character is the terminating zero.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string AppDataLocation::Root(AppDataKind kind) {
  const bool local = kind == AppDataKind::LocalApplicationData;
  if (std::optional<std::string> xdg = AbsoluteVariable(local ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME")) return *xdg;
  if (std::optional<std::string> home = AbsoluteVariable("HOME")) {
    return JoinPath(*home, local ? ".local/share" : ".config");
  }
  throw IoError("設定の置き場所（ホームフォルダ）が決められません。環境変数 HOME を絶対パスで設定してください。");
}

std::optional<std::string> AppDataLocation::Problem() {
  try {
    // Both kinds are tried because either one may depend on HOME while the other has its own
    // variable.
    Root(AppDataKind::ApplicationData);
    Root(AppDataKind::LocalApplicationData);
    return std::nullopt;
  } catch (const IoError& e) {
    return std::string(e.what());
  }
}

}  // namespace tarnik::qor::app
