/*
 * Wraps the merged source map found for a container in a shared, read-only pointer, or returns
 * null when there is none.
 */
#include "engine/merged_source_map.h"
#include "investigation/investigation_io_support.h"

namespace tarnik::qor::investigation::io_support {

std::shared_ptr<const MergedSourceMap> MapFor(core::DocumentSession& session, const std::string& container) {
  auto map = MergedSourceMap::For(session, container, std::nullopt);
  if (!map) return nullptr;
  return std::make_shared<const MergedSourceMap>(std::move(*map));
}

}  // namespace tarnik::qor::investigation::io_support
