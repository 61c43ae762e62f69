// How far a file-backed text source has read its file, readable from another
// thread (a progress report) while the source reads, and still answerable
// after the source was disposed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/text/byte_stream.h"

namespace tarnik::qor {

// The progress a file stream leaves behind: bytes read so far and whether
// the stream was closed.
struct FileProgress {
  std::atomic<int64_t> Position{0};
  std::atomic<bool> Closed{false};
};

// A file read front to back (sequential-access hint) that publishes its
// progress. The decoder that reads it may own it; the text source keeps the
// progress.
class TrackedFileStream final : public core::InputStream {
 public:
  // Opens the file; errors of the open propagate.
  explicit TrackedFileStream(const std::string& path);
  ~TrackedFileStream() override;
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;
  int64_t Length() const { return file_.Length(); }
  const std::shared_ptr<FileProgress>& Progress() const { return progress_; }

 private:
  core::FileInputStream file_;
  std::shared_ptr<FileProgress> progress_;
};

class SequentialPosition {
 public:
  // The stream's position, or `fallback` once it was closed.
  static int64_t Of(const FileProgress& progress, int64_t fallback) {
    return progress.Closed.load(std::memory_order_acquire) ? fallback
                                                           : progress.Position.load(std::memory_order_relaxed);
  }
};

}  // namespace tarnik::qor
