// The version of this build and the line the version command prints. The
// version texts and the build number are fixed when the executable is built
// (compile definitions), never read from files at run time.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::qor::app {

class AppEdition {
 public:
  // name + " " + version, then " (build " + tag + ")" when the tag is set.
  static std::string VersionLine(std::string_view name, std::string_view version, std::string_view build_tag);
  // The build number recorded in this executable; empty when none.
  static std::string BuildNumber();
  // The version text of this executable, computed once per process.
  static const std::string& VersionText();

  // The version text from a recorded informational version (cut at "+";
  // used when it has four or more numeric parts) and a numeric version of
  // up to four parts (shown with three, or four when the fourth is above
  // 0); "0.0.0" when neither gives one.
  static std::string VersionTextOf(std::string_view informational, std::string_view numeric);
};

}  // namespace tarnik::qor::app
