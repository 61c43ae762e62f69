/*
 * Gives the opener and container builders a merged source map as a shared pointer, and a read lock
 * that reports its waiting through the progress callback.
 */
#include "engine/merged_source_map.h"
#include "investigation/io_support.h"

namespace tarnik::qor::investigation::io_support {

std::shared_ptr<const MergedSourceMap> MapFor(core::DocumentSession& session, const std::string& container,
                                              const std::optional<std::vector<SidecarSource>>& sources) {
  auto map = MergedSourceMap::For(session, container, sources);
  if (!map) return nullptr;
  return std::make_shared<const MergedSourceMap>(std::move(*map));
}

ContainerLock ReadLockOn(const std::string& container, const Progress& progress, const RunContext& context) {
  // The callback holds progress and container by reference, so it is valid only while this call
  // runs.
  return ContainerLock::Read(container, context.LockAttemptsOr(ContainerLock::kAttempts),
                             [&] { Say(progress, WaitingNote(container)); });
}

}  // namespace tarnik::qor::investigation::io_support
