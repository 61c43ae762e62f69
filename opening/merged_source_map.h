// Maps a line of a merged container back to the input it came from and to
// its line within that input, from the source records in the container's
// metadata and the container's line index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/format/sidecar_source.h"
#include "core/text/document_session.h"

namespace tarnik::qor {

class MergedSourceMap {
 public:
  // The map of an opened container (its line index installed), from
  // `sources` when the caller has them, else from the container's metadata.
  // Nothing without records, and for a single input that is not a ZIP
  // member (it needs no map).
  static std::optional<MergedSourceMap> For(core::DocumentSession& document, const std::string& index_path,
                                            const std::optional<std::vector<SidecarSource>>& sources = std::nullopt);
  MergedSourceMap(std::vector<std::string> names, std::vector<int64_t> starts);

  // The piece that holds a merged line (zero-based); lines before the first
  // start belong to the first piece.
  int32_t IndexOf(int64_t line) const;
  // (the piece's name, the line within the piece counted from 0).
  std::pair<const std::string&, int64_t> Locate(int64_t line) const;
  // The first merged line of a piece; the index is clamped to the pieces.
  int64_t FirstLineOf(int32_t index) const;

  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<int64_t>& Starts() const { return starts_; }
  int32_t Count() const { return static_cast<int32_t>(names_.size()); }

 private:
  std::vector<std::string> names_;
  std::vector<int64_t> starts_;
};

}  // namespace tarnik::qor
