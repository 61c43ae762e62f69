// Opening a target: which kind of input it is, whether its container can be
// used as it is, and otherwise which builder makes one.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "container/compressed_byte_source.h"
#include "container/container_rebuilds.h"
#include "container/document_access.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/format/zip_entry_spec.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sidecar_builder.h"
#include "container/text/compressed_text_source.h"
#include "container/text/sidecar_encoding.h"
#include "container/text/transcoding_text_source.h"
#include "container/text/utf32_guard.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "core/files/temporary_file.h"
#include "core/files/osm_pbf_file.h"
#include "core/text/utf32_rejected.h"
#include "investigation/bundle_builder.h"
#include "investigation/first_search_build.h"
#include "investigation/input_converter.h"
#include "investigation/input_opener.h"
#include "investigation/io_support.h"
#include "runtime/ascii.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::investigation {

namespace fs = std::filesystem;
using io_support::FileName;
using io_support::Say;
using io_support::Stopwatch;

namespace {

bool IsContainerPath(const std::string& path) { return path.size() >= 5 && EndsWithIgnoreAsciiCase(path, ".tnkz"); }

// Sections are written into containers beside the input; with
// ZKQ_NO_SIDECAR nothing may be written there, sections included.
RunContext Effective(const RunContext& context) {
  RunContext effective = context;
  if (context.NoSidecar) effective.SuppressSections = true;
  return effective;
}

// The session when it opened with a line index; the refusals otherwise.
std::unique_ptr<core::DocumentSession> Indexed(std::unique_ptr<core::DocumentSession> session,
                                               const std::string& path) {
  if (!session) throw InvalidDataError("cannot open: " + path);
  if (!session->IsIndexed()) {
    session->Dispose();
    throw InvalidDataError("line index is missing or stale: " + path);
  }
  return session;
}

OpenedInput Result(std::unique_ptr<core::DocumentSession> session, std::string tnkz_path, bool created) {
  OpenedInput opened;
  opened.Session = std::move(session);
  opened.TnkzPath = std::move(tnkz_path);
  opened.Created = created;
  return opened;
}

// The session of a plain file whose container was just built or found
// current. While the file still has the length and time the container was
// made from, the session reads the file with the container attached. When
// the file changed meanwhile (a log that is still being written), the run
// reads exactly the text the container holds; the next run brings the
// container up to date.
std::unique_ptr<core::DocumentSession> OpenPlainBacked(const std::string& path, const std::string& index,
                                                       const RunContext& context) {
  bool matches = false;
  if (auto layout = TnkzLayout::Read(index)) {
    try {
      const SidecarSourceKey key = SidecarFiles::SourceKey(path);
      matches = key.Length == layout->SourceLength && key.Time == layout->Mtime;
    } catch (const IoError&) {
      // The file went away: the container is what is left to read.
    }
  }
  if (matches) {
    try {
      return InputOpener::OpenIndexed(path, context);
    } catch (const InvalidDataError&) {
      // Changed between the test and the open: read the container instead.
    }
  }
  return Indexed(DocumentAccess::OpenTnkzOnly(index, context.MaxThreads), index);
}

// Whether a new file can be made beside `container`: a folder the user may
// only read takes none. The probe is removed at once.
bool FolderTakesNewFiles(const std::string& container) {
  const std::string probe = container + "." + RandomHex(4) + ".building";
  if (!PosixFile::Open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600).IsOpen()) return false;
  ::unlink(probe.c_str());
  return true;
}

// Where a container goes that must not lie beside its input: the temporary
// folder, deleted by the holder of the opened input when the run ends.
std::string TemporaryContainerFor(const std::string& path) {
  return (fs::temp_directory_path() / ("zkt-" + RandomHex(8) + "-" + FileName(path) + ".tnkz")).string();
}

OpenedInput OpenCompressed(const std::string& path, core::CompressedKind kind, const InputOpener::Progress& progress,
                           const CancellationToken& cancel, const GrepStage* grep, int32_t limit,
                           const std::optional<std::string>& convert_to, const RunContext& context) {
  std::string index = path + ".tnkz";
  const std::string kind_name = SidecarSource::KindOf(kind);
  if (auto session = InputOpener::OpenIfCurrent(path, kind_name, context)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return Result(std::move(session), index, false);
  }
  bool temporary = false;
  if (convert_to) {
    index = *convert_to;
  } else if (context.NoSidecar) {
    index = TemporaryContainerFor(path);
    temporary = true;
  }
  io_support::SweepLeftovers(index, context);
  Say(progress, grep ? "creating " + FileName(index) + " from " + FileName(path) + " while searching …"
                     : "creating " + FileName(index) + " from " + FileName(path) + " …");
  Stopwatch watch;
  std::unique_ptr<ExtraSections::Pending> pending;
  if (SectionMode::CanCollectAlongside(context.SuppressSections)) {
    pending = ExtraSections::Pending::StartFeed(index, ExtraSections::MinBytesOf(kind_name, io_support::FileLength(path)),
                                                cancel, context.NewBlockSize, context.Sections);
  }
  std::optional<Prescan> prescan;
  // Removed again by a failed build, before the pending sections go.
  core::TemporaryFile owned = temporary ? core::TemporaryFile::Adopt(index) : core::TemporaryFile();
  {
    auto text = TranscodingTextSource::Wrap(CompressedTextSource::Open(path, kind, context.MaxThreads,
                                                                                    context.Libraries));
    io_support::DisposeAfter(*text, [&] {
      skeleton::BlockFeed* feed = pending ? pending->Feed() : nullptr;
      if (grep) {
        prescan = FirstSearchBuild::BuildAndScanAsync(*text, index, *grep, limit, std::nullopt, cancel, feed, {},
                                                      context);
      } else {
        SidecarBuilder::BuildFromStreamAsync(*text, index, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                             cancel, std::nullopt, feed, context.ReplaceExisting, context.AppVersion);
      }
    });
    Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
    ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
    OpenedInput opened = Result(InputOpener::OpenIndexed(index, context), index, true);
    opened.Prescan = std::move(prescan);
    if (temporary) opened.TemporaryIndex = index;
    owned.Commit();
    return opened;
  }
}

OpenedInput OpenInMemory(const std::string& path, const std::string& index, const InputOpener::Progress& progress,
                         const Stopwatch& watch, const RunContext& context) {
  auto session = DocumentAccess::Open(path, context.MaxThreads);
  if (!session) throw InvalidDataError("cannot open: " + path);
  if (!session->IsIndexed()) session->BuildIndexAsync().get();
  Say(progress, "index built in memory in " + FormatF1(watch.Seconds()) + "s (ZKQ_NO_SIDECAR=1)");
  return Result(std::move(session), index, false);
}

OpenedInput OpenPlain(const std::string& path, const InputOpener::Progress& progress, const CancellationToken& cancel,
                      const GrepStage* grep, int32_t limit, const std::optional<std::string>& convert_to,
                      const RunContext& context) {
  const std::string index = path + ".tnkz";
  if (!convert_to) {
    if (auto converted = DocumentAccess::ConvertedFor(path)) {
      // A copy that does not open is built again below.
      if (auto session = InputOpener::TryOpenIndexed(*converted, context)) {
        ExtraSections::EnsureFor(*converted, cancel, context.SuppressSections, context.Sections);
        return Result(std::move(session), *converted, false);
      }
    }
  }
  // A container that lost its metadata (its writer was killed at the wrong
  // moment) still reads, but says nothing of where it comes from: it is
  // built again, once.
  if (PersistedLineIndex::TryLoad(index, path) && SidecarMetadata::Read(index) && !ContainerRebuilds::Due(index)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return Result(OpenPlainBacked(path, index, context), index, false);
  }
  const bool elsewhere = convert_to && !core::FilePaths::SamePath(*convert_to, index);
  io_support::SweepLeftovers(elsewhere ? *convert_to : index, context);
  if (elsewhere) return InputConverter::BuildPlainAtAsync(path, *convert_to, progress, cancel, context);
  // Every road from here on writes a container beside the file, except the
  // one that keeps the index in memory.
  const bool no_sidecar = context.NoSidecar;
  if (SidecarEncoding::FileNeedsTranscoding(path)) {
    if (!no_sidecar) return InputConverter::BuildTranscodedAsync(path, index, grep, limit, progress, cancel, context);
    // Re-encoded text cannot be searched through the file's own bytes: it
    // goes into a container in the temporary folder for this run only.
    const std::string temporary = TemporaryContainerFor(path);
    core::TemporaryFile owned = core::TemporaryFile::Adopt(temporary);
    OpenedInput opened = InputConverter::BuildTranscodedAsync(path, temporary, grep, limit, progress, cancel, context);
    opened.TemporaryIndex = temporary;
    owned.Commit();
    return opened;
  }
  std::unique_ptr<ExtraSections::Pending> pending;
  if (!no_sidecar && SectionMode::CanCollectAlongside(context.SuppressSections)) {
    pending = ExtraSections::Pending::Start(path, index, cancel, context.NewBlockSize, context.Sections);
  }
  if (grep && !no_sidecar) {
    if (auto prescan = FirstSearchBuild::ScanAndBuildAsync(path, index, *grep, limit, progress, cancel, context)) {
      ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
      OpenedInput opened = Result(OpenPlainBacked(path, index, context), index, true);
      opened.Prescan = std::move(prescan);
      return opened;
    }
  }
  Say(progress, "creating " + FileName(index) + " …");
  Stopwatch watch;
  if (no_sidecar) return OpenInMemory(path, index, progress, watch, context);
  const io_support::TextShape shape = io_support::TextShape::Of(path);
  SidecarBuilder::BuildAsync(path, shape.BomLength, shape.Newline, shape.BlockLines, std::nullopt,
                             context.NewBlockSize, cancel, shape.Encoding, true, context.AppVersion);
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return Result(OpenPlainBacked(path, index, context), index, true);
}

// A single input (not a container named by its own path): its kind decides
// the road; `convert_to` is where a container built now goes.
OpenedInput OpenSingle(const std::string& path, const InputOpener::Progress& progress, const CancellationToken& cancel,
                       const GrepStage* grep, int32_t limit, bool rebuild,
                       const std::optional<core::IgnoreOptions>& ignore, const std::optional<std::string>& convert_to,
                       bool raw, const RunContext& context) {
  const core::OfficeProbe office = core::OfficeDocumentFile::Probe(path);
  const bool no_sidecar = context.NoSidecar;
  // The container beside the input is built again, not used, when the user
  // asks for it or when this run found it damaged (the run then says so).
  const std::string beside = path + ".tnkz";
  auto before_building = [&] {
    if (rebuild) ContainerRebuilds::MarkCurrent(beside);
    if (convert_to) return;
    const std::optional<ContainerRebuilds::Reason> due = ContainerRebuilds::Due(beside);
    if (due && due->DamagedBlock) Say(progress, io_support::RebuildingDamaged(beside, *due->DamagedBlock));
  };
  // A current container whose head fails its checksum when the road opens
  // it is built again, once, as one met while the run reads it.
  auto along = [&](const auto& road) -> OpenedInput {
    before_building();
    try {
      return road();
    } catch (const ContainerDamagedError& damage) {
      // Marked while it is still that file; another run's new container
      // found there instead is opened as it is.
      ContainerRebuilds::MarkDamaged(damage);
      before_building();
      return road();
    }
  };
  if (office.IsOffice() || core::OsmPbfFile::Is(path)) return along([&] {
    // Documents and map data are searched only through a container; with
    // ZKQ_NO_SIDECAR it lives in the temporary folder for this run.
    std::optional<std::string> target = convert_to;
    if (!target && no_sidecar) target = TemporaryContainerFor(path);
    core::TemporaryFile owned = !convert_to && no_sidecar ? core::TemporaryFile::Adopt(*target) : core::TemporaryFile();
    OpenedInput opened = office.IsOffice()
                             ? InputConverter::OpenOfficeAsync(path, office, raw, progress, cancel, target, context)
                             : InputConverter::OpenPbfAsync(path, progress, cancel, target, context);
    if (!convert_to && no_sidecar && opened.Created) opened.TemporaryIndex = opened.TnkzPath;
    owned.Commit();
    return opened;
  });
  const core::CompressedProbe compressed = core::CompressedInput::Probe(path, context.Libraries);
  if (compressed.IsRejected()) throw InvalidDataError(InputOpener::RejectReason(compressed.Reject, path));
  if (compressed.Kind == core::CompressedKind::Zip) {
    return BundleBuilder::OpenManyAsync(path, progress, cancel, convert_to ? *convert_to : path + ".tnkz", grep, limit,
                                        rebuild, ignore, false, context);
  }
  return along([&] {
    if (compressed.IsCompressed()) {
      return OpenCompressed(path, compressed.Kind, progress, cancel, grep, limit, convert_to, context);
    }
    return OpenPlain(path, progress, cancel, grep, limit, convert_to, context);
  });
}

// A container named by its own path, built again from what it was made of:
// the input beside it under its name, or the file pattern it records when a
// search of that pattern from here would use this very container. Nothing
// when neither is there; the container is then read as it is.
std::optional<OpenedInput> OpenThroughInput(const std::string& container, const InputOpener::Progress& progress,
                                            const CancellationToken& cancel, const GrepStage* grep, int32_t limit,
                                            bool rebuild, const std::optional<core::IgnoreOptions>& ignore,
                                            bool raw, const RunContext& context) {
  const std::string base = container.substr(0, container.size() - 5);
  if (container.ends_with(".tnkz") && IsRegularFile(base)) {
    return OpenSingle(base, progress, cancel, grep, limit, rebuild, ignore, std::nullopt, raw, context);
  }
  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(container);
  const std::optional<std::string> pattern = metadata ? metadata->Pattern() : std::nullopt;
  if (pattern && (core::FileSet::IsMultiple(*pattern) || ZipEntrySpec::Contains(*pattern)) &&
      core::FilePaths::SamePath(InputOpener::IndexPathFor(*pattern, context), container)) {
    return BundleBuilder::OpenManyAsync(*pattern, progress, cancel, std::nullopt, grep, limit, rebuild, ignore, raw,
                                        context);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<core::DocumentSession> InputOpener::OpenIndexed(const std::string& path, const RunContext& context) {
  return Indexed(DocumentAccess::Open(path, context.MaxThreads), path);
}

std::unique_ptr<core::DocumentSession> InputOpener::TryOpenIndexed(const std::string& path,
                                                                   const RunContext& context) {
  auto session = DocumentAccess::Open(path, context.MaxThreads);
  if (session && !session->IsIndexed()) {
    session->Dispose();
    session.reset();
  }
  return session;
}

std::unique_ptr<core::DocumentSession> InputOpener::OpenIfCurrent(const std::string& path,
                                                                  const std::string& kind_name,
                                                                  const RunContext& context) {
  if (!ContainerIsCurrent(path, kind_name)) return nullptr;
  return TryOpenIndexed(path + ".tnkz", context);
}

bool InputOpener::ContainerIsCurrent(const std::string& path, const std::string& kind_name) {
  const std::string container = path + ".tnkz";
  if (!IsFile(container)) return false;
  // A container whose header or line index is damaged is no container: it
  // is built again rather than refused on every open.
  if (!PersistedLineIndex::TryLoad(container) || ContainerRebuilds::Due(container)) return false;
  auto metadata = SidecarMetadata::Read(container);
  if (!metadata) return false;
  auto primary = metadata->PrimarySource();
  if (!primary || primary->Kind != kind_name) return false;
  try {
    return SidecarSource::Matches(*primary, SidecarSource::FromFile(kind_name, path));
  } catch (const IoError&) {
    return false;
  }
}

OpenedInput InputOpener::OpenTnkzOnly(const std::string& path, const RunContext& context) {
  if (!IsContainerPath(path)) throw ArgumentError("not a .tnkz: " + path);
  if (!IsFile(path)) throw FileNotFoundError("input not found", path);
  ContainerLock reading = io_support::ReadLockOn(path, nullptr, context);
  if (reading.Busy()) throw IoError(io_support::StillWrittenNote(path).en);
  if (CompressedByteSource::TnkzIsUtf32(path)) throw Utf32Guard::Rejected(FileName(path));
  OpenedInput opened = Result(Indexed(DocumentAccess::OpenTnkzOnly(path, context.MaxThreads), path), path, false);
  opened.Map = io_support::MapFor(*opened.Session, path);
  opened.ReadLock = std::move(reading);
  return opened;
}

OpenedInput InputOpener::OpenTnkzOnly(PosixFile file, const std::string& path, PosixFile side_file,
                                      const RunContext& context) {
  if (!IsContainerPath(path)) throw ArgumentError("not a .tnkz: " + path);
  if (CompressedByteSource::TnkzIsUtf32(file)) throw Utf32Guard::Rejected(FileName(path));
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file);
  OpenedInput opened =
      Result(Indexed(DocumentAccess::OpenTnkzOnly(std::move(file), path, std::move(side_file), context.MaxThreads), path),
             path, false);
  opened.Map = io_support::MapFor(*opened.Session, path,
                                  metadata ? metadata->Sources() : std::vector<SidecarSource>{});
  return opened;
}

OpenedInput InputOpener::OpenAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                   const GrepStage* grep, int32_t limit, bool rebuild,
                                   const std::optional<core::IgnoreOptions>& ignore,
                                   const std::optional<std::string>& convert_to, bool raw,
                                   const RunContext& run_context) {
  const RunContext context = Effective(run_context);
  if (core::FileSet::IsMultiple(path) || ZipEntrySpec::Contains(path)) {
    return BundleBuilder::OpenManyAsync(path, progress, cancel, convert_to, grep, limit, rebuild, ignore, raw,
                                        context);
  }
  if (!IsFile(path)) throw FileNotFoundError("input not found", path);
  // Anything else that exists (a named pipe, a device, a socket) is refused
  // before it is opened: opening a pipe without a writer would wait for one
  // for ever.
  if (!IsRegularFile(path)) throw IoError("not a regular file: " + path);
  const bool container = IsContainerPath(path);
  if (container ? CompressedByteSource::TnkzIsUtf32(path) : core::Utf32Rejected::FileIsUtf32(path)) {
    throw Utf32Guard::Rejected(FileName(path));
  }
  if (container) {
    if (rebuild || ContainerRebuilds::Due(path)) {
      if (std::optional<OpenedInput> rebuilt =
              OpenThroughInput(path, progress, cancel, grep, limit, rebuild, ignore, raw, context)) {
        return std::move(*rebuilt);
      }
    }
    // A container named by its own path may be a bundle that an append
    // rewrites in place: it is read under the lock from the first look on.
    ContainerLock reading = io_support::ReadLockOn(path, progress, context);
    if (reading.Busy()) throw IoError(io_support::StillWrittenNote(path));
    ExtraSections::EnsureFor(path, cancel, context.SuppressSections, context.Sections);
    OpenedInput opened = Result(OpenIndexed(path, context), path, false);
    if (!reading.Names(path)) {
      // Replaced by an append that wrote beside this run: read the new one.
      opened.Session->Dispose();
      return OpenAsync(path, progress, cancel, grep, limit, rebuild, ignore, convert_to, raw, run_context);
    }
    opened.Map = io_support::MapFor(*opened.Session, path);
    opened.ReadLock = std::move(reading);
    return opened;
  }
  // The container of a single input is never rewritten in place (only
  // bundles are appended to), so its lock is taken once it is opened and
  // covers the run's reading.
  const auto locked = [&](OpenedInput opened) {
    if (!opened.ReadLock.Held()) opened.ReadLock = io_support::ReadLockOn(opened.TnkzPath, progress, context);
    return opened;
  };
  // The user named the container's place, or nothing may be written beside
  // the input: a failure to write is the run's error.
  if (convert_to || context.NoSidecar) {
    return locked(OpenSingle(path, progress, cancel, grep, limit, rebuild, ignore, convert_to, raw, context));
  }
  try {
    return locked(OpenSingle(path, progress, cancel, grep, limit, rebuild, ignore, std::nullopt, raw, context));
  } catch (const IoError& e) {  // access denied included
    // A folder the user may read but not write (as /var/log is for most):
    // the container is made in the temporary folder for this run, as for
    // many files. Any other failure is the run's.
    const std::string container = path + ".tnkz";
    if (FolderTakesNewFiles(container)) throw;
    const MessagePair save_error = io_support::SaveErrorText(container, e.what());
    Say(progress, io_support::Joined(save_error, io_support::TemporaryFolderSuffix()));
    // Sections of a container that is gone when the run ends are not worth their time.
    RunContext temporary_context = context;
    temporary_context.SuppressSections = true;
    return locked(io_support::InTemporaryFolder(save_error, [&](const std::string& temporary) {
      return OpenSingle(path, progress, cancel, grep, limit, rebuild, ignore, temporary, raw,
                        temporary_context);
    }));
  }
}

}  // namespace tarnik::qor::investigation
