// Where a container's text came from: one record per input (kind, name, size,
// times, its stretch of the container text) and, for a text transcoded to
// UTF-8, the encoding it had. Stored in the container metadata and compared
// with the inputs on disk to tell whether a container is still current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/compression/compressed_formats.h"

namespace tarnik::qor {

struct SourceEncoding {
  // "shift_jis", "euc-jp", "utf-16le", "utf-16be", "utf-8"; never empty.
  std::string Name;
  // Byte-order-mark bytes the original had.
  int32_t Bom = 0;
  // The original's length in bytes before transcoding, mark included.
  int64_t OriginalLength = 0;
  // "crlf" or "cr" when line ends were folded to LF; absent when kept.
  std::optional<std::string> Newline;

  // The folding named by Newline: 0 none, 1 "crlf", 2 "cr".
  int32_t Fold() const;

  bool operator==(const SourceEncoding&) const = default;
  std::string ToString() const;

  nlohmann::ordered_json ToJson() const;
  // Nothing unless the object has a non-empty string "name"; members of the
  // wrong type fall back to their defaults.
  static std::optional<SourceEncoding> FromJson(const nlohmann::ordered_json& object);
};

struct SidecarSource {
  // "plain", "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "docx", "xlsx",
  // "xlsxRaw", "pdf", "pbf", "zipEntry".
  std::string Kind;
  std::string Name;
  int64_t CompressedLength = 0;
  std::optional<std::string> SourceMtime;
  std::optional<std::string> SourceCreatedTime;
  int64_t ExpandedLength = 0;
  int64_t LogicalOffset = 0;
  int64_t LogicalLength = 0;
  // -1 when not recorded.
  int64_t FirstLine = -1;
  std::optional<SourceEncoding> Encoding;

  bool Transcoded() const { return Encoding.has_value(); }

  bool operator==(const SidecarSource&) const = default;
  std::string ToString() const;

  // The record of a file on disk, symbolic links followed to their target;
  // Name is the file-name part of `path` unless given. File-system errors
  // propagate.
  static SidecarSource FromFile(std::string_view kind, const std::string& path,
                                const std::optional<std::string>& name = std::nullopt);
  // Time text of UTC ticks: 2024-05-01T12:34:56.1234567Z.
  static std::string Iso(int64_t utc_ticks);
  // Same kind, name, compressed length and last-write text (ordinal).
  static bool Matches(const SidecarSource& a, const SidecarSource& b);
  static std::string KindOf(core::CompressedKind kind);
  static core::CompressedKind CompressedKindOf(const std::optional<std::string_view>& text);

  // The JSON object of the metadata, keys in their stored order.
  nlohmann::ordered_json ToJson() const;
  // A record from a metadata source object; values of unexpected types give
  // the defaults, never an error.
  static SidecarSource FromJson(const nlohmann::ordered_json& object);
};

}  // namespace tarnik::qor
