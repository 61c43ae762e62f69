// Recognises the start of an OpenStreetMap PBF extract: a 4-byte big-endian
// length of the first BlobHeader, then that header with the type
// "OSMHeader". Such files are rendered as OSM XML lines rather than
// searched as bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tarnik::core {

class OsmPbfFile {
 public:
  static constexpr size_t kHeadBytes = 64;

  static bool IsHead(std::span<const std::byte> head);
  // Reads up to 64 bytes; a file that cannot be read is not PBF.
  static bool Is(const std::string& path);
};

}  // namespace tarnik::core
