#include "opening/plain_input.h"

#include "container/container_rebuilds.h"
#include "container/document_access.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/sections/extra_sections.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sections/section_mode.h"
#include "container/sidecar_builder.h"
#include "container/text/sidecar_encoding.h"
#include "core/files/file_paths.h"
#include "core/files/temporary_file.h"
#include "opening/build_steps.h"
#include "opening/container_places.h"
#include "opening/container_sessions.h"
#include "opening/first_search_build.h"
#include "opening/input_converter.h"
#include "opening/text_shape.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor {

namespace {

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
      return ContainerSessions::OpenIndexed(path, context);
    } catch (const InvalidDataError&) {
      // Changed between the test and the open: read the container instead.
    }
  }
  return ContainerSessions::OpenContainer(index, context);
}

OpenedInput OpenInMemory(const std::string& path, const std::string& index, const PlainInput::Progress& progress,
                         const Stopwatch& watch, const RunContext& context) {
  auto session = DocumentAccess::Open(path, context.MaxThreads);
  if (!session) throw InvalidDataError("cannot open: " + path);
  if (!session->IsIndexed()) session->BuildIndexAsync().get();
  Say(progress, "index built in memory in " + FormatF1(watch.Seconds()) + "s (ZKQ_NO_SIDECAR=1)");
  return OpenedInput::Of(std::move(session), index, false);
}

}  // namespace

OpenedInput PlainInput::OpenAsync(const OpenRequest& request) {
  const std::string& path = request.Path;
  const PlainInput::Progress& progress = request.Progress;
  const CancellationToken& cancel = request.Cancel;
  const std::optional<std::string>& convert_to = request.ConvertTo;
  const RunContext& context = request.Context;
  const std::string index = path + ".tnkz";
  if (!convert_to) {
    if (auto converted = DocumentAccess::ConvertedFor(path)) {
      // A copy that does not open is built again below.
      if (auto session = ContainerSessions::TryOpenIndexed(*converted, context)) {
        ExtraSections::EnsureFor(*converted, cancel, context.SuppressSections, context.Sections);
        return OpenedInput::Of(std::move(session), *converted, false);
      }
    }
  }
  // A container that lost its metadata (its writer was killed at the wrong
  // moment) still reads, but says nothing of where it comes from: it is
  // built again, once.
  if (PersistedLineIndex::TryLoad(index, path) && SidecarMetadata::Read(index) && !ContainerRebuilds::Due(index)) {
    ExtraSections::EnsureFor(index, cancel, context.SuppressSections, context.Sections);
    return OpenedInput::Of(OpenPlainBacked(path, index, context), index, false);
  }
  const bool elsewhere = convert_to && !core::FilePaths::SamePath(*convert_to, index);
  ContainerPlaces::SweepLeftovers(elsewhere ? *convert_to : index, context);
  if (elsewhere) return InputConverter::BuildPlainAtAsync(path, *convert_to, progress, cancel, context);
  // Every road from here on writes a container beside the file, except the
  // one that keeps the index in memory.
  const bool no_sidecar = context.NoSidecar;
  if (SidecarEncoding::FileNeedsTranscoding(path)) {
    if (!no_sidecar) {
      return InputConverter::BuildTranscodedAsync(path, index, request.Search, progress, cancel, context);
    }
    // Re-encoded text cannot be searched through the file's own bytes: it
    // goes into a container in the temporary folder for this run only.
    const std::string temporary = ContainerPlaces::TemporaryContainerFor(path);
    core::TemporaryFile owned = core::TemporaryFile::Adopt(temporary);
    OpenedInput opened =
        InputConverter::BuildTranscodedAsync(path, temporary, request.Search, progress, cancel, context);
    opened.TemporaryIndex = temporary;
    owned.Commit();
    return opened;
  }
  std::unique_ptr<ExtraSections::Pending> pending;
  if (!no_sidecar && SectionMode::CanCollectAlongside(context.SuppressSections)) {
    pending = ExtraSections::Pending::Start(path, index, cancel, context.NewBlockSize, context.Sections);
  }
  if (request.Search && !no_sidecar) {
    if (auto prescan = FirstSearchBuild::ScanAndBuildAsync(path, index, *request.Search, progress, cancel, context)) {
      ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
      OpenedInput opened = OpenedInput::Of(OpenPlainBacked(path, index, context), index, true);
      opened.Prescan = std::move(prescan);
      return opened;
    }
  }
  Say(progress, "creating " + FileName(index) + " …");
  Stopwatch watch;
  if (no_sidecar) return OpenInMemory(path, index, progress, watch, context);
  const TextShape shape = TextShape::Of(path);
  SidecarBuilder::BuildAsync(path, shape.BomLength, shape.Newline, shape.BlockLines, std::nullopt,
                             context.NewBlockSize, cancel, shape.Encoding, true, context.AppVersion);
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
  ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  return OpenedInput::Of(OpenPlainBacked(path, index, context), index, true);
}

}  // namespace tarnik::qor
