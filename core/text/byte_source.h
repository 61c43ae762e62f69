// The one random-access byte interface every scanner reads through, and the
// file-backed sources of the core library. All reads are positional, so any
// number of threads may read one source at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/cancellation.h"

namespace tarnik::core {

class IByteSource {
 public:
  virtual ~IByteSource() = default;
  // Bytes the source holds now.
  virtual int64_t Length() const = 0;
  // Copies bytes at `offset` into the start of `destination`; returns how many.
  // 0 means nothing lies at `offset` (or the destination is empty). A short
  // result is not the end: callers that need more read again. A negative
  // offset raises ArgumentOutOfRangeError("offset").
  virtual int32_t Read(int64_t offset, std::span<std::byte> destination) = 0;
  // The same read for callers that can be cancelled. The default reads
  // synchronously and ignores the token; scanners check it before each read.
  virtual int32_t ReadAsync(int64_t offset, std::span<std::byte> destination,
                            const CancellationToken& cancellation) {
    return Read(offset, destination);
  }
  // Releases what the source holds; later reads raise ObjectDisposedError.
  virtual void Dispose() {}
};

// A descriptor shared by concurrent positional reads. Closing waits until the
// reads in flight have left, so a read never lands on a descriptor number the
// process has already reused for another file.
class SharedFd {
 public:
  void Set(int fd) { fd_.store(fd, std::memory_order_release); }
  // Marks the descriptor closed, waits for readers, then closes it.
  void Close();
  // Holds the descriptor open for the duration of one read; -1 once closed.
  class Use {
   public:
    explicit Use(SharedFd& owner);
    ~Use() { owner_.readers_.fetch_sub(1, std::memory_order_release); }
    int fd() const { return fd_; }

   private:
    SharedFd& owner_;
    int fd_;
  };
  int Peek() const { return fd_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};
  std::atomic<int> readers_{0};
};

// A file opened for random access. Its length is fixed at the open: bytes a
// growing file gains later are not visible through it.
class LiveFileByteSource final : public IByteSource {
 public:
  explicit LiveFileByteSource(const std::string& path);
  ~LiveFileByteSource() override;
  int64_t Length() const override { return length_.load(std::memory_order_acquire); }
  // Fills the destination unless the file became shorter since the open. A
  // real I/O error raises IoError: a failing disk must not pass for the end.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  void Dispose() override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  SharedFd fd_;
  std::atomic<int64_t> length_{0};
};

// A file opened for front-to-back scans, with the kernel's read-ahead hint.
// Its length can be refreshed while other threads read.
class SequentialFileByteSource final : public IByteSource {
 public:
  explicit SequentialFileByteSource(const std::string& path);
  ~SequentialFileByteSource() override;
  int64_t Length() const override { return length_.load(std::memory_order_acquire); }
  // Exactly one positional read; a short count is returned as is.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  // Takes the file's current length from the handle; errors keep the old one.
  int64_t Refresh();
  void Dispose() override;

 private:
  SharedFd fd_;
  std::atomic<int64_t> length_{0};
};

// A source over bytes held in memory (tests and small wrappers).
class MemoryByteSource final : public IByteSource {
 public:
  explicit MemoryByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;

 private:
  std::string bytes_;
};

struct FileInfo {
  std::string Path;  // absolute path of the final target
  bool Exists = false;
  int64_t Length = 0;
  int64_t LastWriteTicks = 0;  // UTC ticks (100 ns since 0001-01-01)
  int64_t CreationTicks = 0;   // birth time where the file system keeps one, else the change time
};

class LinkedFile {
 public:
  // Information of the file that `path` finally names, following a chain of
  // symbolic links. A relative path is made absolute against `base_folder`
  // when given, else against the current folder. A looping chain raises IoError.
  static FileInfo Info(const std::string& path, const std::string& base_folder = {});
};


}  // namespace tarnik::core
