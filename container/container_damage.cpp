/*
 * Takes a file's identity from a stat of a descriptor or a path, and carries it in the error for a
 * damaged block, so that two looks at a container can be compared field by field.
 */
#include "container/container_damage.h"

#include <sys/stat.h>

namespace tarnik::qor {

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  // Seconds and nanoseconds are joined in one 64-bit count, so two writes within the same second
  // can still differ: 5 s and 7 ns give 5,000,000,007.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> FileIdentity::OfOpen(int fd) {
  struct stat st {};
  // A negative descriptor gives nothing without a system call.
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::optional<FileIdentity> FileIdentity::OfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::string FileIdentity::ToString() const {
  return "FileIdentity { Device = " + std::to_string(Device) + ", Inode = " + std::to_string(Inode) +
         ", Size = " + std::to_string(Size) + ", ModifiedNanoseconds = " + std::to_string(ModifiedNanoseconds) + " }";
}

ContainerDamagedError::ContainerDamagedError(std::string container, int64_t block,
                                             std::optional<FileIdentity> identity)
    : InvalidDataError("tnkz block " + std::to_string(block) + ": checksum mismatch (file corrupted)"),
      container_(std::move(container)),
      block_(block),
      identity_(identity) {}

}  // namespace tarnik::qor
