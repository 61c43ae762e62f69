/*
 * Opens sessions on containers and lets them out only when they carry a line index. The opening
 * methods pair one of two routes, through the path or the container alone, with one of two
 * filters: Indexed throws, IfIndexed returns null. OpenIfCurrent first compares the container's
 * recorded source with the input on disk and opens only on a match. The remaining methods take the
 * read lock and wrap the line map for sharing.
 */
#include "opening/container_sessions.h"

#include "container/container_rebuilds.h"
#include "container/document_access.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_metadata.h"
#include "opening/build_steps.h"
#include "opening/merged_source_map.h"
#include "opening/opening_notes.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"

namespace tarnik::qor {

namespace {

// The session when it has its line index; nothing otherwise.
std::unique_ptr<core::DocumentSession> IfIndexed(std::unique_ptr<core::DocumentSession> session) {
  // A session without an index is disposed here, so callers have a single null check for both
  // failures.
  if (session && !session->IsIndexed()) {
    session->Dispose();
    session.reset();
  }
  return session;
}

}  // namespace

std::unique_ptr<core::DocumentSession> ContainerSessions::Indexed(std::unique_ptr<core::DocumentSession> session,
                                                                  const std::string& path) {
  // This check comes first because the next one dereferences the session.
  if (!session) throw InvalidDataError("cannot open: " + path);
  if (!session->IsIndexed()) {
    session->Dispose();
    throw InvalidDataError("line index is missing or stale: " + path);
  }
  return session;
}

std::unique_ptr<core::DocumentSession> ContainerSessions::OpenIndexed(const std::string& path,
                                                                      const RunContext& context) {
  return Indexed(DocumentAccess::Open(path, context.MaxThreads), path);
}

std::unique_ptr<core::DocumentSession> ContainerSessions::TryOpenIndexed(const std::string& path,
                                                                         const RunContext& context) {
  // Only a missing session or index becomes null; an exception thrown while opening still reaches
  // the caller.
  return IfIndexed(DocumentAccess::Open(path, context.MaxThreads));
}

std::unique_ptr<core::DocumentSession> ContainerSessions::OpenContainer(const std::string& container,
                                                                        const RunContext& context) {
  return Indexed(DocumentAccess::OpenTnkzOnly(container, context.MaxThreads), container);
}

std::unique_ptr<core::DocumentSession> ContainerSessions::TryOpenContainer(const std::string& container,
                                                                           const RunContext& context) {
  return IfIndexed(DocumentAccess::OpenTnkzOnly(container, context.MaxThreads));
}

bool ContainerSessions::ContainerIsCurrent(const std::string& path, const std::string& kind_name) {
  // The suffix is appended, not swapped for the extension: "a.gz" gives "a.gz.tnkz".
  const std::string container = path + ".tnkz";
  if (!IsFile(container)) return false;
  // A container whose header or line index is damaged is no container: it
  // is built again rather than refused on every open.
  if (!PersistedLineIndex::TryLoad(container) || ContainerRebuilds::Due(container)) return false;
  auto metadata = SidecarMetadata::Read(container);
  if (!metadata) return false;
  auto primary = metadata->PrimarySource();
  // The kind must match too: a container recorded as another kind is not current even if the input
  // never changed.
  if (!primary || primary->Kind != kind_name) return false;
  try {
    // The right-hand record is made afresh from the input, so an input that cannot be read raises
    // IoError here and counts as not current.
    return SidecarSource::Matches(*primary, SidecarSource::FromFile(kind_name, path));
  } catch (const IoError&) {
    return false;
  }
}

std::unique_ptr<core::DocumentSession> ContainerSessions::OpenIfCurrent(const std::string& path,
                                                                        const std::string& kind_name,
                                                                        const RunContext& context) {
  if (!ContainerIsCurrent(path, kind_name)) return nullptr;
  // The check and the opening are separate steps, so null is still possible after a positive
  // check.
  return TryOpenIndexed(path + ".tnkz", context);
}

ContainerLock ContainerSessions::ReadLockOn(const std::string& container, const Progress& progress,
                                            const RunContext& context) {
  // The callback refers to this call's arguments, so it must not outlive the call.
  return ContainerLock::Read(container, context.LockAttemptsOr(ContainerLock::kAttempts),
                             [&] { Say(progress, OpeningNotes::WaitingNote(container)); });
}

std::shared_ptr<const MergedSourceMap> ContainerSessions::MapFor(
    core::DocumentSession& session, const std::string& container,
    const std::optional<std::vector<SidecarSource>>& sources) {
  auto map = MergedSourceMap::For(session, container, sources);
  if (!map) return nullptr;
  // The map is moved into shared, constant storage, so several holders can read one copy.
  return std::make_shared<const MergedSourceMap>(std::move(*map));
}

}  // namespace tarnik::qor
