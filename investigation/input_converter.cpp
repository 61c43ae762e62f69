// Inputs whose own bytes are not their text (documents, map data, legacy
// encodings) and plain files converted to another container path: each gets
// a container of its UTF-8 text, which the run then reads.
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sections/section_storage.h"
#include "container/sidecar_builder.h"
#include "container/text/plain_file_text_source.h"
#include "container/text/sidecar_encoding.h"
#include "container/text/transcoding_text_source.h"
#include "documents/office/office_sidecar_kinds.h"
#include "documents/office/office_text.h"
#include "documents/office/office_text_source.h"
#include "documents/osm/pbf_text_source.h"
#include "investigation/first_search_build.h"
#include "investigation/input_converter.h"
#include "investigation/input_opener.h"
#include "investigation/io_support.h"
#include "runtime/number_format.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor::investigation {

using io_support::FileName;
using io_support::Say;
using io_support::Stopwatch;

namespace {

// Opens a container that was just written. OpenIndexed throws InvalidDataError when it cannot be
// opened or has no usable line index, so a bad build ends here and not in a later search.
OpenedInput Opened(const std::string& container, bool created, const RunContext& context) {
  OpenedInput opened;
  opened.Session = InputOpener::OpenIndexed(container, context);
  opened.TnkzPath = container;
  opened.Created = created;
  return opened;
}

// Created stays at its default because nothing was built. OpenSingle looks at that flag before it
// records a container as temporary.
OpenedInput Reused(std::unique_ptr<core::DocumentSession> session, const std::string& container) {
  OpenedInput opened;
  opened.Session = std::move(session);
  opened.TnkzPath = container;
  return opened;
}

// Null when sections may not be collected during the build. Callers pass that null on: the build
// then runs without a feed, and AfterCreate is given an empty pointer.
std::unique_ptr<ExtraSections::Pending> PendingFeed(const std::string& index, int64_t min_bytes,
                                                    const CancellationToken& cancel, const RunContext& context) {
  if (!SectionMode::CanCollectAlongside(context.SuppressSections)) return nullptr;
  return ExtraSections::Pending::StartFeed(index, min_bytes, cancel, context.NewBlockSize, context.Sections);
}

// Writes the container in one pass over the source, handing the same pass to the section feed when
// there is one. `pending` is only borrowed: the caller keeps it alive through the build and gives
// it to AfterCreate afterwards.
void BuildFrom(ISequentialTextSource& source, const std::string& index, const CancellationToken& cancel,
               ExtraSections::Pending* pending, const RunContext& context) {
  SidecarBuilder::BuildFromStreamAsync(source, index, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                       cancel, std::nullopt, pending ? pending->Feed() : nullptr, context.ReplaceExisting,
                                       context.AppVersion);
}

}  // namespace

// A current container beside the input wins even over `convert_to`. For a.docx with `convert_to`
// out.tnkz, a.docx.tnkz is tried first, and out.tnkz is built only if that one is not current.
// Callers must therefore take the container's path from TnkzPath.
OpenedInput InputConverter::OpenOfficeAsync(const std::string& path, const core::OfficeProbe& probe, bool raw,
                                             const Progress& progress, const CancellationToken& cancel,
                                             const std::optional<std::string>& convert_to,
                                             const RunContext& context) {
  // Refuses legacy, encrypted and damaged documents before any container is looked at.
  core::documents::OfficeText::Check(path);
  const int kind = static_cast<int>(probe.Kind);
  // `raw` goes into the kind name too. OpenIfCurrent accepts a container only if the kind recorded
  // in it equals this name.
  const std::string kind_name = core::documents::OfficeSidecarKinds::KindOf(kind, raw);
  std::string index = path + ".tnkz";
  // Null covers a container that is absent, damaged, due for a rebuild, of another kind or made
  // from a different state of the input. All of these lead to a new build.
  if (auto session = InputOpener::OpenIfCurrent(path, kind_name, context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return Reused(std::move(session), index);
  }
  if (convert_to) index = *convert_to;
  // Must follow the choice of `index`, so that the sweep concerns the path about to be written.
  io_support::SweepLeftovers(index, context);
  // Used in the progress text only; a kind other than 1 or 2 is reported as PDF.
  const char* word = kind == 1 ? "Word" : kind == 2 ? "Excel" : "PDF";
  Say(progress, "creating " + FileName(index) + " from " + FileName(path) + " (" + word + " → text)…");
  Stopwatch watch;
  auto pending = PendingFeed(index, 0, cancel, context);
  core::documents::OfficeTextSource source(path, kind, raw);
  io_support::DisposeAfter(source, [&] { BuildFrom(source, index, cancel, pending.get(), context); });
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
  // Takes over `pending` once the container is complete, and runs before Opened so that the
  // session sees the file as this step leaves it.
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return Opened(index, true, context);
}

// Same order as for documents: look beside the input, then choose the target, sweep, build, add
// sections and open.
OpenedInput InputConverter::OpenPbfAsync(const std::string& path, const Progress& progress,
                                          const CancellationToken& cancel,
                                          const std::optional<std::string>& convert_to, const RunContext& context) {
  std::string index = path + ".tnkz";
  if (auto session = InputOpener::OpenIfCurrent(path, "pbf", context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return Reused(std::move(session), index);
  }
  if (convert_to) index = *convert_to;
  io_support::SweepLeftovers(index, context);
  Say(progress, "creating " + FileName(index) + " from " + FileName(path) + " (pbf → XML)…");
  Stopwatch watch;
  auto pending = PendingFeed(index, 0, cancel, context);
  pbf::PbfTextSource source(path, context.AppVersion, 0);
  // The source has to outlive a successful build because its counts are reported afterwards. The
  // guard disposes of it only when BuildFrom throws; otherwise it is dismissed and Dispose is
  // called below.
  ScopeGuard dispose_on_failure([&source]() noexcept { source.Dispose(); });
  BuildFrom(source, index, cancel, pending.get(), context);
  dispose_on_failure.Dismiss();
  const pbf::PbfCounts counts = source.Counts();
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s " + "(nodes " +
                    FormatN0(counts.Nodes) + " / ways " + FormatN0(counts.Ways) + " " + "/ relations " +
                    FormatN0(counts.Relations) + ")");
  source.Dispose();
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return Opened(index, true, context);
}

// Builds without looking for a usable container and without sweeping leftovers; OpenPlain does
// both before it comes here. With `grep`, the search runs in the same pass as the build and its
// result is returned as Prescan.
OpenedInput InputConverter::BuildTranscodedAsync(const std::string& path, const std::string& index_path,
                                                  const GrepStage* grep, int32_t limit, const Progress& progress,
                                                  const CancellationToken& cancel, const RunContext& context) {
  Say(progress, grep ? "creating " + FileName(index_path) + " (UTF-8) while searching …"
                     : "creating " + FileName(index_path) + " (UTF-8) …");
  Stopwatch watch;
  std::optional<Prescan> prescan;
  // The size is that of the file on disk, before re-encoding, since the length of the UTF-8 text
  // is not known until it has been read.
  auto pending =
      PendingFeed(index_path, ExtraSections::MinBytesOf("plain", io_support::FileLength(path)), cancel, context);
  auto text = TranscodingTextSource::Wrap(std::make_unique<PlainFileTextSource>(path));
  io_support::DisposeAfter(*text, [&] {
    if (grep) {
      // Replaces BuildFrom instead of following it: this one call reads the text, writes the
      // container, serves the feed and collects up to `limit` hits.
      prescan = FirstSearchBuild::BuildAndScanAsync(*text, index_path, *grep, limit, std::nullopt, cancel,
                                  pending ? pending->Feed() : nullptr, {}, context);
    } else {
      BuildFrom(*text, index_path, cancel, pending.get(), context);
    }
  });
  Say(progress, "created " + FileName(index_path) + " in " + FormatF1(watch.Seconds()) + "s");
  ExtraSections::AfterCreate(index_path, std::move(pending), cancel, context.SuppressSections, context.Sections);
  OpenedInput opened = Opened(index_path, true, context);
  // Stays empty when no `grep` was given.
  opened.Prescan = std::move(prescan);
  return opened;
}

// OpenPlain comes here when the target is not the usual path beside the input. The target is built
// anew each time, even if a container already lies there.
OpenedInput InputConverter::BuildPlainAtAsync(const std::string& path, const std::string& target,
                                               const Progress& progress, const CancellationToken& cancel,
                                               const RunContext& context) {
  // Text that needs re-encoding must go through the stream builder. No search is passed along, so
  // the result carries no Prescan.
  if (SidecarEncoding::FileNeedsTranscoding(path)) {
    return BuildTranscodedAsync(path, target, nullptr, 0, progress, cancel, context);
  }
  Say(progress, "creating " + FileName(target) + " …");
  Stopwatch watch;
  const io_support::TextShape shape = io_support::TextShape::Of(path);
  // Reads the file by its path, with the BOM length, newline, block size and encoding found in the
  // file itself, where the stream builds use a fixed number of lines per block.
  SidecarBuilder::BuildAsync(path, shape.BomLength, shape.Newline, shape.BlockLines, target, context.NewBlockSize,
                             cancel, shape.Encoding, context.ReplaceExisting, context.AppVersion);
  Say(progress, "created " + FileName(target) + " in " + FormatF1(watch.Seconds()) + "s");
  // No sections were collected alongside this build, hence the null. The step is skipped when the
  // target already has section storage.
  if (!SectionStorage::Exists(target)) {
    ExtraSections::AfterCreate(target, nullptr, cancel, context.SuppressSections, context.Sections);
  }
  // The session reads the new container and not the plain file, unlike OpenPlainBacked, which
  // prefers the file while it is unchanged.
  return Opened(target, true, context);
}

}  // namespace tarnik::qor::investigation
