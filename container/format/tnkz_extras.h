// The directory of a container's extra sections: a checked record at the end
// of the container (or of its side file `<container>.x`) that lists where
// each section lies and binds them to one content of the container, so
// sections of older content are never used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/text/byte_source.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class TnkzExtras {
 public:
  static constexpr int32_t kVersion = 1;
  static constexpr int32_t kMinRecord = 40;
  static constexpr int32_t kMaxRecord = 1'048'576;
  static constexpr int32_t kFooterBytes = 12;
  static constexpr char kMagic[] = "TNKZXSEC";
  static constexpr char kMetaMagic[] = "TNKZMETA";

  // Section kinds.
  static constexpr int32_t kSkeleton = 1;
  static constexpr int32_t kMarks = 2;
  static constexpr int32_t kDeclined = 3;
  static constexpr int32_t kBuildLog = 4;

  // Identifies one content of a container.
  struct Key {
    int64_t Total = 0;
    int32_t BlockSize = 0;
    int32_t Blocks = 0;
    uint64_t OffsetsHash = 0;
    bool operator==(const Key&) const = default;
    std::string ToString() const;
    // From an in-memory offset table of Blocks + 1 entries.
    static Key Of(int64_t total, int32_t block_size, std::span<const int64_t> offsets);
  };

  struct Entry {
    int32_t Kind = 0;
    int64_t Offset = 0;
    int64_t Length = 0;
    bool operator==(const Entry&) const = default;
    std::string ToString() const;
  };

  // Buffered output of Append; sections write their bytes through it.
  class Output {
   public:
    Output(int fd, int64_t position, size_t buffer_bytes);
    void Write(const void* data, size_t size);
    void Write(std::span<const uint8_t> bytes) { Write(bytes.data(), bytes.size()); }
    void Flush();
    int64_t Position() const { return position_ + static_cast<int64_t>(used_); }

   private:
    FileHandle file_;
    int64_t position_;  // file position of buffer_[0]
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
  };
  using Writer = std::function<void(Output&)>;
  using Section = std::pair<int32_t, Writer>;

  // The content key of the container at `path`, read from its header and
  // offset table; nothing for a file that is not a readable container.
  static std::optional<Key> KeyOf(const std::string& path);

  // Where the sections of a container live: the container itself or its side
  // file `<container>.x`.
  struct Location {
    bool Found = false;
    std::string Path;
    TnkzExtras::Entry Entry;
    // Found in the side file (for the search over open files, which has no path).
    bool InSideFile = false;
  };
  static std::string SidePath(const std::string& container) { return container + ".x"; }
  // The newest entry of `kind` in the first of container and side file that
  // has a directory for `key` (that file decides, whether or not it has the kind).
  static Location Locate(const std::string& container, const Key& key, int32_t kind);
  // The same over a container file and a side file that are already open
  // (the side file may be closed: there is none).
  static Location Locate(const PosixFile& container, const PosixFile& side, const Key& key, int32_t kind);
  // The directory for `key` in the file; empty when there is none or the
  // file cannot be read.
  static std::vector<Entry> Read(const std::string& path, const Key& key);
  static std::vector<Entry> Read(const PosixFile& file, const Key& key);
  static std::optional<std::vector<Entry>> Read(core::IByteSource& stream, const Key& key);
  // Where a directory footer may end, in the order to try.
  static std::vector<int64_t> TrailerEnds(core::IByteSource& stream, int64_t length);
  static std::optional<std::vector<Entry>> TryReadAt(core::IByteSource& stream, int64_t end, const Key& key);
  // Appends the sections and a new directory (keeping the entries of other
  // kinds of the current one). On failure the file is cut back to its old
  // length and the failure passed on. A file that ends with a metadata
  // footer (a container) ends with a copy of it again afterwards; when the
  // sections' `lengths` are given, that copy is written first, at the new
  // end, so that the file ends with it at every moment of the append, also
  // when the append is killed half way.
  static void Append(const std::string& path, const Key& key, const std::vector<Section>& sections,
                     std::span<const int64_t> lengths = {});
  // The same into the file open for reading and writing at `fd` (which
  // stays open); `path` names it in failures.
  static void Append(int fd, const std::string& path, const Key& key, const std::vector<Section>& sections,
                     std::span<const int64_t> lengths = {});
};

}  // namespace tarnik::qor
