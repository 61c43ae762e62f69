// Splits an OSM PBF file into its blobs (BlobHeader + Blob messages) and
// decompresses a blob's payload. Reads sequentially through a 1 MiB buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/posix_file.h"

namespace tarnik::qor::pbf {

class PbfBlobReader {
 public:
  static constexpr int32_t kMaxBlobBytes = 67'108'864;    // 64 MiB
  static constexpr int32_t kMaxBlockBytes = 33'554'432;   // 32 MiB

  enum Kind : int { kHeader = 0, kData = 1, kOther = 2 };

  // Opens the file; IoError when it cannot be opened.
  explicit PbfBlobReader(const std::string& path);
  ~PbfBlobReader();
  PbfBlobReader(const PbfBlobReader&) = delete;
  PbfBlobReader& operator=(const PbfBlobReader&) = delete;

  // The next blob's kind and Blob message bytes; false at the clean end of
  // the file. Structural damage raises InvalidDataError ("pbf: ...").
  bool Read(int& kind, std::vector<uint8_t>& data);

  // Bytes of the file consumed so far.
  int64_t Position() const { return position_.load(std::memory_order_relaxed); }
  int64_t Length() const { return length_; }
  // Closes the file; later reads fail with ObjectDisposedError.
  void Dispose();

  // The decompressed block of a Blob message.
  static std::vector<uint8_t> Inflate(std::span<const uint8_t> blob);
  // The same into out, whose capacity is reused (render threads keep one).
  static void Inflate(std::span<const uint8_t> blob, std::vector<uint8_t>& out);
  static std::vector<uint8_t> Unzip(std::span<const uint8_t> payload, int32_t raw_size);
  static std::vector<uint8_t> Unzstd(std::span<const uint8_t> payload, int32_t raw_size);
  static void Unzip(std::span<const uint8_t> payload, int32_t raw_size, std::vector<uint8_t>& out);
  static void Unzstd(std::span<const uint8_t> payload, int32_t raw_size, std::vector<uint8_t>& out);

 private:
  // Up to n bytes into dest; fewer only at the end of the file.
  size_t ReadSome(uint8_t* dest, size_t n);
  void ReadExactly(uint8_t* dest, size_t n, const char* what);

  PosixFile file_;
  int64_t length_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  std::atomic<int64_t> position_{0};
};

}  // namespace tarnik::qor::pbf
