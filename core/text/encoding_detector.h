// Decides a file's text encoding and line-end style from its first bytes,
// without decoding it. Detection never fails: every byte sequence has an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "core/text/byte_source.h"
#include "core/text/text_encoding.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

struct DetectedEncoding {
  const TextEncoding* Encoding = &TextEncoding::Utf8();
  std::string DisplayName = "UTF-8";
  bool HasBom = false;
  int32_t BomLength = 0;

  bool operator==(const DetectedEncoding& o) const {
    return Encoding->CodePage() == o.Encoding->CodePage() && DisplayName == o.DisplayName && HasBom == o.HasBom &&
           BomLength == o.BomLength;
  }
  std::string ToString() const;
};

enum class NewlineStyle { Lf = 0, CrLf = 1, Cr = 2 };
const char* ToString(NewlineStyle style);

class EncodingDetector {
 public:
  static constexpr int64_t kEncodingSample = 262'144;
  static constexpr int64_t kNewlineSample = 65'536;

  // Makes the legacy code pages available once per process. iconv needs no
  // registration; the call checks that the two Japanese codecs exist.
  static void EnsureCodePagesRegistered();

  static DetectedEncoding Detect(IByteSource& source, int64_t max_bytes);
  static DetectedEncoding Detect(std::span<const std::byte> buffer, int64_t max_bytes);
  static DetectedEncoding DetectAsync(IByteSource& source, int64_t max_bytes, const CancellationToken& cancellation);
  static DetectedEncoding DetectFromBuffer(std::span<const std::byte> bytes);

  static NewlineStyle DetectNewline(IByteSource& source, int64_t max_bytes);
  static NewlineStyle DetectNewlineAsync(IByteSource& source, int64_t max_bytes, const CancellationToken& cancellation);
  static NewlineStyle DetectNewlineFromBuffer(std::span<const std::byte> bytes);

  // The light UTF-8 check of detection: lead and continuation ranges only; a
  // sequence cut by the end of the sample counts as valid.
  static bool IsValidUtf8(std::span<const std::byte> bytes);
  struct Score {
    int64_t Valid = 0;
    int64_t Invalid = 0;
  };
  static Score ScoreShiftJis(std::span<const std::byte> bytes);
  static Score ScoreEucJp(std::span<const std::byte> bytes);
};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace tarnik::core
