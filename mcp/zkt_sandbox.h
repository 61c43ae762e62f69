// The allowed folders of the agent tool server and the only gate through
// which its tools reach the file system. Paths are resolved the way the
// kernel walks them (links followed from a link-free prefix, "." skipped,
// ".." taken from what was resolved so far), and the prefix test compares
// whole path components of such real paths only, so no link, ".." or
// letter case leads outside the allowed folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/posix_file.h"

namespace tarnik::qor::mcp {

class ZktSandbox {
 public:
  // Links followed within one resolution before it gives up; bounds chains
  // and loops.
  static constexpr int kMaxLinkDepth = 40;

  ZktSandbox() = default;

  // The real paths of the folders, in order and without duplicates; empty
  // strings are skipped. Raises ArgumentError (Japanese) for a folder that is
  // not an existing folder or whose real path cannot be followed.
  static ZktSandbox Create(const std::vector<std::string>& folders);

  const std::vector<std::string>& Folders() const { return folders_; }

  // The real path when it lies inside an allowed folder (or inside the
  // extra root), else nothing. A relative path is taken relative to the
  // first allowed folder.
  std::optional<std::string> Resolve(const std::string& path, const std::optional<std::string>& extra_root) const;
  std::string Refusal(const std::string& path) const;

  // `path` is `root` or lies below it, on whole components.
  static bool IsUnder(std::string_view path, std::string_view root);
  // The real path of an absolute path, or nothing when a link cannot be
  // read, the links nest too deep, or a folder on the way cannot be looked
  // at. A path whose tail does not exist keeps that tail as written ("."
  // dropped); a tail with ".." names nothing and gives nothing.
  static std::optional<std::string> RealPath(const std::string& path, int depth = 0);
  // The real path of one entry of a real folder: its link target resolved,
  // else the entry's own path.
  static std::optional<std::string> RealChild(const std::string& folder, const std::string& name);
  // An absolute path: `path` itself, or `base` + "/" + `path`, with nothing
  // collapsed (a ".." must be resolved against real folders).
  static std::string FullPath(const std::string& path, const std::string& base);
  // The process's current folder.
  static std::string CurrentFolder();

  // Opens a real path for reading without following any link on the way,
  // without waiting (a pipe or device never blocks the open), and only when
  // it is a regular file. Raises IoError (AccessDeniedError when refused by
  // permissions); a link or anything but a regular file is an IoError too.
  static core::PosixFile OpenRegular(const std::string& real_path);
  // Whether the real path names a regular file (no link followed).
  static bool IsRegularFile(const std::string& real_path);

 private:
  explicit ZktSandbox(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  std::vector<std::string> folders_;
};

}  // namespace tarnik::qor::mcp
