// A byte source over the first block of a text being built, so that the
// encoding and newline detection can look at it before the build starts.
#pragma once

#include <cstring>
#include <span>

#include "core/text/byte_source.h"

namespace tarnik::qor {

class HeadByteSource final : public core::IByteSource {
 public:
  explicit HeadByteSource(std::span<const std::byte> head) : head_(head) {}
  int64_t Length() const override { return static_cast<int64_t>(head_.size()); }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    if (offset < 0 || offset >= Length()) return 0;
    const size_t n = std::min(destination.size(), head_.size() - static_cast<size_t>(offset));
    std::memcpy(destination.data(), head_.data() + offset, n);
    return static_cast<int32_t>(n);
  }

 private:
  std::span<const std::byte> head_;
};

}  // namespace tarnik::qor
