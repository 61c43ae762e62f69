// A read-only ZIP archive (an Office package) with the entry lookup and
// entry streams the document converters need. Damage of the archive or of an
// entry is an InvalidDataError naming the entry; failures to read the file
// are IoErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace tarnik::core::documents {

class ZipPackage {
 public:
  // Opens the archive at path. A missing or unreadable file raises IoError;
  // a file that is no readable ZIP archive raises InvalidDataError.
  explicit ZipPackage(const std::string& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // The entry whose name equals name exactly, else the first (in archive
  // order) that equals it ignoring ASCII case; nothing when there is none.
  std::optional<uint64_t> Entry(std::string_view name) const;
  // The entry's uncompressed size as the archive records it.
  uint64_t Size(uint64_t index) const;
  // The entry's stored (compressed) size as the archive records it.
  uint64_t CompressedSize(uint64_t index) const;
  std::string Name(uint64_t index) const;

  // A forward-only stream over one entry's uncompressed bytes.
  class EntryStream {
   public:
    EntryStream(ZipPackage& package, uint64_t index);
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;
    // Up to size bytes; 0 at the end. Damage raises InvalidDataError.
    size_t Read(char* buffer, size_t size);
    const std::string& Name() const { return name_; }

   private:
    zip_file* file_ = nullptr;
    std::string name_;
  };

 private:
  zip* archive_ = nullptr;
};

}  // namespace tarnik::core::documents
