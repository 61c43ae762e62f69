// Finds the viewer program, which is installed in the folder of the zkt
// executable: the installed names first, then files named with the app's
// prefixes. The tool itself is never the answer.
#pragma once

#include <optional>
#include <string>

namespace tarnik::qor::cli {

class GuiLocator {
 public:
  // The full path of the viewer beside the running executable, or none.
  static std::optional<std::string> Find();
  // The viewer beside that executable, reached through symbolic links to its
  // final target; none for an empty path.
  static std::optional<std::string> FindBeside(const std::string& executable);
  // The running executable's path, links resolved; none when unknown.
  static std::optional<std::string> OwnExecutable();
};

}  // namespace tarnik::qor::cli
