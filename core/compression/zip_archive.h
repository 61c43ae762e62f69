// A ZIP archive opened for reading: its entries with their names, sizes and
// CRC-32, and a forward-only stream of any member's decompressed bytes. The
// one reader of ZIP files: merged inputs, Office packages and the document
// probe all open archives through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/byte_stream.h"
#include "runtime/errors.h"

struct zip;

namespace tarnik::core {

// A member's data did not pass the archive's own check at its end: fewer or
// more bytes than recorded, or another CRC-32. Callers that report such a
// member in their own words catch this kind.
class ZipEntryCheckError : public InvalidDataError {
 public:
  using InvalidDataError::InvalidDataError;
};

// How an archive is opened and what its errors say.
struct ZipOpenOptions {
  // Names exactly as stored: Office packages name their parts in bytes that
  // are compared as they are, never decoded.
  bool RawNames = false;
  // Messages carry only libzip's words (an entry's prefixed with its name),
  // without the "zip: <path>: " lead, for callers that quote them inside a
  // sentence of their own that already names the file.
  bool BareMessages = false;
  // A member that ends before or after its recorded size raises
  // ZipEntryCheckError at its end.
  bool CheckLength = true;
};

class ZipArchive {
 public:
  struct Entry {
    // Position in the central directory.
    uint64_t Index = 0;
    // Full path inside the archive, as UTF-8 (names stored in a legacy code
    // page are read as CP437, the ZIP default, so a name is always valid
    // UTF-8); the stored bytes unchanged when opened with RawNames.
    std::string Name;
    int64_t Size = 0;
    int64_t CompressedSize = 0;
    uint32_t Crc = 0;

    // Folder entries end in "/".
    bool IsDirectory() const { return !Name.empty() && Name.back() == '/'; }
  };

  using Options = ZipOpenOptions;

  // Opens the archive at `path` and reads its central directory. A file that
  // cannot be opened raises IoError (AccessDeniedError when not permitted); a
  // file that is no readable ZIP archive raises InvalidDataError.
  static std::unique_ptr<ZipArchive> Open(const std::string& path, const Options& options = {});
  // The same for a file already open for reading at `fd`, which stays open
  // and the caller's; the archive reads through a duplicate of it.
  static std::unique_ptr<ZipArchive> OpenDescriptor(int fd, const Options& options = {});
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::string& Path() const { return path_; }
  // Every entry, in central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }
  // The entry whose name equals `name` exactly; null when there is none.
  const Entry* Find(std::string_view name) const;
  // The entry whose name equals `name` exactly, else the first (in
  // central-directory order) that equals it ignoring ASCII case; null when
  // there is neither.
  const Entry* FindFoldingCase(std::string_view name) const;

  // A stream of the entry's decompressed bytes. Damaged data raises
  // InvalidDataError naming the entry; a short or altered member raises
  // ZipEntryCheckError when its end is reached. The stream keeps the archive
  // open, but streams of one archive must not be read on two threads at once.
  std::unique_ptr<InputStream> OpenEntry(const Entry& entry) const;

 private:
  ZipArchive(std::string path, std::shared_ptr<zip> archive, const Options& options);
  static std::unique_ptr<ZipArchive> FromDescriptor(int fd, const std::string& path, const Options& options);

  std::string path_;
  Options options_;
  std::shared_ptr<zip> archive_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
};

}  // namespace tarnik::core
