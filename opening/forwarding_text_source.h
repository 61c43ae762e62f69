// A text source that stands in front of another one and answers everything
// from it; a wrapper overrides only what it adds to the reading.
#pragma once

#include "container/text/sequential_text_source.h"

namespace tarnik::qor {

class ForwardingTextSource : public ISequentialTextSource {
 public:
  // The inner source stays the caller's.
  explicit ForwardingTextSource(ISequentialTextSource& inner) : inner_(inner) {}

  int32_t ReadBlock(std::span<std::byte> destination) override { return inner_.ReadBlock(destination); }
  int64_t CompressedPosition() const override { return inner_.CompressedPosition(); }
  int64_t CompressedLength() const override { return inner_.CompressedLength(); }
  SidecarSource Source() const override { return inner_.Source(); }
  std::optional<std::vector<SidecarSource>> AllSources() const override { return inner_.AllSources(); }
  std::optional<nlohmann::ordered_json> ExtraMetadata() const override;
  bool NeedsWholeCrc() const override { return inner_.NeedsWholeCrc(); }
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override {
    inner_.VerifyComplete(written, crc, suffix_crc);
  }
  // The inner source belongs to the caller.
  void Dispose() override {}

 protected:
  ISequentialTextSource& inner_;
};

}  // namespace tarnik::qor
