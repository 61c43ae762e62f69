// The allowed folders of the agent tool server and the only gate through
// which its tools reach the file system. A caller's path is made absolute
// and its "." and ".." removed as text before anything is looked at; then
// only names inside the allowed folders are looked up on disk, links met
// there are followed the way the kernel walks them ("." skipped, ".." taken
// from what was resolved so far) within one budget of link expansions, and
// the prefix test compares whole path components of real paths only. So no
// link, "..", letter case or missing name leads outside the allowed folders
// or tells anything of what lies there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/posix_file.h"

namespace tarnik::qor::mcp {

class ZktSandbox {
 public:
  // Links one resolution follows in all before it gives up, as the kernel
  // does; bounds chains, loops and links that multiply at every level.
  static constexpr int kMaxLinks = 40;

  ZktSandbox() = default;

  // The real paths of the folders, in order and without duplicates; empty
  // strings are skipped. Raises ArgumentError (Japanese) for a folder that is
  // not an existing folder or whose real path cannot be followed.
  static ZktSandbox Create(const std::vector<std::string>& folders);

  const std::vector<std::string>& Folders() const { return folders_; }

  // The real path when it lies inside an allowed folder (or inside the
  // extra root, a real folder such as the samples), else nothing. A relative
  // path is taken relative to the first allowed folder.
  std::optional<std::string> Resolve(const std::string& path, const std::optional<std::string>& extra_root) const;
  std::string Refusal(const std::string& path) const;

  // `path` is `root` or lies below it, on whole components.
  static bool IsUnder(std::string_view path, std::string_view root);
  // An absolute path with "." and empty components dropped and each ".."
  // taking away the component before it, as text ("/.." is "/").
  static std::string Lexical(std::string_view absolute_path);
  // The real path of an absolute path whose "." and ".." were already
  // removed as text, looking only at names inside the real folders `roots`:
  // the way down to a root is taken as the roots' own paths spell it, and a
  // link that leads out of every root gives nothing. A path whose tail does
  // not exist keeps that tail as written.
  static std::optional<std::string> ResolveWithin(const std::string& path, const std::vector<std::string>& roots);
  // The real path of an absolute path, wherever it leads (for the folders
  // the user allowed, never for a caller's path); nothing when a link cannot
  // be read, the links run over the budget or a folder on the way cannot be
  // looked at. A tail with ".." below a missing entry gives nothing.
  static std::optional<std::string> RealPath(const std::string& path);
  // The real path of one entry of a real folder inside `roots`: its link
  // target resolved within them, else the entry's own path.
  static std::optional<std::string> RealChild(const std::string& folder, const std::string& name,
                                              const std::vector<std::string>& roots);
  // An absolute path: `path` itself, or `base` + "/" + `path`, with nothing
  // collapsed.
  static std::string FullPath(const std::string& path, const std::string& base);
  // The process's current folder.
  static std::string CurrentFolder();

  // Opens a real path for reading without following any link on the way,
  // without waiting (a pipe or device never blocks the open), and only when
  // it is a regular file. Raises IoError (AccessDeniedError when refused by
  // permissions); a link or anything but a regular file is an IoError too.
  static PosixFile OpenRegular(const std::string& real_path);
  // Opens a real folder for listing, without following any link on the way
  // or at its end; an invalid file when that fails.
  static PosixFile OpenFolder(const std::string& real_path);
  // What lstat tells of a real path whose folders are reached without
  // following any link; false (with errno set) when that fails.
  static bool StatNoFollow(const std::string& real_path, struct stat& st);
  // Whether the real path names a regular file (no link followed).
  static bool IsRegularFile(const std::string& real_path);

  // Calls `observer` with every path a resolution looks up on disk (an empty
  // function stops it), so tests can see that nothing outside was touched.
  static void ObserveLookupsForTesting(std::function<void(const std::string&)> observer);

 private:
  explicit ZktSandbox(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  std::vector<std::string> folders_;
};

}  // namespace tarnik::qor::mcp
