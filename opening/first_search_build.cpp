// Building the container during the first search: one read of the input
// serves both the container and the search.
#include <exception>
#include <optional>
#include <thread>

#include "container/file_byte_source.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_metadata.h"
#include "container/partial_sidecar.h"
#include "container/sidecar_appender.h"
#include "container/sidecar_builder.h"
#include "core/search/raw_grep.h"
#include "core/text/encoding_detector.h"
#include "core/text/line_separator.h"
#include "opening/build_steps.h"
#include "opening/first_search_build.h"
#include "opening/prescan_collector.h"
#include "opening/pushed_byte_source.h"
#include "opening/tee_text_source.h"
#include "opening/text_shape.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"
#include "runtime/scope_guard.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

namespace {

// Abandons the pushed source when the scan ends, however it ends, so a
// producer still pushing never waits for a consumer that has gone.
struct AbandonOnExit {
  PushedByteSource& pushed;
  ~AbandonOnExit() { pushed.Abandon(); }
};

// The search the grep runs: never a hit limit, since the container needs the
// whole text; the collector keeps the run's limit.
core::SearchOptions ScanOptions(const FirstSearch& search) {
  core::SearchOptions options = search.Options;
  options.MaxHits = 0;
  return options;
}

}  // namespace

std::optional<Prescan> FirstSearchBuild::ScanAndBuildAsync(const std::string& path, const std::string& index_path,
                                                          const FirstSearch& search, const Progress& progress,
                                                          const CancellationToken& cancel, const RunContext& context) {
  const TextShape shape = TextShape::Of(path);
  const core::LineSeparator separator = core::LineSeparator::For(*shape.Encoding, shape.Newline);
  if (!separator.IsSingleByteLf()) return std::nullopt;

  // The length and time come from the handle the grep reads, taken once: a
  // file that grows meanwhile gets a container of exactly the bytes read,
  // which the next run finds stale and builds again.
  std::unique_ptr<FileByteSource> file;
  SidecarSourceKey key;
  try {
    file = std::make_unique<FileByteSource>(path);
    key = SidecarSourceKey{file->Length(), SidecarFiles::SourceKeyOf(file->Handle()).Time};
  } catch (const IoError&) {
    return std::nullopt;
  }
  PartialSidecar partial =
      PartialSidecar::ForWholeFile(path, index_path, key.Length, key.Time, shape.BomLength, shape.Newline, separator,
                                   shape.BlockLines, context.NewBlockSize);
  std::unique_ptr<SidecarAppender> appender = SidecarAppender::Begin(partial);
  if (!appender) {
    partial.Discard();
    return std::nullopt;
  }
  bool finished = false;
  // The finishing step runs on every path: the appender stops, and a
  // container that was not completed leaves no partial file behind.
  struct Finish {
    SidecarAppender& appender;
    PartialSidecar& partial;
    FileByteSource& file;
    bool& finished;
    ~Finish() {
      file.Dispose();
      appender.DisposeAsync();
      if (!finished) partial.Discard();
    }
  } finish{*appender, partial, *file, finished};

  try {
    Say(progress, "creating " + FileName(index_path) + " while searching …");
    Stopwatch watch;
    const core::SearchOptions options = ScanOptions(search);
    PrescanCollector collector(search.Limit, *shape.Encoding);
    SidecarAppender& sink = *appender;
    core::RawGrep::Scan scan;
    scan.Source = file.get();
    scan.Start = shape.BomLength;
    scan.Encoding = shape.Encoding;
    scan.Options = options;
    scan.Invert = search.Invert;
    scan.Observer = [&sink](int64_t offset, std::span<const std::byte> bytes) { sink.Append(offset, bytes); };
    const core::RawGrep::Result grepped = core::RawGrep::RunAsync(scan, collector, cancel);
    file->Dispose();
    // The record describes the bytes the container holds, not the file as
    // it may have grown since. It goes in before the container takes its
    // name: a run killed after the move still leaves a container that says
    // where it comes from.
    SidecarSource source = SidecarSource::FromFile("plain", path);
    source.CompressedLength = key.Length;
    source.SourceMtime = SidecarSource::Iso(key.Time);
    const SidecarMetadata metadata = SidecarMetadata::Create(source, context.AppVersion)
                                         .WithExpandedLength(key.Length, context.AppVersion);
    if (!appender->FinishAsync(metadata))
      return std::nullopt;
    finished = true;
    const double seconds = watch.Seconds();
    Say(progress, "created " + FileName(index_path) + " while searching in " + FormatF1(seconds) + "s");
    Prescan prescan = collector.ToPrescan(grepped.Truncated, seconds);
    prescan.HeadOnlyLines = grepped.HeadOnlyLines;
    return prescan;
  } catch (const IoError&) {
    return std::nullopt;
  } catch (const InvalidDataError&) {
    return std::nullopt;
  }
}

FirstSearchBuild::PushedScan FirstSearchBuild::ScanPushedAsync(PushedByteSource& pushed, const FirstSearch& search,
                                                             const CancellationToken& cancel) {
  AbandonOnExit abandon{pushed};
  try {
    const core::DetectedEncoding detected = core::EncodingDetector::Detect(pushed, core::EncodingDetector::kEncodingSample);
    const core::NewlineStyle newline = core::EncodingDetector::DetectNewline(pushed, core::EncodingDetector::kNewlineSample);
    if (!core::LineSeparator::For(*detected.Encoding, newline).IsSingleByteLf()) return {};
    const core::SearchOptions options = ScanOptions(search);
    auto collector = std::make_unique<PrescanCollector>(search.Limit, *detected.Encoding);
    core::RawGrep::Scan scan;
    scan.Source = &pushed;
    scan.Start = detected.BomLength;
    scan.Encoding = detected.Encoding;
    scan.Options = options;
    scan.Invert = search.Invert;
    const core::RawGrep::Result grepped = core::RawGrep::RunAsync(scan, *collector, cancel);
    return PushedScan{true, std::move(collector), grepped.Truncated, grepped.HeadOnlyLines};
  } catch (const IoError&) {
    return {};
  } catch (const InvalidDataError&) {
    return {};
  }
}

std::optional<Prescan> FirstSearchBuild::BuildAndScanAsync(ISequentialTextSource& text_source,
                                                          const std::string& index_path, const FirstSearch& search,
                                                          const std::optional<std::string>& pattern,
                                                          const CancellationToken& cancel, skeleton::BlockFeed* feed,
                                                          const ShareText& share, const RunContext& context) {
  Stopwatch watch;
  PushedByteSource pushed;
  // The scan waits for the builder's blocks, so it gets a thread of its own
  // rather than a pool worker the builder might need.
  PushedScan scanned;
  std::exception_ptr scan_failure;
  std::optional<std::jthread> started = TryStartThread([&] {
    try {
      scanned = ScanPushedAsync(pushed, search, cancel);
    } catch (...) {
      scan_failure = std::current_exception();
    }
  });
  if (!started) {
    // No thread for the scan: the container is built alone, and the search
    // reads it once it is there.
    pushed.DisposeAsync();
    SidecarBuilder::BuildFromStreamAsync(text_source, index_path, core::DocumentSession::kBlockLines,
                                         context.NewBlockSize, cancel, pattern, feed, true, context.AppVersion);
    return std::nullopt;
  }
  std::jthread scan = std::move(*started);
  if (share) share(pushed);
  TeeTextSource tee(text_source, pushed, /*push_bytes=*/!share);
  // Shared bytes are the source's own (a file's map, say), which it judges
  // when the build verifies the text: by then the scan must have let go of
  // them, so it is waited for before the container takes its name.
  if (share) {
    tee.BeforeVerify = [&] {
      // The tee completed the pushed source when the text ended.
      scan.join();
      pushed.DisposeAsync();
    };
  }
  // A failed build abandons the scan: its outcome does not matter any more.
  ScopeGuard abandon_scan([&]() noexcept {
    pushed.Abandon();
    if (scan.joinable()) scan.join();
    pushed.DisposeAsync();
  });
  SidecarBuilder::BuildFromStreamAsync(tee, index_path, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                       cancel, pattern, feed, true, context.AppVersion);
  abandon_scan.Dismiss();
  pushed.Complete();
  if (scan.joinable()) scan.join();
  pushed.DisposeAsync();
  if (scan_failure) std::rethrow_exception(scan_failure);
  if (!scanned.Ok) return std::nullopt;
  Prescan prescan = scanned.Collector->ToPrescan(scanned.Truncated, watch.Seconds());
  prescan.HeadOnlyLines = scanned.HeadOnlyLines;
  return prescan;
}

}  // namespace tarnik::qor
