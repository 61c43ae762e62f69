/*
 * Builds a container's merged source map and hands it out behind a shared pointer to const, and
 * takes a container's read lock while telling the caller, in the chosen language, that it is
 * waiting.
 */
#include "opening/merged_source_map.h"
#include "opening/io_support.h"
#include "runtime/test_hold.h"

namespace tarnik::qor::io_support {

std::shared_ptr<const MergedSourceMap> MapFor(core::DocumentSession& session, const std::string& container,
                                              const std::optional<std::vector<SidecarSource>>& sources) {
  auto map = MergedSourceMap::For(session, container, sources);
  // No map gives a null pointer, so callers have to test the answer before using it.
  if (!map) return nullptr;
  return std::make_shared<const MergedSourceMap>(std::move(*map));
}

ContainerLock ReadLockOn(const std::string& container, const std::function<void(const std::string&)>& progress,
                         bool japanese) {
  return ContainerLock::Read(container, TestHold::LockAttempts(ContainerLock::kAttempts),
                             [&] { Say(progress, WaitingNote(container).For(japanese)); });
}

}  // namespace tarnik::qor::io_support
