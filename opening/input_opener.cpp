// The dispatcher of the opening: which kind of input a target is, and which
// road opens it.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "container/compressed_byte_source.h"
#include "container/container_rebuilds.h"
#include "container/document_access.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_name.h"
#include "container/format/zip_entry_spec.h"
#include "container/sections/extra_sections.h"
#include "container/text/utf32_guard.h"
#include "core/compression/compressed_input.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "core/files/office_document_file.h"
#include "core/files/osm_pbf_file.h"
#include "core/files/temporary_file.h"
#include "core/text/utf32_rejected.h"
#include "opening/build_steps.h"
#include "opening/bundle_builder.h"
#include "opening/container_places.h"
#include "opening/container_sessions.h"
#include "opening/input_converter.h"
#include "opening/input_opener.h"
#include "opening/opening_notes.h"
#include "opening/plain_input.h"
#include "runtime/ascii.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/temp_name.h"

namespace tarnik::qor {

namespace fs = std::filesystem;

namespace {

bool IsContainerPath(const std::string& path) { return path.size() >= 5 && EndsWithIgnoreAsciiCase(path, ".tnkz"); }

// Sections are written into containers beside the input; with
// ZKQ_NO_SIDECAR nothing may be written there, sections included.
RunContext Effective(const RunContext& context) {
  RunContext effective = context;
  if (context.NoSidecar) effective.SuppressSections = true;
  return effective;
}

// Whether a new file can be made beside `container`: a folder the user may
// only read takes none. The probe is removed at once.
bool FolderTakesNewFiles(const std::string& container) {
  const std::string probe = container + "." + RandomHex(4) + ".building";
  if (!PosixFile::Open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600).IsOpen()) return false;
  ::unlink(probe.c_str());
  return true;
}

// A single input (not a container named by its own path): its kind decides
// the road; ConvertTo is where a container built now goes.
OpenedInput OpenSingle(const OpenRequest& request) {
  const std::string& path = request.Path;
  const InputOpener::Progress& progress = request.Progress;
  const std::optional<std::string>& convert_to = request.ConvertTo;
  const core::OfficeProbe office = core::OfficeDocumentFile::Probe(path);
  const bool no_sidecar = request.Context.NoSidecar;
  // The container beside the input is built again, not used, when the user
  // asks for it or when this run found it damaged (the run then says so).
  const std::string beside = path + ".tnkz";
  auto before_building = [&] {
    if (request.Rebuild) ContainerRebuilds::MarkCurrent(beside);
    if (convert_to) return;
    const std::optional<ContainerRebuilds::Reason> due = ContainerRebuilds::Due(beside);
    if (due && due->DamagedBlock) {
      Say(progress, OpeningNotes::RebuildingDamaged(beside, *due->DamagedBlock));
    }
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
    if (!target && no_sidecar) target = ContainerPlaces::TemporaryContainerFor(path);
    core::TemporaryFile owned = !convert_to && no_sidecar ? core::TemporaryFile::Adopt(*target) : core::TemporaryFile();
    OpenedInput opened = office.IsOffice() ? InputConverter::OpenOfficeAsync(path, office, request.Raw, progress,
                                                                             request.Cancel, target, request.Context)
                                           : InputConverter::OpenPbfAsync(path, progress, request.Cancel, target,
                                                                          request.Context);
    if (!convert_to && no_sidecar && opened.Created) opened.TemporaryIndex = opened.TnkzPath;
    owned.Commit();
    return opened;
  });
  const core::CompressedProbe compressed = core::CompressedInput::Probe(path, request.Context.Libraries);
  if (compressed.IsRejected()) throw InvalidDataError(OpeningNotes::RejectReason(compressed.Reject, path));
  if (compressed.Kind == core::CompressedKind::Zip) {
    // A ZIP archive named alone reads the spreadsheets among its members by
    // their shown text, whatever Raw says.
    OpenRequest members = request;
    members.Raw = false;
    return BundleBuilder::OpenManyAsync(members, convert_to ? *convert_to : path + ".tnkz");
  }
  return along([&] {
    if (compressed.IsCompressed()) {
      return InputConverter::OpenCompressedAsync(path, compressed.Kind, request.Search, progress, request.Cancel,
                                                 convert_to, request.Context);
    }
    return PlainInput::OpenAsync(request);
  });
}

// A container named by its own path, built again from what it was made of:
// the input beside it under its name, or the file pattern it records when a
// search of that pattern from here would use this very container. Nothing
// when neither is there; the container is then read as it is.
std::optional<OpenedInput> OpenThroughInput(const OpenRequest& request) {
  const std::string& container = request.Path;
  const std::string base = container.substr(0, container.size() - 5);
  if (container.ends_with(".tnkz") && IsRegularFile(base)) {
    OpenRequest input = request;
    input.Path = base;
    input.ConvertTo.reset();
    return OpenSingle(input);
  }
  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(container);
  const std::optional<std::string> pattern = metadata ? metadata->Pattern() : std::nullopt;
  if (pattern && (core::FileSet::IsMultiple(*pattern) || ZipEntrySpec::Contains(*pattern)) &&
      core::FilePaths::SamePath(InputOpener::IndexPathFor(*pattern, request.Context), container)) {
    OpenRequest files = request;
    files.Path = *pattern;
    return BundleBuilder::OpenManyAsync(files, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

std::string InputOpener::IndexPathFor(const std::string& path, const RunContext& context) {
  if (IsContainerPath(path)) return path;
  if (!core::FileSet::IsMultiple(path) && !ZipEntrySpec::Contains(path)) return path + ".tnkz";
  const std::string relative = SidecarName::RelativeToLaunch(path, std::nullopt, context.LaunchFolder);
  const std::string name = SidecarName::FileNameFor(SidecarName::Normalize(relative));
  return (fs::current_path() / name).string();
}

OpenedInput InputOpener::OpenTnkzOnly(const std::string& path, const RunContext& context) {
  if (!IsContainerPath(path)) throw ArgumentError("not a .tnkz: " + path);
  if (!IsFile(path)) throw FileNotFoundError("input not found", path);
  ContainerLock reading = ContainerSessions::ReadLockOn(path, nullptr, context);
  if (reading.Busy()) throw IoError(OpeningNotes::StillWrittenNote(path).en);
  if (CompressedByteSource::TnkzIsUtf32(path)) throw Utf32Guard::Rejected(FileName(path));
  OpenedInput opened = OpenedInput::Of(ContainerSessions::OpenContainer(path, context), path, false);
  opened.Map = ContainerSessions::MapFor(*opened.Session, path);
  opened.ReadLock = std::move(reading);
  return opened;
}

OpenedInput InputOpener::OpenTnkzOnly(PosixFile file, const std::string& path, PosixFile side_file,
                                      const RunContext& context) {
  if (!IsContainerPath(path)) throw ArgumentError("not a .tnkz: " + path);
  if (CompressedByteSource::TnkzIsUtf32(file)) throw Utf32Guard::Rejected(FileName(path));
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file);
  std::unique_ptr<core::DocumentSession> session =
      ContainerSessions::Indexed(
          DocumentAccess::OpenTnkzOnly(std::move(file), path, std::move(side_file), context.MaxThreads), path);
  OpenedInput opened = OpenedInput::Of(std::move(session), path, false);
  opened.Map =
      ContainerSessions::MapFor(*opened.Session, path, metadata ? metadata->Sources() : std::vector<SidecarSource>{});
  return opened;
}

OpenedInput InputOpener::OpenAsync(const OpenRequest& asked) {
  OpenRequest request = asked;
  request.Context = Effective(asked.Context);
  const std::string& path = request.Path;
  const Progress& progress = request.Progress;
  const RunContext& context = request.Context;
  if (core::FileSet::IsMultiple(path) || ZipEntrySpec::Contains(path)) {
    return BundleBuilder::OpenManyAsync(request, request.ConvertTo);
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
    if (request.Rebuild || ContainerRebuilds::Due(path)) {
      if (std::optional<OpenedInput> rebuilt = OpenThroughInput(request)) return std::move(*rebuilt);
    }
    // A container named by its own path may be a bundle that an append
    // rewrites in place: it is read under the lock from the first look on.
    ContainerLock reading = ContainerSessions::ReadLockOn(path, progress, context);
    if (reading.Busy()) throw IoError(OpeningNotes::StillWrittenNote(path));
    ExtraSections::EnsureFor(path, request.Cancel, context.SuppressSections, context.Sections);
    OpenedInput opened = OpenedInput::Of(ContainerSessions::OpenIndexed(path, context), path, false);
    if (!reading.Names(path)) {
      // Replaced by an append that wrote beside this run: read the new one.
      opened.Session->Dispose();
      return OpenAsync(asked);
    }
    opened.Map = ContainerSessions::MapFor(*opened.Session, path);
    opened.ReadLock = std::move(reading);
    return opened;
  }
  // The container of a single input is never rewritten in place (only
  // bundles are appended to), so its lock is taken once it is opened and
  // covers the run's reading.
  const auto locked = [&](OpenedInput opened) {
    if (!opened.ReadLock.Held()) opened.ReadLock = ContainerSessions::ReadLockOn(opened.TnkzPath, progress, context);
    return opened;
  };
  // The user named the container's place, or nothing may be written beside
  // the input: a failure to write is the run's error.
  if (request.ConvertTo || context.NoSidecar) return locked(OpenSingle(request));
  try {
    return locked(OpenSingle(request));
  } catch (const IoError& e) {  // access denied included
    // A folder the user may read but not write (as /var/log is for most):
    // the container is made in the temporary folder for this run, as for
    // many files. Any other failure is the run's.
    const std::string container = path + ".tnkz";
    if (FolderTakesNewFiles(container)) throw;
    const MessagePair save_error = OpeningNotes::SaveErrorText(container, e.what());
    Say(progress, OpeningNotes::Joined(save_error, OpeningNotes::TemporaryFolderSuffix()));
    return locked(ContainerPlaces::InTemporaryFolder(save_error, [&](const std::string& temporary) {
      OpenRequest elsewhere = request;
      elsewhere.ConvertTo = temporary;
      // Sections of a container that is gone when the run ends are not worth their time.
      elsewhere.Context.SuppressSections = true;
      return OpenSingle(elsewhere);
    }));
  }
}

}  // namespace tarnik::qor
