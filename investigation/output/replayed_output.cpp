/*
 * Forwards the output of a repeated attempt from the point where the earlier ones stopped. Write
 * splits each piece at that point, checks the front part against the kept tail and passes the rest
 * on, while Keep maintains the tail that Now hands to the next attempt. Bytes before the tail are
 * counted but not compared.
 */
#include "investigation/output/replayed_output.h"

#include <algorithm>
#include <cstring>

namespace tarnik::qor::investigation {

ReplayedOutput::ReplayedOutput(core::OutputStream& inner, Written before)
    : inner_(inner), before_(std::move(before)) {
  tail_.reserve(kCompared);
}

void ReplayedOutput::Write(std::span<const std::byte> bytes) {
  if (produced_ < before_.Bytes) {
    const size_t dropped = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()),
                                                                  before_.Bytes - produced_));
    // The part of the dropped bytes that falls on the kept tail of the
    // earlier output must equal it.
    const int64_t tail_start = before_.Bytes - static_cast<int64_t>(before_.Tail.size());
    // With 9000 bytes written and a tail of 4096, tail_start is 4904. A first piece of 5000 bytes
    // then has its last 96 bytes compared.
    const int64_t from = std::max(produced_, tail_start);
    const int64_t to = produced_ + static_cast<int64_t>(dropped);
    if (from < to &&
        std::memcmp(bytes.data() + (from - produced_), before_.Tail.data() + (from - tail_start),
                    static_cast<size_t>(to - from)) != 0) {
      throw OutputDivergedError();
    }
    // Dropped bytes enter the tail too, so it is right once this attempt passes the earlier one.
    Keep(bytes.first(dropped));
    produced_ += static_cast<int64_t>(dropped);
    bytes = bytes.subspan(dropped);
  }
  if (bytes.empty()) return;
  Keep(bytes);
  produced_ += static_cast<int64_t>(bytes.size());
  inner_.Write(bytes);
}

void ReplayedOutput::Keep(std::span<const std::byte> bytes) {
  if (bytes.size() >= kCompared) {
    tail_.assign(reinterpret_cast<const char*>(bytes.data() + bytes.size() - kCompared), kCompared);
    return;
  }
  const size_t overflow = tail_.size() + bytes.size() > kCompared ? tail_.size() + bytes.size() - kCompared : 0;
  if (overflow > 0) tail_.erase(0, overflow);
  tail_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ReplayedOutput::Written ReplayedOutput::Now() const {
  if (produced_ <= before_.Bytes) return before_;
  return Written{produced_, tail_};
}

void ReplayedOutput::CheckComplete() const {
  if (produced_ < before_.Bytes) throw OutputDivergedError();
}

}  // namespace tarnik::qor::investigation
