// The investigation engine's input and output: opening a target (with its
// container built during the first search), the builders that convert
// documents, map data and legacy encodings, and the writers that print a
// result. One class; its parts live in one source file each
// (investigation_io_open.cpp, _first_search.cpp, _convert.cpp, _many.cpp,
// _write.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/compression/compressed_input.h"
#include "core/files/ignore_options.h"
#include "core/files/office_document_file.h"
#include "core/search/search_options.h"
#include "core/text/document_session.h"
#include "engine/pipeline_stage.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {
class ISequentialTextSource;
namespace skeleton {
class BlockFeed;
}
}  // namespace tarnik::qor

namespace tarnik::qor::investigation {

class PrescanCollector;
class PushedByteSource;

class InvestigationIo {
 public:
  // Receives one English progress text; the driver prints it as a "zkt: " line.
  using Progress = std::function<void(const std::string&)>;

  // ---- Opening a target ----

  // One opened, line-indexed input for the target (a file, a container, a
  // file specification or an archive-entry specification). `grep` is the
  // run's first search stage, when the container may be built during it;
  // `limit` <= 0 means no hit limit. `rebuild`, `japanese` and `ignore`
  // matter only to merged inputs; `convert_to` is a container path a convert
  // asked for (ends in ".tnkz"); `raw` asks for the stored cell values of
  // spreadsheets.
  static OpenedInput OpenAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                               const GrepStage* grep, int32_t limit, bool rebuild, bool japanese,
                               const std::optional<core::IgnoreOptions>& ignore,
                               const std::optional<std::string>& convert_to, bool raw,
                               const RunContext& context = {});
  // An existing container alone; never builds, never writes, never probes the
  // read speed up front. ArgumentError "not a .tnkz: " for other paths.
  static OpenedInput OpenTnkzOnly(const std::string& path);
  // The container path of a target, without touching the disk except for
  // reading the current folder.
  static std::string IndexPathFor(const std::string& path);
  // Both paths made absolute compare equal, ignoring letter case.
  static bool SamePath(const std::string& a, const std::string& b);
  // Deletes the file when it exists; failures are ignored.
  static void TryDelete(const std::string& path);
  // The English refusal text of a compressed input, followed by the path.
  static std::string RejectReason(core::CompressedReject reason, const std::string& path);
  // The session of a path through the engine's document access, with its
  // line index. InvalidDataError "cannot open: " / "line index is missing or
  // stale: ".
  static std::unique_ptr<core::DocumentSession> OpenIndexed(const std::string& path);
  // A container beside `path` for a converted input of `kind_name` is
  // current: it exists, has the current format, and its primary source has
  // that kind and matches the file as it is now.
  static bool ContainerIsCurrent(const std::string& path, const std::string& kind_name);
  // ZKQ_NO_SIDECAR is exactly "1": no container may be written beside an input.
  static bool NoSidecar();

  // ---- Building the container during the first search ----

  // The search options of a first search stage: no hit limit (the container
  // needs the whole text anyway), whole words when the stage asks.
  static core::SearchOptions PrescanOptions(const GrepStage& grep);
  // Plain UTF-8 (LF or CRLF) file: one read greps it and feeds the appender.
  // Nothing when this road cannot build the container; the caller then
  // builds it the ordinary way.
  static std::optional<Prescan> ScanAndBuildAsync(const std::string& path, const std::string& index_path,
                                                  const GrepStage& grep, int32_t limit, const Progress& progress,
                                                  const CancellationToken& cancel);
  // Decoded text: the builder pulls it through a tee while a second task
  // greps the same bytes. The container is always written (or the build's
  // error raised); nothing only means no hits could be collected.
  static std::optional<Prescan> BuildAndScanAsync(ISequentialTextSource& text_source, const std::string& index_path,
                                                  const GrepStage& grep, int32_t limit,
                                                  const std::optional<std::string>& pattern,
                                                  const CancellationToken& cancel, skeleton::BlockFeed* feed);
  struct PushedScan {
    bool Ok = false;
    std::unique_ptr<PrescanCollector> Collector;
    bool Truncated = false;
  };
  static PushedScan ScanPushedAsync(PushedByteSource& pushed, const GrepStage& grep, int32_t limit,
                                    const CancellationToken& cancel);

  // ---- Converting documents, map data and legacy encodings ----

  static OpenedInput OpenOfficeAsync(const std::string& path, const core::OfficeProbe& probe, bool raw,
                                     const Progress& progress, const CancellationToken& cancel,
                                     const std::optional<std::string>& convert_to, const RunContext& context = {});
  static OpenedInput OpenPbfAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                  const std::optional<std::string>& convert_to, const RunContext& context = {});
  static OpenedInput BuildTranscodedAsync(const std::string& path, const std::string& index_path,
                                          const GrepStage* grep, int32_t limit, const Progress& progress,
                                          const CancellationToken& cancel, const RunContext& context = {});
  static OpenedInput BuildPlainAtAsync(const std::string& path, const std::string& target, const Progress& progress,
                                       const CancellationToken& cancel, const RunContext& context = {});

  // ---- Opening many files as one input ----

  static OpenedInput OpenManyAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                   const std::optional<std::string>& convert_to, const GrepStage* grep, int32_t limit,
                                   bool rebuild, bool japanese, const std::optional<core::IgnoreOptions>& ignore,
                                   bool raw, const RunContext& context = {});
};

}  // namespace tarnik::qor::investigation
