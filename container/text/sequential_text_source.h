// A forward-only stream of expanded UTF-8 text that a container is built
// from: compressed, transcoded, converted and merged inputs all arrive this
// way. The builder pulls whole blocks, asks the source to describe itself in
// the metadata, and lets it check at the end that it was read completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "container/format/sidecar_source.h"

namespace tarnik::qor {

class ISequentialTextSource {
 public:
  // The CRC-32 (gzip/ZIP form, finished) of the last n expanded bytes
  // delivered so far.
  using SuffixCrc = std::function<uint32_t(int64_t n)>;

  virtual ~ISequentialTextSource() = default;

  // Copies the next text bytes to the start of `destination` and returns
  // their number. Fills the destination completely unless the text ends, so
  // that each call becomes exactly one container block; 0 (or less) at the end.
  virtual int32_t ReadBlock(std::span<std::byte> destination) = 0;
  // Bytes of the underlying file consumed so far (progress; may be asked from
  // another thread while ReadBlock runs).
  virtual int64_t CompressedPosition() const = 0;
  // Length of the underlying file; below 1 when unknown.
  virtual int64_t CompressedLength() const = 0;
  // The record that describes this input in the container metadata.
  virtual SidecarSource Source() const = 0;
  // The records of all inputs of a source that joins several.
  virtual std::optional<std::vector<SidecarSource>> AllSources() const { return std::nullopt; }
  // Extra data stored under the metadata key "pbf".
  // None by default.
  virtual std::optional<nlohmann::ordered_json> ExtraMetadata() const;
  // Whether the builder must keep a CRC-32 of every expanded byte for
  // VerifyComplete. Asked once, possibly while ReadBlock runs on another thread.
  virtual bool NeedsWholeCrc() const = 0;
  // After the last block: raises when the input was not read completely and
  // correctly. `crc` is the finished CRC-32 of all `written` bytes (0 when
  // none was kept); `suffix_crc` may be empty.
  virtual void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) = 0;
  // Releases files and decoders; safe to call twice. The destructor does the
  // same for sources that were not disposed.
  virtual void Dispose() {}
};

}  // namespace tarnik::qor
