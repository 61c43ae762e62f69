// Small helpers on paths and names: whether two spellings reach one file,
// quiet deletion, names made safe to join to a folder, and a name without
// its compression extension.
#pragma once

#include <string>

#include "core/compression/compressed_formats.h"

namespace tarnik::core {

class FilePaths {
 public:
  // Both paths made absolute compare equal, ignoring letter case.
  static bool SamePath(const std::string& a, const std::string& b);
  // Both paths reach one file: the same device and inode when both exist
  // (any spelling, a symbolic link, another hard link); otherwise the same
  // path once links are followed as far as they lead, ignoring letter case,
  // so that a file still to be made is matched by the name it will have.
  static bool SameFile(const std::string& a, const std::string& b);
  // Deletes the file when it exists; failures are ignored.
  static void TryDelete(const std::string& path);
  // "\\" read as "/"; a path that starts with "/" or has a ".." segment is
  // reduced to its file name, so it stays inside the folder it is joined to.
  static std::string SafeRelative(const std::string& path);
  // The name without the first extension of the kind's list that ends it
  // (ignoring case).
  static std::string StripExtension(const std::string& name, CompressedKind kind);
};

}  // namespace tarnik::core
