// A container file reached without following any link, opened without
// waiting and known to be a regular file. Everything a tool call reads of
// the container goes through this one open file (and copies of its
// descriptor), never through the path again, so a name swapped for a link
// or another file meanwhile changes nothing of what is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik::qor::mcp {

class PinnedFile {
 public:
  // Raises what ZktSandbox::OpenRegular raises.
  explicit PinnedFile(const std::string& real_path);

  const std::string& Path() const { return path_; }
  int Fd() const { return file_.Fd(); }
  const PosixFile& File() const { return file_; }
  int64_t Length() const { return static_cast<int64_t>(stat_.st_size); }
  const timespec& ModifiedTime() const { return stat_.st_mtim; }
  dev_t Device() const { return stat_.st_dev; }
  ino_t Inode() const { return stat_.st_ino; }

  // The file starts with the magic and version of a current container.
  bool IsCurrentContainer() const;
  // The side file of the container (path + ".x"), reached the same way;
  // an invalid file when there is none or it is anything but a regular file.
  PosixFile OpenSideFile() const;

 private:
  std::string path_;
  PosixFile file_;
  struct stat stat_{};
};

}  // namespace tarnik::qor::mcp
