// A plain file for positional reads while other processes may still write it
// (a search reads it while the appender builds its container from the same
// bytes). Its length is taken once, at the open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/text/byte_source.h"

namespace tarnik::qor {

class FileByteSource final : public core::IByteSource {
 public:
  explicit FileByteSource(const std::string& path);
  ~FileByteSource() override;
  int64_t Length() const override { return length_; }
  // Fills the destination up to Length, stopping early only when the file
  // became shorter.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  void Dispose() override;
  // The descriptor, for taking the source key from the very file read.
  int Handle() const { return fd_.Peek(); }

 private:
  std::string path_;
  core::SharedFd fd_;
  int64_t length_ = 0;
};

}  // namespace tarnik::qor
