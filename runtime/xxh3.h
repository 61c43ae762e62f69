// XXH3-64 with seed 0: the checksum of every structure zkt stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnik {

uint64_t Xxh3(const void* data, size_t size);
inline uint64_t Xxh3(std::span<const std::byte> bytes) { return Xxh3(bytes.data(), bytes.size()); }
inline uint64_t Xxh3(std::string_view text) { return Xxh3(text.data(), text.size()); }

// Incremental form, for checksums over data that arrives in pieces.
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  void Update(const void* data, size_t size);
  uint64_t Digest() const;

 private:
  void* state_;
};

}  // namespace tarnik
