// Random access to a container's expanded text. Every block is verified by
// its checksum before zstd sees it. Any number of threads may read at once:
// each keeps its own decoder, a two-block cache (a line crossing a block
// boundary read again and again costs nothing) and a read-ahead run of up to
// 16 compressed blocks for forward scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/container_damage.h"
#include "container/format/block_marks.h"
#include "container/format/zstd_block_decompressor.h"
#include "core/text/byte_source.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

namespace skeleton {
class SkeletonIndex;
}

class CompressedByteSource final : public core::IByteSource {
 public:
  // A reader of the container, or nothing for a missing, damaged, foreign or
  // (with a source path) stale container. Never raises for a bad file.
  // Whether an existing container's text starts with a UTF-32 byte-order
  // mark (such containers are refused); false for anything that cannot be
  // opened or read.
  static bool TnkzIsUtf32(const std::string& path);
  static std::unique_ptr<CompressedByteSource> TryOpen(const std::string& container_path,
                                                       const std::optional<std::string>& source_path = std::nullopt);
  // A reader over a container file that is already open (`path` only names
  // it in messages), with its side file when that is open too: every read,
  // the sections' included, goes through these two files and nothing is
  // opened by path, so what was checked when they were opened is what is
  // read, whatever the names come to mean meanwhile.
  static std::unique_ptr<CompressedByteSource> TryOpen(PosixFile file, std::string path,
                                                       PosixFile side_file);
  // TnkzIsUtf32 of a container file that is already open.
  static bool TnkzIsUtf32(const PosixFile& file);
  ~CompressedByteSource() override;

  int64_t Length() const override { return length_; }
  // Raises ContainerDamagedError "tnkz block <i>: checksum mismatch (file
  // corrupted)", InvalidDataError "... decompressed <n>, expected <m>", IoError "tnkz
  // truncated: ..." for a file cut short after the open, ObjectDisposedError
  // after Dispose.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  // Read for a scan that goes forward and stops at `horizon` (exclusive):
  // blocks the destination takes whole from their first byte are decoded
  // straight into it, without passing through the two slots, and read-ahead
  // takes no block that starts at or after the horizon, so a scan that visits
  // a few scattered blocks reads only those. Same bytes and errors as Read.
  int32_t ScanRead(int64_t offset, std::span<std::byte> destination, int64_t horizon);
  // Not while reads run on other threads. Safe twice.
  void Dispose() override;

  // Blocks decompressed by all threads since the open.
  int64_t BlocksDecompressed() const { return blocks_decompressed_.load(std::memory_order_relaxed); }
  const std::string& Path() const { return path_; }
  // The container file as it was when it was opened; nothing when the file
  // could not tell.
  const std::optional<FileIdentity>& Identity() const { return identity_; }
  int32_t BlockSize() const { return block_size_; }
  int32_t BlockCount() const { return static_cast<int32_t>(checksums_.size()); }
  std::span<const int64_t> Offsets() const { return offsets_; }
  std::span<const uint64_t> Checksums() const { return checksums_; }
  // The open container file, for readers of the sections stored after the
  // tail (positional reads only).
  const PosixFile& File() const { return file_; }

  // The container's line-shape index and block marks for its present
  // content, or nothing when it has no valid section of that kind. Opened on
  // first use and again when the container or its side file changes, so
  // sections added while the reader is open are picked up; an index handed
  // out stays usable until the reader is disposed.
  std::shared_ptr<skeleton::SkeletonIndex> Skeleton();
  std::shared_ptr<skeleton::BlockMarks::Index> Marks();

 private:
  struct PerThread {
    ZstdBlockDecompressor decompressor;
    std::unique_ptr<std::byte[]> current;
    int64_t current_block = -1;
    int32_t current_length = 0;
    std::unique_ptr<std::byte[]> previous;
    int64_t previous_block = -1;
    int32_t previous_length = 0;
    std::unique_ptr<std::byte[]> run;
    size_t run_capacity = 0;
    int64_t run_start = -1;
    int64_t run_count = 0;
    int64_t last_requested = -2;
  };

  CompressedByteSource(std::string path, PosixFile file, int64_t length, int32_t block_size,
                       std::vector<int64_t> offsets, std::vector<uint64_t> checksums);
  static std::unique_ptr<CompressedByteSource> Open(PosixFile file, std::string path,
                                                    const std::optional<std::string>& source_path);
  bool StartsWithUtf32Bom();
  int32_t ReadBlocks(int64_t offset, std::span<std::byte> destination, int64_t last_ahead, bool direct);
  void Decompress(PerThread& t, int64_t block, int64_t last_ahead);
  // Decodes `block` into `destination` (BlockSize bytes of room) after
  // checking it; returns its length.
  int64_t DecodeInto(PerThread& t, int64_t block, int64_t last_ahead, std::span<std::byte> destination);
  std::span<const std::byte> Fetch(PerThread& t, int64_t block, int64_t last_ahead);
  // Each thread's PerThread; defined with the reader so that TBB stays out
  // of this widely included header.
  struct PerThreadSlots;
  struct ExtraCache;
  ExtraCache& CurrentExtras();
  void ReleaseSections();

  std::string path_;
  PosixFile file_;
  std::optional<FileIdentity> identity_;
  // Opened on its files: sections are read from file_ and side_ only.
  bool on_open_files_ = false;
  PosixFile side_;
  int64_t length_;
  int32_t block_size_;
  std::vector<int64_t> offsets_;
  std::vector<uint64_t> checksums_;
  std::unique_ptr<PerThreadSlots> per_thread_;
  std::atomic<int64_t> blocks_decompressed_{0};
  std::atomic<bool> disposed_{false};
  // The section cache: the current entry is read without the lock; replaced
  // entries stay until disposal because other threads may still use them.
  std::mutex extras_lock_;
  std::atomic<ExtraCache*> extras_current_{nullptr};
  std::vector<std::unique_ptr<ExtraCache>> extras_;
};

}  // namespace tarnik::qor
