// Streaming conversion of one input to UTF-8 with folded line ends, for
// container builds: raw bytes arrive in pieces of any size and leave as UTF-8
// one complete line range at a time, so the codec always sees whole
// characters and the CR of a CR LF pair is never parted from its LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "container/text/newline_folding.h"
#include "core/text/text_encoding.h"
#include "runtime/buffer_pool.h"

namespace tarnik::qor {

class TranscodeDecoder;

class Utf8Transcoder {
 public:
  using Deliver = std::function<void(std::span<const std::byte>)>;

  // A line longer than this is converted in pieces at a character boundary
  // instead of being held whole.
  static constexpr int32_t kMaxPending = 67'108'864;
  static constexpr int32_t kInitialPending = 1'048'576;

  // Shift_JIS, EUC-JP (either table) and UTF-16.
  static bool Applies(const core::TextEncoding& encoding);
  // Applies(encoding), or UTF-8 that starts with a byte-order mark or whose
  // lines end in a lone CR: whether an input needs a transcoder at all.
  static bool Applies(const core::TextEncoding& encoding, NewlineFold fold, int32_t bom_length);
  // "shift_jis", "euc-jp", "utf-16le", "utf-16be" or "utf-8"; the name the
  // container's source record keeps. Other code pages raise UnsupportedError.
  static std::string NameOf(const core::TextEncoding& encoding);
  // The encoding a recorded name stands for (exact comparison), or null.
  static const core::TextEncoding* EncodingOf(std::string_view name);
  // The byte-order mark a restore writes back for a recorded name and mark length.
  static std::string BomOf(std::string_view name, int32_t bom_length);

  // `bom_length`: the mark found by detection (dropped from the output);
  // `cr_newlines`: the input's line-end unit is CR; `fold`: the fold decided on
  // the input's head.
  Utf8Transcoder(const core::TextEncoding& encoding, int32_t bom_length, bool cr_newlines, NewlineFold fold);
  ~Utf8Transcoder();
  Utf8Transcoder(const Utf8Transcoder&) = delete;
  Utf8Transcoder& operator=(const Utf8Transcoder&) = delete;

  // Takes the next raw bytes of the input, converts every complete line range
  // now available and hands the UTF-8 to `deliver`; keeps the rest.
  void Push(std::span<const std::byte> bytes, const Deliver& deliver);
  // Converts and delivers whatever is still held. Called once, after the last Push.
  void Finish(const Deliver& deliver);

  const std::string& Name() const { return name_; }
  int32_t BomLength() const { return bom_length_; }
  // Every raw byte received, byte-order mark included.
  int64_t InputBytes() const { return input_bytes_; }
  NewlineFold Fold() const { return fold_; }

 private:
  size_t LastNewlineEnd() const;
  size_t CharBoundary() const;
  size_t UnitLength(size_t at) const;
  void Transcode(std::span<const std::byte> range, const Deliver& deliver);
  size_t DecodeByLine(std::span<const std::byte> range, std::byte* out) const;
  int64_t CountNewlineUnits(std::span<const std::byte> range) const;

  const TranscodeDecoder* decoder_ = nullptr;
  core::CodePage code_page_;
  std::string name_;
  bool is_utf8_;
  bool copy_only_;
  NewlineFold fold_;
  bool cr_unit_;
  int32_t bom_length_;
  int32_t bom_to_skip_;
  int64_t input_bytes_ = 0;
  // Raw bytes received but not yet converted; the first scan_floor_ of them
  // are known to hold no line end.
  PooledBuffer pending_;
  size_t pending_length_ = 0;
  size_t scan_floor_ = 0;
};

}  // namespace tarnik::qor
