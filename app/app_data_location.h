// Where the per-user folders lie: settings go under the application-data
// folder, bulky per-user data under the local one. Derived from the XDG
// variables when they are absolute, else from HOME.
#pragma once

#include <optional>
#include <string>

namespace tarnik::qor::app {

enum class AppDataKind { ApplicationData, LocalApplicationData };

class AppDataLocation {
 public:
  // The folder of that kind (not created). Raises IoError with the
  // start-up problem text when neither the XDG variable nor HOME is an
  // absolute path.
  static std::string Root(AppDataKind kind);
  // The start-up problem text, or nothing when both folders can be named.
  static std::optional<std::string> Problem();
};

}  // namespace tarnik::qor::app
