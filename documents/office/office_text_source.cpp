/*
 * Adapts the line stream to the container's text source: ReadBlock drives the conversion, whose
 * callback stores a fraction that CompressedPosition scales to file bytes.
 */
#include "documents/office/office_text_source.h"

#include <algorithm>

#include "documents/office/office_sidecar_kinds.h"

namespace tarnik::core::documents {

OfficeTextSource::OfficeTextSource(const std::string& path, int kind, bool raw)
    : source_(qor::SidecarSource::FromFile(OfficeSidecarKinds::KindOf(kind, raw), path)),
      length_(source_.CompressedLength),
      stream_(OfficeText::Lines(path, kind, raw, [this](double fraction) {
        progress_.store(fraction, std::memory_order_relaxed);
      })) {}

OfficeTextSource::~OfficeTextSource() { Dispose(); }

int32_t OfficeTextSource::ReadBlock(std::span<std::byte> destination) {
  return static_cast<int32_t>(stream_.Read(destination));
}

int64_t OfficeTextSource::CompressedPosition() const {
  // Relaxed order is enough because the fraction guards no other data. At 0.5, a file of 1000
  // bytes reports 500.
  double fraction = std::clamp(progress_.load(std::memory_order_relaxed), 0.0, 1.0);
  return static_cast<int64_t>(fraction * static_cast<double>(length_));
}

}  // namespace tarnik::core::documents
