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
#include <mutex>
#include <string_view>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include "core/compression/compressed_input.h"
#include "core/files/ignore_options.h"
#include "core/files/office_document_file.h"
#include "core/search/search_options.h"
#include "core/text/byte_stream.h"
#include "core/text/document_session.h"
#include "core/text/line_separator.h"
#include "core/text/posix_file.h"
#include "core/text/text_encoding.h"
#include "engine/hit_writer.h"
#include "engine/pipeline_stage.h"
#include "investigation/investigation_result.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {
class BulkLineReader;
class ISequentialTextSource;
class MergedSourceMap;
struct MergedPiece;
namespace skeleton {
class BlockFeed;
}
}  // namespace tarnik::qor

namespace tarnik::qor::investigation {

class OutputMasker;
class PrescanCollector;
class PushedByteSource;
class RecordFormatter;

// Whether hit lines name their file: by default only the parts of a merged
// input do; -H names a single file too, -h names none.
enum class FileNameChoice { Default, Always, Never };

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
  // The same through a container file that is already open (and its side
  // file when open; `path` names it): nothing of the container is read by
  // path, so a name changed meanwhile changes nothing of what is read.
  static OpenedInput OpenTnkzOnly(core::PosixFile file, const std::string& path, core::PosixFile side_file);
  // The container path of a target, without touching the disk except for
  // reading the current folder.
  static std::string IndexPathFor(const std::string& path);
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
  // The session of that current container with its line index; nothing when
  // there is none or it does not open (damage its header checks cannot
  // see): the caller then builds it again.
  static std::unique_ptr<core::DocumentSession> OpenIfCurrent(const std::string& path, const std::string& kind_name);
  // The session of a container with its line index, or nothing.
  static std::unique_ptr<core::DocumentSession> TryOpenIndexed(const std::string& path);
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
  // error raised); nothing only means no hits could be collected. A source
  // that can hand its bytes over without a copy gets `share`, called with
  // the pushed source before the build: it must push exactly the bytes each
  // ReadBlock returns, in order, while that ReadBlock runs.
  using ShareText = std::function<void(PushedByteSource&)>;
  static std::optional<Prescan> BuildAndScanAsync(ISequentialTextSource& text_source, const std::string& index_path,
                                                  const GrepStage& grep, int32_t limit,
                                                  const std::optional<std::string>& pattern,
                                                  const CancellationToken& cancel, skeleton::BlockFeed* feed,
                                                  const ShareText& share = {});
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

  // The merged container of a file specification (several files, folders,
  // wildcards, archive members, a ZIP archive) found current, extended with
  // new files, or built (during the first search when `grep` is given), and
  // opened with the map from its lines back to the inputs. `index_path` is
  // the container path when one is asked for, else a "zq-" name in the
  // current folder. When the container cannot be written where it belongs,
  // it is built in the temporary folder for this run (SaveError and
  // TemporaryIndex set); an input that cannot be read fails the open.
  static OpenedInput OpenManyAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                   const std::optional<std::string>& index_path, const GrepStage* grep,
                                   int32_t limit, bool rebuild, bool japanese,
                                   const std::optional<core::IgnoreOptions>& ignore, bool raw,
                                   const RunContext& context = {});
  // The line separator the merged text will have, judged from the first
  // plain piece (else the first piece's decoded head); CR-only counts as LF.
  static core::LineSeparator ProbeSeparatorAsync(const std::vector<MergedPiece>& pieces);
  // Raises UnsupportedError naming the first refused input (and how many
  // more); nothing when the list is empty.
  static void ThrowIfRefused(const std::vector<std::pair<std::string, core::CompressedProbe>>& refused);

  // ---- Result writers ----
  // Every line written ends with "\n"; the writer receives UTF-8. Line
  // numbers are zero-based on entry and printed one-based.

  // The whole result by its shape: hit lines (with context groups), a
  // ranking, sequences, range blocks or records. `key_label` titles the
  // ranking CSV ("value" when absent).
  static void WriteAsync(const InvestigationResult& result, core::DocumentSession& session,
                         core::OutputStream& writer, bool with_line_number, bool csv, bool json,
                         const std::optional<std::string>& key_label, const CancellationToken& cancel,
                         const MergedSourceMap* map, FileNameChoice file_choice, const std::string& display_name,
                         const OutputMasker* masker, const RecordFormatter* formatter,
                         const std::optional<std::string>& csv_header);
  static void WriteLineAsync(core::OutputStream& writer, int64_t line, std::string_view text, bool with_line_number,
                             bool json, const MergedSourceMap* map, FileNameChoice file_choice,
                             const std::string& display_name, const OutputMasker* masker);
  // The same line without its line end.
  static std::string FormatLine(int64_t line, std::string_view text, bool with_line_number, bool json,
                                const MergedSourceMap* map, FileNameChoice file_choice,
                                const std::string& display_name, const OutputMasker* masker);
  static void WriteRankingAsync(const InvestigationResult& result, core::OutputStream& writer, bool csv, bool json,
                                const std::string& key_label);

  // The per-hit callback of a streaming search for hit lines, as text or
  // (with `json`) as the JSON objects WriteAsync writes for them. One per
  // worker. `reader` serves lines that arrive cut short, always under `lock`.
  static HitWriter HitWriterFor(const core::TextEncoding& encoding, const MergedSourceMap* map,
                                FileNameChoice file_choice, const std::string& display_name, bool with_line_number,
                                const BulkLineReader* reader, std::mutex& lock, const CancellationToken& cancel,
                                const OutputMasker* masker, bool json = false);
  // The same for format records; `record_counter` hears how many records a
  // hit gave when it gave any.
  static HitWriter RecordWriterFor(const core::TextEncoding& encoding, const MergedSourceMap* map,
                                   const std::string& display_name, const RecordFormatter& formatter,
                                   const OutputMasker* masker, bool json, const BulkLineReader* reader,
                                   std::mutex& lock, const std::function<void(int32_t)>& record_counter,
                                   const CancellationToken& cancel);

  // The bytes [start, end) of a source. A source that ends first raises
  // IoError: the input changed under the run.
  static std::string ReadRange(core::IByteSource& source, int64_t start, int64_t end);
  // The lines of a decoded byte range: split at "\n", one "\r" before it
  // dropped (also a "\r" ending the text); nothing after a final "\n".
  static std::vector<std::string> SplitLines(std::string_view bytes, const core::TextEncoding& encoding);
};

}  // namespace tarnik::qor::investigation
