// A container file reached without following any link, opened without
// waiting and known to be a regular file, held open while the container
// readers (which open files by path) read it, so that what they opened can
// be checked to be this same file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/text/posix_file.h"

namespace tarnik::qor::mcp {

class PinnedFile {
 public:
  // Raises what ZktSandbox::OpenRegular raises.
  explicit PinnedFile(const std::string& real_path);

  const std::string& Path() const { return path_; }
  int Fd() const { return file_.Fd(); }
  int64_t Length() const { return static_cast<int64_t>(stat_.st_size); }
  const timespec& ModifiedTime() const { return stat_.st_mtim; }
  dev_t Device() const { return stat_.st_dev; }
  ino_t Inode() const { return stat_.st_ino; }

  // The file starts with the magic and version of a current container.
  bool IsCurrentContainer() const;
  // The descriptor refers to this file.
  bool Same(int fd) const;
  // The path, walked again without links, still names this file.
  bool StillNamed() const;
  // Raises IoError unless StillNamed: the file was replaced while it was read.
  void CheckStillNamed() const;

 private:
  std::string path_;
  core::PosixFile file_;
  struct stat stat_{};
};

}  // namespace tarnik::qor::mcp
