// Allow-list files of the agent tool server (one folder a line, "#" starts
// a comment line) and the empty folder a server is given when such files
// name no folder at all, so that it can read only the bundled samples.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnik::qor::mcp {

class McpAllowFile {
 public:
  static constexpr int64_t kMaxBytes = 16 * 1024 * 1024;

  // The existing folders the file names, in file order, each once. A file
  // that is missing, unreadable, not regular or too large gives nothing and
  // no warning; a folder that does not exist is passed to `warn`.
  static std::vector<std::string> Read(const std::string& path,
                                       const std::function<void(const std::string&)>& warn = {});

  // The user's folders as the configuration names them (XDG_RUNTIME_DIR,
  // XDG_CACHE_HOME, HOME); only absolute paths count.
  struct Places {
    std::string Runtime;
    std::string CacheHome;
    std::string Home;
  };

  // A folder `name` + "-mcp-empty" of the user's own, mode 0700, in the
  // runtime folder, else in the user's cache folder; created when missing.
  // Raises IoError when it cannot be made, or when what is there is a link,
  // not a folder or not the user's: another user must never be able to plant it.
  static std::string EmptyFolder(const std::string& name, const Places& places);
};

}  // namespace tarnik::qor::mcp
