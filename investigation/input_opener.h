// Opening a target: which kind of input it is, whether its container can be
// used as it is, and otherwise which builder makes one; the sessions of
// containers with their line index, and the names containers get.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/compression/compressed_input.h"
#include "core/files/ignore_options.h"
#include "core/text/document_session.h"
#include "engine/pipeline_stage.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"
#include "runtime/posix_file.h"

namespace tarnik::qor::investigation {

class InputOpener {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = std::function<void(const MessagePair&)>;

  // One opened, line-indexed input for the target (a file, a container, a
  // file specification or an archive-entry specification). `grep` is the
  // run's first search stage, when the container may be built during it;
  // `limit` <= 0 means no hit limit. `rebuild` builds the container anew
  // even when it is current (a merged one moved aside first); notes and
  // refusals carry both languages; `ignore` matters only to merged
  // inputs; `convert_to` is a container path a convert asked for (ends in
  // ".tnkz"); `raw` asks for the stored cell values of spreadsheets. A
  // container this run found damaged (ContainerRebuilds) is built again from
  // its input, with a note, rather than used.
  static OpenedInput OpenAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                               const GrepStage* grep, int32_t limit, bool rebuild,
                               const std::optional<core::IgnoreOptions>& ignore,
                               const std::optional<std::string>& convert_to, bool raw,
                               const RunContext& context = {});
  // An existing container alone; never builds, never writes, never probes the
  // read speed up front. ArgumentError "not a .tnkz: " for other paths.
  static OpenedInput OpenTnkzOnly(const std::string& path, const RunContext& context = {});
  // The same through a container file that is already open (and its side
  // file when open; `path` names it): nothing of the container is read by
  // path, so a name changed meanwhile changes nothing of what is read.
  static OpenedInput OpenTnkzOnly(PosixFile file, const std::string& path, PosixFile side_file,
                                  const RunContext& context = {});
  // The container path of a target, without touching the disk except for
  // reading the current folder.
  static std::string IndexPathFor(const std::string& path, const RunContext& context = {});
  // The English refusal text of a compressed input, followed by the path.
  static std::string RejectReason(core::CompressedReject reason, const std::string& path);
  // The session of a path through the engine's document access, with its
  // line index. InvalidDataError "cannot open: " / "line index is missing or
  // stale: "; the ContainerDamagedError of a block read while opening.
  static std::unique_ptr<core::DocumentSession> OpenIndexed(const std::string& path, const RunContext& context = {});
  // A container beside `path` for a converted input of `kind_name` is
  // current: it exists, has the current format, and its primary source has
  // that kind and matches the file as it is now.
  static bool ContainerIsCurrent(const std::string& path, const std::string& kind_name);
  // The session of that current container with its line index; nothing when
  // there is none or it does not open (damage its header checks cannot
  // see): the caller then builds it again. Raises the ContainerDamagedError
  // of a block read while opening.
  static std::unique_ptr<core::DocumentSession> OpenIfCurrent(const std::string& path, const std::string& kind_name,
                                                              const RunContext& context = {});
  // The session of a container with its line index, or nothing; raises the
  // ContainerDamagedError of a block read while opening.
  static std::unique_ptr<core::DocumentSession> TryOpenIndexed(const std::string& path,
                                                               const RunContext& context = {});
};

}  // namespace tarnik::qor::investigation
