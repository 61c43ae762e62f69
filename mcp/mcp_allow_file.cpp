/*
 * Turns allow-list files into lists of existing folders and prepares an empty private folder for
 * the user. Read filters the lines and hands names that are not folders to the callback.
 * EmptyFolder chooses a base from the given places, then EnsurePrivateFolder creates or checks the
 * folder below it; failures on that path are raised as IoError.
 */
#include "mcp/mcp_allow_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/files/small_file.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/strings.h"

namespace tarnik::qor::mcp {
namespace {

std::string Absolute(const std::string& path) { return !path.empty() && path[0] == '/' ? path : std::string(); }

// Makes the folder when missing (0700), then checks that it is the user's
// own folder and not a link; tightens its mode to 0700.
void EnsurePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw IoError("空の許可フォルダを作れません: " + path + "（" + std::strerror(errno) + "）");
  }
  struct stat st{};
  // lstat looks at the entry itself, so a link shows up as a link and not as its target. The check
  // must precede chmod, which follows links.
  if (::lstat(path.c_str(), &st) != 0) {
    throw IoError("空の許可フォルダを作れません: " + path + "（" + std::strerror(errno) + "）");
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw IoError("空の許可フォルダに自分のものでない物があるので使いません: " + path);
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    throw IoError("空の許可フォルダを作れません: " + path + "（" + std::strerror(errno) + "）");
  }
}

}  // namespace

std::vector<std::string> McpAllowFile::Read(const std::string& path,
                                            const std::function<void(const std::string&)>& warn) {
  std::vector<std::string> folders;
  if (core::SmallFile::StateOf(path, kMaxBytes) != core::SmallFileState::Readable) return folders;
  std::optional<std::vector<std::string>> lines = core::SmallFile::TryReadLines(path, kMaxBytes);
  if (!lines) return folders;
  std::set<std::string> taken;
  for (const std::string& raw : *lines) {
    std::string line(TrimWithWideSpaces(raw));
    if (line.empty() || line[0] == '#') continue;
    // Recorded before the folder check, so a missing folder named twice is warned about once. Only
    // the trimmed text is compared: /a and /a/ are two entries.
    if (!taken.insert(line).second) continue;
    if (IsFolder(line)) folders.push_back(line);
    else if (warn) warn(line);
  }
  return folders;
}

std::string McpAllowFile::EmptyFolder(const std::string& name, const Places& places) {
  // An empty, relative or missing runtime folder leads to the cache folder; Home is consulted only
  // when CacheHome is not absolute.
  std::string base = Absolute(places.Runtime);
  if (base.empty() || !IsFolder(base)) {
    base = Absolute(places.CacheHome);
    if (base.empty()) {
      std::string home = Absolute(places.Home);
      if (home.empty()) throw IoError("空の許可フォルダの置き場所が決められません。環境変数 HOME を絶対パスで設定してください");
      base = home + "/.cache";
    }
    // The cache folder is the user's; it may not exist yet.
    if (!IsFolder(base) && ::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      throw IoError("空の許可フォルダを作れません: " + base + "（" + std::strerror(errno) + "）");
    }
  }
  // base is not empty here, so back() is valid. Base /r/ and name x give /r/x-mcp-empty.
  std::string folder = base + (base.back() == '/' ? "" : "/") + name + "-mcp-empty";
  EnsurePrivateFolder(folder);
  return folder;
}

}  // namespace tarnik::qor::mcp
