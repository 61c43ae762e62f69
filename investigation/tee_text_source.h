// A text source that hands every block it reads on to a pushed byte source
// as well, so the container builder and a search read one decoding of the
// input. Everything else is the inner source's.
#pragma once

#include "container/text/sequential_text_source.h"
#include "investigation/pushed_byte_source.h"

namespace tarnik::qor::investigation {

class TeeTextSource final : public ISequentialTextSource {
 public:
  // Both stay the caller's.
  TeeTextSource(ISequentialTextSource& inner, PushedByteSource& pushed) : inner_(inner), pushed_(pushed) {}

  // The end (0 or less) completes the pushed source; an error of the inner
  // source completes it with that error and is raised to the builder too.
  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return inner_.CompressedPosition(); }
  int64_t CompressedLength() const override { return inner_.CompressedLength(); }
  SidecarSource Source() const override { return inner_.Source(); }
  std::optional<std::vector<SidecarSource>> AllSources() const override { return inner_.AllSources(); }
  std::optional<nlohmann::ordered_json> ExtraMetadata() const override { return inner_.ExtraMetadata(); }
  bool NeedsWholeCrc() const override { return inner_.NeedsWholeCrc(); }
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override {
    inner_.VerifyComplete(written, crc, suffix_crc);
  }
  // The inner source belongs to the caller.
  void Dispose() override {}

 private:
  ISequentialTextSource& inner_;
  PushedByteSource& pushed_;
};

}  // namespace tarnik::qor::investigation
