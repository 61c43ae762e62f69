// Exact byte search for one needle, tuned for scanning large buffers: the two
// rarest bytes of the needle are tested for many starts at once and the whole
// needle is compared only where both agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnik::core {

class NeedleSearcher {
 public:
  NeedleSearcher() = default;
  explicit NeedleSearcher(std::string needle);

  const std::string& Needle() const { return needle_; }
  // Leftmost occurrence at or after `from`, or -1. An empty needle is found at `from`.
  int64_t IndexOf(std::span<const std::byte> data, int64_t from = 0) const {
    return IndexOf(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size()), from);
  }
  int64_t IndexOf(std::string_view data, int64_t from = 0) const {
    return IndexOf(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size()), from);
  }
  int64_t IndexOf(const uint8_t* data, int64_t length, int64_t from) const;

 private:
  std::string needle_;
  int32_t rare_ = 0;    // position of the rarest byte
  int32_t second_ = 0;  // position of the next rarest, as far from the first as ties allow
};

}  // namespace tarnik::core
