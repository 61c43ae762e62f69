/*
 * Runs a search along one of two roads and turns the outcome into an exit code. SearchAsync
 * streams when StreamedSearch accepts the pipeline and no hits were gathered during the container
 * build; hits are then written while the scan goes on. Otherwise InvestigationEngine collects a
 * complete result, which may be handed to the viewer, is written out where wanted, and is then
 * reported. On both roads the output is committed before the report goes to the error lines.
 */
#include "cli/search_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "cli/input_opening.h"
#include "cli/output_preparation.h"
#include "cli/descriptor_stream.h"
#include "cli/run_report.h"
#include "container/bulk_line_reader.h"
#include "container/document_access.h"
#include "engine/parallel_search_service.h"
#include "investigation/investigation_engine.h"
#include "investigation/output/output_sink.h"
#include "investigation/output/print_options.h"
#include "investigation/output/result_writer.h"
#include "investigation/search_patterns.h"
#include "investigation/tally.h"
#include "runtime/system_info.h"

namespace tarnik::qor::cli {
namespace {

// Hit texts the pipeline road keeps at most (less under a limit on what the
// process may map).
constexpr int64_t kKeptTextBytes = 536870912;

// Expects a pipeline that StreamedSearch has accepted. The caller's start time is passed in so
// that the reported seconds cover the same span on both roads.
SearchCommand::Outcome StreamSearchAsync(const CliInvocation& invocation, OpenedInput& opened,
                                         const qor::GrepStage& grep, int32_t hit_limit, const CliRun& run,
                                         std::chrono::steady_clock::time_point started) {
  using namespace investigation;
  core::DocumentSession& session = *opened.Session;
  const int32_t workers = std::max(1, DocumentAccess::StateOf(session).ShardCount());
  core::IByteSource& source = DocumentAccess::ScanSource(session);
  const BulkLineReader reader(session.Document(), source, workers);

  const core::SearchOptions options = SearchPatterns::OptionsOf(grep, hit_limit, run.Configuration().Search());

  const PrintOptions print = OutputPreparation::PrintOptionsFor(invocation, opened);
  // Atomic because the writers of several workers add to it. Like the reader and the mutex, it is
  // captured by reference and has to outlive the StreamAsync call.
  std::atomic<int64_t> records{0};
  std::mutex lock;

  const std::unique_ptr<OutputSink> output = OutputPreparation::OutputOf(invocation, run);
  core::OutputStream& stream = output->Stream();
  // The head must go out before the scan starts, since the workers' hits follow it into the same
  // stream.
  ResultWriter::WriteHeadAsync(stream, print, print.Formatter != nullptr);

  const core::TextEncoding& encoding = session.Document().Encoding();
  // Each call makes a new writer, but all of them share one reader and one mutex. A formatter
  // switches from hit lines to formatted records.
  HitWriterFactory factory = [&]() -> HitWriter {
    if (print.Formatter) {
      return ResultWriter::RecordWriterFor(encoding, print, &reader, lock,
                                           [&records](int32_t n) { records.fetch_add(n); }, run.Cancel());
    }
    return ResultWriter::HitWriterFor(encoding, print, &reader, lock, run.Cancel());
  };
  // The reader translates offsets in batches, so a single offset is wrapped in an array of one.
  LineOf line_of = [&reader](int64_t offset) {
    const int64_t offsets[] = {offset};
    return reader.OffsetsToLines(offsets)[0];
  };
  // Start skips the byte-order mark, which is therefore not searched as text.
  const StreamOutcome streamed = ParallelSearchService::StreamAsync(
      {.Source = source,
       .Start = session.Document().BomLength(),
       .Encoding = encoding,
       .Options = options,
       .Shards = workers,
       .Lines = line_of,
       .Cancel = run.Cancel(),
       .Invert = grep.Invert,
       .Skip = opened.SkipLine()},
      SearchCommand::StreamChunkBytesFor(source.Length(), workers), factory, stream);
  const int64_t head_only = streamed.HeadOnlyLines;
  // With a formatter the summary counts the records the writers reported, otherwise the hits
  // found.
  const int64_t count = print.Formatter ? records.load() : streamed.Hits;
  // Reached only when the scan returned normally; an exception leaves the output uncommitted.
  output->CommitAsync();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const std::string& line : RunReport::StreamingLines(count, seconds, opened.Created, head_only, run.Japanese()))
    run.ErrLine(line);
  // Code 1 means nothing was found. Truncated is false and the handoff empty by construction,
  // because StreamedSearch turns down limited searches and runs meant for the viewer.
  return {count < 1 ? 1 : 0, false, std::nullopt};
}

}  // namespace

// An explicit limit wins even when it is 0, which means unlimited; the environment's default is
// asked for next, and without one the search is unlimited too.
int32_t SearchCommand::HitLimitOf(const CliInvocation& invocation, const CliRun& run) {
  if (invocation.Limit) return *invocation.Limit;
  return run.Environment().DefaultHitLimit ? run.Environment().DefaultHitLimit() : 0;
}

// Aims at 16 chunks per worker, rounded up, but never below 4 MiB. With 4 workers there are 64
// parts: 1 GiB gives chunks of 16 MiB, while 100 MiB would give about 1.6 MiB and is raised to 4
// MiB. A worker count below 1 counts as 1, and an empty source gets the minimum.
int64_t SearchCommand::StreamChunkBytesFor(int64_t total_bytes, int32_t workers) {
  constexpr int64_t kMinimum = int64_t{4} << 20;
  const int64_t parts = 16 * static_cast<int64_t>(workers < 1 ? 1 : workers);
  const int64_t chunk = total_bytes <= 0 ? 0 : (total_bytes + parts - 1) / parts;
  return chunk < kMinimum ? kMinimum : chunk;
}

// Returns the search to stream, or null for the collected road. Accepted is a grep without context
// lines, followed by nothing but masks and at most one format stage, in either order. The pointer
// refers into the invocation's stages and owns nothing.
const qor::GrepStage* SearchCommand::StreamedSearch(const CliInvocation& invocation, int32_t hit_limit,
                                                    bool stream) {
  if (!stream || invocation.Open == OpenMode::AfterCli) return nullptr;
  const auto& stages = invocation.Spec.Stages;
  if (stages.empty()) return nullptr;
  const auto* grep = stages[0]->As<qor::GrepStage>();
  if (grep == nullptr || grep->Context != 0) return nullptr;
  int formats = 0;
  for (size_t i = 1; i < stages.size(); ++i) {
    if (stages[i]->Is<qor::FormatStage>()) {
      ++formats;
    } else if (!stages[i]->Is<qor::MaskStage>()) {
      return nullptr;
    }
  }
  if (formats > 1) return nullptr;
  // CSV streams only when a format stage shapes the records; plain CSV hit lines take the
  // collected road.
  if (invocation.Csv && formats != 1) return nullptr;
  // JSON hit lines stream when the search stands alone; with masks they keep
  // the collected road, whose summary names the stages.
  if (invocation.Json && formats != 1 && stages.size() != 1) return nullptr;
  // Asks the finished options instead of comparing hit_limit, so the rule for which numbers mean
  // "no limit" stays in SearchPatterns.
  if (investigation::SearchPatterns::OptionsOf(*grep, hit_limit).HitLimit() != core::SearchOptions::kNoLimit)
    return nullptr;
  return grep;
}

// Names the grep whose hits may be gathered during the build, or null. A longer pipeline that can
// stream is refused, because gathered hits would push SearchAsync onto the collected road: an
// unlimited grep with a mask gives null, while grep with head gives the grep, as head cannot
// stream.
const qor::GrepStage* SearchCommand::CollectedWhileBuilding(const CliInvocation& invocation, int32_t hit_limit,
                                                            bool stream) {
  const auto& stages = invocation.Spec.Stages;
  if (invocation.Command != CliCommand::Search || stages.empty()) return nullptr;
  // A search alone collects even where it would stream: its hits are ready
  // the moment the build ends.
  if (stages.size() > 1 && StreamedSearch(invocation, hit_limit, stream) != nullptr) return nullptr;
  return stages[0]->As<qor::GrepStage>();
}

SearchCommand::Outcome SearchCommand::SearchAsync(const CliInvocation& invocation, OpenedInput& opened,
                                                  const CliRun& run) {
  using namespace investigation;
  const auto started = std::chrono::steady_clock::now();
  const int32_t limit = HitLimitOf(invocation, run);
  const bool for_viewer = invocation.Open == OpenMode::AfterCli;
  // The hits collected while the container was built are the answer's start.
  const GrepStage* streamed =
      opened.Prescan ? nullptr : StreamedSearch(invocation, limit, run.Configuration().Stream);
  if (const GrepStage* grep = streamed) {
    return StreamSearchAsync(invocation, opened, *grep, limit, run, started);
  }

  core::DocumentSession& session = *opened.Session;
  const RunContext context = InputOpening::ContextOf(invocation, run.Configuration());
  // BuildHits points into the opened input, which must stay unchanged during the run. Stage
  // snapshots are kept just for the viewer.
  InvestigationResult result = InvestigationEngine::RunAsync(session, invocation.Spec,
                                                             {.HitLimit = limit,
                                                              .KeepStageSnapshots = for_viewer,
                                                              .TextBudget = CapToMappingLimit(kKeptTextBytes),
                                                              .BuildHits = opened.Prescan ? &*opened.Prescan : nullptr,
                                                              .IsSkipped = opened.SkipLine(),
                                                              .PartOfLine = opened.PartOf(),
                                                              .Context = context},
                                                             run.Cancel());
  std::optional<GuiHandoff> handoff;
  if (for_viewer) {
    // Taken before any printing, so the viewer is told the time of the search itself. Dividing
    // nanoseconds by 100 gives units of 100 ns: one second is 10,000,000.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    handoff = GuiHandoff::From(invocation.Spec, result, session.Source().Length(),
                               session.Document().TotalLines().value_or(0),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
  }
  // Truncation outranks emptiness: a cut-off run without a single hit returns 2, not 1.
  const int code = result.Truncated ? 2 : result.Count() < 1 ? 1 : 0;
  const PrintOptions print = OutputPreparation::PrintOptionsFor(invocation, opened);
  // The viewer shows the result itself: it is printed only to a file.
  if (invocation.OutPath || !for_viewer) {
    // Only a closed reader is caught here. That path skips the commit and the report but still
    // returns the handoff; other exceptions leave the method.
    try {
      const std::unique_ptr<OutputSink> output = OutputPreparation::OutputOf(invocation, run);
      ResultWriter::WriteAsync(result, session, output->Collected(), print, run.Cancel());
      output->CommitAsync();
    } catch (const OutputClosedError&) {
      // The reader went away (`| head`) with what it wanted: the run ends
      // quietly, with the code of the result it was reading.
      return {code, result.Truncated, std::move(handoff)};
    }
  }

  // Measured again after the output is committed, so the summary includes writing time that the
  // viewer's figure leaves out.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const std::string& line : RunReport::PipelineLines(result, opened.Created, seconds, limit, run.Japanese())) {
    run.ErrLine(line);
  }
  return {code, result.Truncated, std::move(handoff)};
}

}  // namespace tarnik::qor::cli
