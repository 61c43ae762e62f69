// Containers in use: the session of a container with its line index, whether
// the container of a converted input is current, the run's read lock on a
// container, and the map from a bundle's lines back to its files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/container_lock.h"
#include "container/format/sidecar_source.h"
#include "core/text/document_session.h"
#include "opening/build_steps.h"
#include "opening/run_context.h"

namespace tarnik::qor {

class MergedSourceMap;

class ContainerSessions {
 public:
  // The session when it opened with a line index. InvalidDataError "cannot
  // open: " without a session, "line index is missing or stale: " without an
  // index (the session disposed), each naming `path`.
  static std::unique_ptr<core::DocumentSession> Indexed(std::unique_ptr<core::DocumentSession> session,
                                                        const std::string& path);
  // The session of a path through document access (the file with its
  // container, or a container), with its line index; the refusals of
  // Indexed, and the ContainerDamagedError of a block read while opening.
  static std::unique_ptr<core::DocumentSession> OpenIndexed(const std::string& path, const RunContext& context);
  // The same, or nothing.
  static std::unique_ptr<core::DocumentSession> TryOpenIndexed(const std::string& path, const RunContext& context);
  // A container alone, whatever file lies beside it under its name without
  // ".tnkz": a bundle always stands for its own text. The refusals of Indexed.
  static std::unique_ptr<core::DocumentSession> OpenContainer(const std::string& container,
                                                              const RunContext& context);
  // The same, or nothing.
  static std::unique_ptr<core::DocumentSession> TryOpenContainer(const std::string& container,
                                                                 const RunContext& context);

  // A container beside `path` for a converted input of `kind_name` is
  // current: it exists, has the current format, and its primary source has
  // that kind and matches the file as it is now.
  static bool ContainerIsCurrent(const std::string& path, const std::string& kind_name);
  // The session of that current container with its line index; nothing when
  // there is none or it does not open (damage its header checks cannot
  // see): the caller then builds it again. Raises the ContainerDamagedError
  // of a block read while opening.
  static std::unique_ptr<core::DocumentSession> OpenIfCurrent(const std::string& path, const std::string& kind_name,
                                                              const RunContext& context);

  // The run's shared lock on `container` (nothing held when there is none),
  // waiting with a note to `progress` while an append rewrites it in place,
  // as often as the run's context says.
  static ContainerLock ReadLockOn(const std::string& container, const Progress& progress,
                                  const RunContext& context);

  // The map from merged lines to the parts of a container, when it has
  // parts; from the given source records, else from the container's
  // metadata.
  static std::shared_ptr<const MergedSourceMap> MapFor(
      core::DocumentSession& session, const std::string& container,
      const std::optional<std::vector<SidecarSource>>& sources = std::nullopt);
};

}  // namespace tarnik::qor
