// The formats a result or extracted file can be written in, with their
// names, file extensions and compression kinds; a format follows from an
// output path or from the kind of a container's source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compression/compressed_formats.h"

namespace tarnik::qor::investigation {

// The numbers equal those of CompressedKind.
enum class OutputFormat : int32_t { Text = 0, Gzip = 1, Zip = 2, Bzip2 = 3, Xz = 4, Lzma = 5, Zstd = 6, Lz4 = 7, Brotli = 8 };

class OutputFormats {
 public:
  // "txt", "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "zip": the order
  // the refusal lists them in.
  static const std::vector<std::string>& Names();
  // The format of a name, compared exactly. Any other name, an absent one
  // included, raises ArgumentError "unknown format: <name> (use one of ...)".
  static OutputFormat Parse(const std::optional<std::string>& name);
  // ".gz" and so on; "" for Text.
  static std::string Extension(OutputFormat format);
  // The first compressed format (Gzip to Brotli) whose extension ends the
  // path, ignoring case; else Text.
  static OutputFormat FromPath(std::string_view path);
  // The format that writes a container source of that kind back as it was:
  // "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", and "zipEntry" for Zip;
  // Text for every other kind and for none.
  static OutputFormat FromSourceKind(const std::optional<std::string>& kind);
  // The compression kind of a format; None for Text and Zip (a ZIP is
  // written through an archive entry).
  static core::CompressedKind CompressedKindOf(OutputFormat format);
  static std::string NameOf(OutputFormat format);
};

}  // namespace tarnik::qor::investigation
