// Inputs whose own bytes are not their text (documents, map data, legacy
// encodings) and plain files converted to another container path: each gets
// a container of its UTF-8 text, which the run then reads.
#include "container/format/sidecar_source.h"
#include "container/sections/extra_sections.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sections/section_mode.h"
#include "container/sections/section_storage.h"
#include "container/sidecar_builder.h"
#include "container/text/compressed_text_source.h"
#include "container/text/plain_file_text_source.h"
#include "container/text/sidecar_encoding.h"
#include "container/text/transcoding_text_source.h"
#include "documents/office/office_sidecar_kinds.h"
#include "documents/office/office_text.h"
#include "documents/office/office_text_source.h"
#include "core/files/temporary_file.h"
#include "documents/osm/pbf_text_source.h"
#include "opening/build_steps.h"
#include "opening/container_places.h"
#include "opening/container_sessions.h"
#include "opening/first_search_build.h"
#include "opening/input_converter.h"
#include "opening/text_shape.h"
#include "runtime/number_format.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

namespace {

// The container this road just built, opened.
OpenedInput Built(const std::string& container, const RunContext& context) {
  // The last argument ends up as `Created`: true here, false on the roads that return a container
  // found current. The tests tell a build from a reuse by it.
  return OpenedInput::Of(ContainerSessions::OpenIndexed(container, context), container, true);
}

// Starts the collecting of extra sections next to a build, or gives null when the context or mode
// rules it out. Callers carry the null through: the build then gets a null feed and `AfterCreate`
// a null pending. `min_bytes` is 0 for documents and map data, and otherwise comes from
// `MinBytesOf`.
std::unique_ptr<ExtraSections::Pending> PendingFeed(const std::string& index, int64_t min_bytes,
                                                    const CancellationToken& cancel, const RunContext& context) {
  if (!SectionMode::CanCollectAlongside(context.SuppressSections)) return nullptr;
  return ExtraSections::Pending::StartFeed(index, min_bytes, cancel, context.NewBlockSize, context.Sections);
}

// Builds with the fixed `kBlockLines` per block. `pending` is only borrowed: its feed is used
// while the build runs, so the caller must keep it alive until this returns and may hand it to
// `AfterCreate` only then.
void BuildFrom(ISequentialTextSource& source, const std::string& index, const CancellationToken& cancel,
               ExtraSections::Pending* pending, const RunContext& context) {
  SidecarBuilder::BuildFromStreamAsync(source, index, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                       cancel, std::nullopt, pending ? pending->Feed() : nullptr, context.ReplaceExisting,
                                       context.AppVersion);
}

}  // namespace

// Both the reuse and the build depend on `raw`, since it is part of the kind name. A container
// made with the other setting is not current and is built again: xlsx, then xlsxRaw, then xlsx
// gives three builds at the same path.
OpenedInput InputConverter::OpenOfficeAsync(const std::string& path, const core::OfficeProbe& probe, bool raw,
                                             const Progress& progress, const CancellationToken& cancel,
                                             const std::optional<std::string>& convert_to,
                                             const RunContext& context) {
  // Refuses legacy, encrypted and damaged documents before any container is looked at.
  core::documents::OfficeText::Check(path);
  const int kind = static_cast<int>(probe.Kind);
  const std::string kind_name = core::documents::OfficeSidecarKinds::KindOf(kind, raw);
  std::string index = path + ".tnkz";
  // The lookup is always at the path beside the document, even when `convert_to` is set. A current
  // container there is returned under its own path and nothing is written to `convert_to`; that is
  // why `index` changes only after this block.
  if (auto session = ContainerSessions::OpenIfCurrent(path, kind_name, context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return OpenedInput::Of(std::move(session), index, false);
  }
  if (convert_to) index = *convert_to;
  ContainerPlaces::SweepLeftovers(index, context);
  // Kind 1 is Word and 2 is Excel; any other value is announced as PDF.
  const char* word = kind == 1 ? "Word" : kind == 2 ? "Excel" : "PDF";
  Say(progress, "creating " + FileName(index) + " from " + FileName(path) + " (" + word + " → text)…");
  Stopwatch watch;
  // Must exist before the build starts, as the build feeds it while the text goes by.
  auto pending = PendingFeed(index, 0, cancel, context);
  core::documents::OfficeTextSource source(path, kind, raw);
  DisposeAfter(source, [&] { BuildFrom(source, index, cancel, pending.get(), context); });
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
  // Takes over the pending sections, so it has to follow the build that fed them. The time
  // reported just above therefore leaves this step out, and the container is opened only after it.
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return Built(index, context);
}

// Unlike the document and map data roads, which are handed a temporary path as `convert_to`, this
// one picks the temporary place itself and so also owns the removal of the file if something
// fails.
OpenedInput InputConverter::OpenCompressedAsync(const std::string& path, core::CompressedKind kind,
                                                 const std::optional<FirstSearch>& search, const Progress& progress,
                                                 const CancellationToken& cancel,
                                                 const std::optional<std::string>& convert_to,
                                                 const RunContext& context) {
  std::string index = path + ".tnkz";
  const std::string kind_name = SidecarSource::KindOf(kind);
  // A reuse comes back without a Prescan even when `search` is set, because no text was read here;
  // the caller still has to run the search. It also applies under `NoSidecar`: an existing current
  // container beside the file is read, only a new one is kept away.
  if (auto session = ContainerSessions::OpenIfCurrent(path, kind_name, context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return OpenedInput::Of(std::move(session), index, false);
  }
  bool temporary = false;
  // `convert_to` wins over `NoSidecar`: a place the caller named is never treated as temporary, so
  // it is neither adopted for removal nor reported in `TemporaryIndex`.
  if (convert_to) {
    index = *convert_to;
  } else if (context.NoSidecar) {
    index = ContainerPlaces::TemporaryContainerFor(path);
    temporary = true;
  }
  ContainerPlaces::SweepLeftovers(index, context);
  Say(progress, search ? "creating " + FileName(index) + " from " + FileName(path) + " while searching …"
                       : "creating " + FileName(index) + " from " + FileName(path) + " …");
  Stopwatch watch;
  // The threshold is worked out from the kind and the length of the compressed file, not from the
  // length of the text inside it.
  auto pending = PendingFeed(index, ExtraSections::MinBytesOf(kind_name, FileLength(path)), cancel, context);
  std::optional<Prescan> prescan;
  // Removed again by a failed build, before the pending sections go.
  core::TemporaryFile owned = temporary ? core::TemporaryFile::Adopt(index) : core::TemporaryFile();
  {
    // The transcoder sits on top of the decompressor, so the build and the search both read the
    // same converted text.
    auto text =
        TranscodingTextSource::Wrap(CompressedTextSource::Open(path, kind, context.MaxThreads, context.Libraries));
    DisposeAfter(*text, [&] {
      skeleton::BlockFeed* feed = pending ? pending->Feed() : nullptr;
      if (search) {
        // The container is written whether or not hits could be collected. An empty `prescan`
        // after this is no failure; it only means the search has to be run over the finished
        // container.
        prescan = FirstSearchBuild::BuildAndScanAsync(*text, index, *search, std::nullopt, cancel, feed, {}, context);
      } else {
        SidecarBuilder::BuildFromStreamAsync(*text, index, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                             cancel, std::nullopt, feed, context.ReplaceExisting, context.AppVersion);
      }
    });
    Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
    ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
    OpenedInput opened = Built(index, context);
    opened.Prescan = std::move(prescan);
    // Tells the caller that this container lasts only for the run; for one that stays, the field
    // is left unset.
    if (temporary) opened.TemporaryIndex = index;
    // Comes last on purpose: an exception from the build, the sections or the opening still
    // removes the temporary file. From here on the returned input carries its path instead.
    owned.Commit();
    return opened;
  }
}

// Has no `NoSidecar` branch of its own: `OpenSingle` passes a temporary path as `convert_to` in
// that case and looks after the file.
OpenedInput InputConverter::OpenPbfAsync(const std::string& path, const Progress& progress,
                                          const CancellationToken& cancel,
                                          const std::optional<std::string>& convert_to, const RunContext& context) {
  std::string index = path + ".tnkz";
  if (auto session = ContainerSessions::OpenIfCurrent(path, "pbf", context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return OpenedInput::Of(std::move(session), index, false);
  }
  if (convert_to) index = *convert_to;
  ContainerPlaces::SweepLeftovers(index, context);
  Say(progress, "creating " + FileName(index) + " from " + FileName(path) + " (pbf → XML)…");
  Stopwatch watch;
  auto pending = PendingFeed(index, 0, cancel, context);
  pbf::PbfTextSource source(path, context.AppVersion, 0);
  // Covers a build that throws. After a successful build the guard is dismissed, because the
  // source is still needed for its counts and is disposed by hand further down.
  ScopeGuard dispose_on_failure([&source]() noexcept { source.Dispose(); });
  BuildFrom(source, index, cancel, pending.get(), context);
  dispose_on_failure.Dismiss();
  // Taken once the build has read the source to its end and before the source is disposed.
  const pbf::PbfCounts counts = source.Counts();
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s " + "(nodes " +
                    FormatN0(counts.Nodes) + " / ways " + FormatN0(counts.Ways) + " " + "/ relations " +
                    FormatN0(counts.Relations) + ")");
  source.Dispose();
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return Built(index, context);
}

// Looks for no current container and sweeps no leftovers: each call builds at `index_path`, and
// whether that is needed is the caller's decision.
OpenedInput InputConverter::BuildTranscodedAsync(const std::string& path, const std::string& index_path,
                                                  const std::optional<FirstSearch>& search,
                                                  const Progress& progress, const CancellationToken& cancel,
                                                  const RunContext& context) {
  Say(progress, search ? "creating " + FileName(index_path) + " (UTF-8) while searching …"
                       : "creating " + FileName(index_path) + " (UTF-8) …");
  Stopwatch watch;
  std::optional<Prescan> prescan;
  // The length is that of the file in its own encoding. For UTF-16 this can be twice the text that
  // gets stored: 1,000 ASCII characters count as 2,000 bytes here and become 1,000 in UTF-8.
  auto pending =
      PendingFeed(index_path, ExtraSections::MinBytesOf("plain", FileLength(path)), cancel, context);
  auto text = TranscodingTextSource::Wrap(std::make_unique<PlainFileTextSource>(path));
  DisposeAfter(*text, [&] {
    if (search) {
      prescan = FirstSearchBuild::BuildAndScanAsync(*text, index_path, *search, std::nullopt, cancel,
                                                    pending ? pending->Feed() : nullptr, {}, context);
    } else {
      BuildFrom(*text, index_path, cancel, pending.get(), context);
    }
  });
  Say(progress, "created " + FileName(index_path) + " in " + FormatF1(watch.Seconds()) + "s");
  ExtraSections::AfterCreate(index_path, std::move(pending), cancel, context.SuppressSections, context.Sections);
  OpenedInput opened = Built(index_path, context);
  // Stays empty without a search, as when `BuildPlainAtAsync` comes through here.
  opened.Prescan = std::move(prescan);
  return opened;
}

// Chooses between two builds. A file that needs transcoding goes through a text source; a UTF-8
// file is read directly by the builder, which must be told its shape first.
OpenedInput InputConverter::BuildPlainAtAsync(const std::string& path, const std::string& target,
                                               const Progress& progress, const CancellationToken& cancel,
                                               const RunContext& context) {
  if (SidecarEncoding::FileNeedsTranscoding(path)) {
    return BuildTranscodedAsync(path, target, std::nullopt, progress, cancel, context);
  }
  Say(progress, "creating " + FileName(target) + " …");
  Stopwatch watch;
  // The byte order mark's length, the newline, the lines per block and the encoding are found
  // before the build, which takes them as given. The lines per block come from the file here, not
  // from `kBlockLines`.
  const TextShape shape = TextShape::Of(path);
  SidecarBuilder::BuildAsync(path, shape.BomLength, shape.Newline, shape.BlockLines, target, context.NewBlockSize,
                             cancel, shape.Encoding, context.ReplaceExisting, context.AppVersion);
  Say(progress, "created " + FileName(target) + " in " + FormatF1(watch.Seconds()) + "s");
  // No feed ran next to this build, so there is no pending to pass on. The step is skipped when
  // the target already has sections after the build.
  if (!SectionStorage::Exists(target)) {
    ExtraSections::AfterCreate(target, nullptr, cancel, context.SuppressSections, context.Sections);
  }
  return Built(target, context);
}

}  // namespace tarnik::qor
