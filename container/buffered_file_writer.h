// Writes a file through a large buffer with explicit positioning; the
// container writers put blocks and tables through it and the header last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik::qor {

class BufferedFileWriter {
 public:
  // Neither mode follows a link at the path's last name or opens anything
  // but a regular file; a file is never emptied by opening it.
  enum class Mode {
    CreateNew,         // fails when the file exists
    OpenExisting,      // the file must exist; its bytes are kept
  };
  static constexpr size_t kDefaultBuffer = 1 << 20;

  BufferedFileWriter(const std::string& path, Mode mode, size_t buffer_size = kDefaultBuffer);
  // Writes through a file that is open for writing already; `path` names it
  // in errors.
  BufferedFileWriter(PosixFile file, const std::string& path, size_t buffer_size = kDefaultBuffer);
  // Closes without reporting errors (after a failure nothing more is wanted).
  ~BufferedFileWriter();
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return file_.IsOpen(); }
  int Fd() const { return file_.Fd(); }
  int64_t Position() const { return position_ + static_cast<int64_t>(used_); }
  void Seek(int64_t position);
  void Write(std::span<const std::byte> bytes);
  void Write(const void* data, size_t size) { Write({static_cast<const std::byte*>(data), size}); }
  void Flush();
  // Cuts or extends the file (after flushing).
  void SetLength(int64_t length);
  // Flushes and closes; raises IoError when any of it fails.
  void Close();

 private:
  std::string path_;
  PosixFile file_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
  int64_t position_ = 0;  // file position of buffer_[0]
};

}  // namespace tarnik::qor
