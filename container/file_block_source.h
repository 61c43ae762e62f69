// Block-wise reading of a plain file for the container builder: block i is
// the BlockSize bytes at i x BlockSize (fewer for the last one), read
// completely, with the kernel's sequential read-ahead.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "container/format/sidecar_files.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class IBlockSource {
 public:
  virtual ~IBlockSource() = default;
  virtual int64_t Length() const = 0;
  // Reads block `index` of `block_size` bytes into the start of `destination`
  // and returns its length. A file shorter than Length raises EndOfStreamError.
  virtual int32_t ReadBlock(int64_t index, int32_t block_size, std::span<std::byte> destination) = 0;
  virtual void Dispose() {}
};

class FileBlockSource final : public IBlockSource {
 public:
  explicit FileBlockSource(const std::string& path);
  ~FileBlockSource() override { Dispose(); }
  int64_t Length() const override { return length_; }
  int32_t ReadBlock(int64_t index, int32_t block_size, std::span<std::byte> destination) override;
  void Dispose() override;
  // Up to destination.size() bytes from the start of the file, without moving
  // the block position.
  int32_t ReadHead(std::span<std::byte> destination);
  // The (length, time) key of the open file, both taken at the open.
  SidecarSourceKey Key() const { return key_; }

 private:
  std::string path_;
  PosixFile file_;
  int64_t length_ = 0;
  int64_t position_ = 0;
  SidecarSourceKey key_;
};

}  // namespace tarnik::qor
