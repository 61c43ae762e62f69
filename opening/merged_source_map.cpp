/*
 * Keeps two parallel lists, the piece names and the merged line each piece starts at, and answers
 * lookups by binary search over the starts. For fills both lists from the source records, and the
 * constructor refuses empty or unequal lists, so the lookups can index without testing for an
 * empty map. The search needs the starts in ascending order, which is left to whoever supplies
 * them.
 */
#include "opening/merged_source_map.h"

#include <algorithm>

#include "container/format/sidecar_metadata.h"
#include "runtime/errors.h"

namespace tarnik::qor {

MergedSourceMap::MergedSourceMap(std::vector<std::string> names, std::vector<int64_t> starts)
    : names_(std::move(names)), starts_(std::move(starts)) {
  if (names_.empty() || names_.size() != starts_.size())
    throw ArgumentError("a source map needs one start per name and at least one name", "starts");
}

std::optional<MergedSourceMap> MergedSourceMap::For(core::DocumentSession& document, const std::string& index_path,
                                                    const std::optional<std::vector<SidecarSource>>& sources) {
  std::optional<SidecarMetadata> metadata;
  // A list passed in wins even when it is empty: the metadata is then not read and the result is
  // nothing.
  if (!sources) metadata = SidecarMetadata::Read(index_path);
  static const std::vector<SidecarSource> kNone;
  const std::vector<SidecarSource>& records = sources ? *sources : metadata ? metadata->Sources() : kNone;
  if (records.empty()) return std::nullopt;
  if (records.size() == 1 && records.front().Kind != "zipEntry") return std::nullopt;
  std::vector<std::string> names;
  std::vector<int64_t> starts;
  names.reserve(records.size());
  starts.reserve(records.size());
  for (const SidecarSource& source : records) {
    names.push_back(source.Name);
    // Appended inputs record no first line; their offset tells it.
    starts.push_back(source.FirstLine >= 0 ? source.FirstLine
                                           : document.Document().OffsetToLineIndex(source.LogicalOffset));
  }
  return MergedSourceMap(std::move(names), std::move(starts));
}

int32_t MergedSourceMap::IndexOf(int64_t line) const {
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), line);
  return std::max<int32_t>(0, static_cast<int32_t>(after - starts_.begin()) - 1);
}

std::pair<const std::string&, int64_t> MergedSourceMap::Locate(int64_t line) const {
  const int32_t i = IndexOf(line);
  // The name is a reference into this map and must not outlive it. The line within the piece is
  // negative before the first start.
  return {names_[static_cast<size_t>(i)], line - starts_[static_cast<size_t>(i)]};
}

int64_t MergedSourceMap::FirstLineOf(int32_t index) const {
  return starts_[static_cast<size_t>(std::clamp<int32_t>(index, 0, Count() - 1))];
}

}  // namespace tarnik::qor
