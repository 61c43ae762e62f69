// A minimal reader of the Protocol Buffers wire format over a byte span, for
// the OSM PBF messages. Every read is bounds-checked: a damaged message raises
// InvalidDataError ("pbf: ...") instead of reading past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "runtime/errors.h"

namespace tarnik::qor::pbf {

struct ProtoReader {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t position = 0;

  ProtoReader() = default;
  ProtoReader(const uint8_t* d, int32_t n) : data(d), length(n) {}
  explicit ProtoReader(std::span<const uint8_t> bytes)
      : data(bytes.data()), length(static_cast<int32_t>(bytes.size())) {}

  bool AtEnd() const { return position >= length; }
  bool HasMore() const { return position < length; }

  [[noreturn]] static void Truncated() { throw InvalidDataError("pbf: a message ends in the middle of a field"); }

  // Base-128 groups, at most ten bytes; bits beyond 64 are dropped.
  uint64_t Varint() {
    // Fast path: one byte.
    if (position < length && data[position] < 0x80) return data[position++];
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (position >= length) Truncated();
      uint8_t b = data[position++];
      if (i < 9) value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      else value |= static_cast<uint64_t>(b & 0x01) << 63;
      if ((b & 0x80) == 0) return value;
    }
    throw InvalidDataError("pbf: varint too long");
  }

  int64_t Zigzag() {
    uint64_t v = Varint();
    return static_cast<int64_t>((v >> 1) ^ (0 - (v & 1)));
  }

  // A length-delimited value, checked against the end of the span.
  std::span<const uint8_t> Bytes() {
    uint32_t n = static_cast<uint32_t>(Varint());
    if (n > static_cast<uint32_t>(length - position)) Truncated();
    std::span<const uint8_t> out(data + position, n);
    position += static_cast<int32_t>(n);
    return out;
  }

  // A length-delimited value as a reader of its own.
  ProtoReader Sub() {
    auto b = Bytes();
    return ProtoReader(b.data(), static_cast<int32_t>(b.size()));
  }

  std::string String() {
    auto b = Bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  // Offset and length of a length-delimited value within the span, checked.
  std::pair<int32_t, int32_t> BytesSpan() {
    auto b = Bytes();
    return {static_cast<int32_t>(b.data() - data), static_cast<int32_t>(b.size())};
  }

  void Skip(uint32_t wire_type) {
    switch (wire_type) {
      case 0:
        Varint();
        break;
      case 1:
        if (length - position < 8) Truncated();
        position += 8;
        break;
      case 2:
        Bytes();
        break;
      case 5:
        if (length - position < 4) Truncated();
        position += 4;
        break;
      default:
        throw InvalidDataError("pbf: unknown wire type " + std::to_string(wire_type));
    }
  }
};

}  // namespace tarnik::qor::pbf
