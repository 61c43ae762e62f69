// A growable UTF-8 byte buffer with the writers the OSM XML rendering needs:
// decimal numbers, nanodegree coordinates, timestamps and escaped strings,
// all written straight into the buffer without temporaries.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace tarnik::qor::pbf {

class PbfXmlBuffer {
 public:
  // The most text one buffer holds: four times the largest raw block. Every
  // reference to a string copies it, so a few kilobytes of crafted block can
  // otherwise ask for gigabytes on each render thread.
  static constexpr size_t kMaxLength = 128u << 20;

  explicit PbfXmlBuffer(size_t capacity = 1 << 20, size_t max_length = kMaxLength)
      : data_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity), max_length_(max_length) {}

  // Room for n bytes at the end (the caller then calls Commit with what it
  // used). Grows to the larger of twice the size and what is needed, at most
  // to the buffer's largest length; beyond it raises the InvalidDataError
  // "pbf: a block renders to more than <max> bytes of text".
  uint8_t* Reserve(size_t n) {
    if (length_ + n > capacity_) Grow(length_ + n);
    return data_.get() + length_;
  }
  void Commit(size_t n) { length_ += n; }

  void Write(std::string_view bytes) {
    std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    length_ += bytes.size();
  }
  void Write(std::span<const uint8_t> bytes) {
    std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    length_ += bytes.size();
  }
  // A signed decimal number.
  void WriteNumber(int64_t value);
  // Nanodegrees as decimal degrees: "51.5", "-0.12", "13", "0.000000001".
  void WriteCoordinate(int64_t nanodegrees);
  // Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ; ArgumentOutOfRangeError
  // outside the years 1 to 9999.
  void WriteTimestamp(int64_t seconds);
  // The bytes with XML's special characters and every control byte escaped,
  // so that no value can break a line.
  void WriteEscaped(std::span<const uint8_t> bytes);
  void WriteEscaped(std::string_view text) {
    WriteEscaped(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  const uint8_t* Data() const { return data_.get(); }
  size_t Length() const { return length_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_.get()), length_}; }
  void Clear() { length_ = 0; }

 private:
  void Grow(size_t needed);
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t max_length_;
  size_t length_ = 0;
};

}  // namespace tarnik::qor::pbf
