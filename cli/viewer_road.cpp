/*
 * Starts the viewer for a run, converting the input first where the viewer needs it. RunAsync
 * rejects a file that does not exist, passes a directly readable input or no input straight to
 * LaunchGui, and otherwise has InputOpener produce a container and launches with that path. Each
 * failure ends in exit code 2.
 */
#include "cli/viewer_road.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "cli/input_opening.h"
#include "cli/viewer_launch.h"
#include "container/format/zip_entry_spec.h"
#include "core/compression/compressed_input.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "core/files/office_document_file.h"
#include "core/files/osm_pbf_file.h"
#include "opening/input_opener.h"

namespace tarnik::qor::cli {

// A missing path needs no conversion, which also keeps file sets and entry specifications away
// from the probes. A compressed file whose probe was rejected counts as not convertible.
bool ViewerRoad::NeedsConversion(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  if (core::OsmPbfFile::Is(path)) return true;
  if (core::OfficeDocumentFile::Probe(path).Kind != core::OfficeKind::None) return true;
  core::CompressedProbe probe = core::CompressedInput::Probe(path);
  return probe.Kind != core::CompressedKind::None && probe.Kind != core::CompressedKind::Zip &&
         probe.Reject == core::CompressedReject::None;
}

int ViewerRoad::RunAsync(const CliInvocation& invocation, const CliRun& run) {
  if (invocation.File) {
    std::error_code ec;
    // A file set or an archive entry does not exist under its literal name, so it must not be
    // reported as missing.
    if (!std::filesystem::exists(*invocation.File, ec) && !core::FileSet::IsMultiple(*invocation.File) &&
        !ZipEntrySpec::Contains(*invocation.File)) {
      run.Err(run.T("ファイルが見つかりません: " + *invocation.File, "File not found: " + *invocation.File));
      return 2;
    }
  }
  if (!invocation.File || !(ZipEntrySpec::NeedsBundle(*invocation.File) || NeedsConversion(*invocation.File))) {
    return ViewerLaunch::LaunchGui(invocation, run, nullptr, std::nullopt, std::nullopt) ? 0 : 2;
  }
  OpenedInput opened = InputOpener::OpenAsync(InputOpening::RequestOf(invocation, run));
  // The viewer gets the container's path, not the session, so the session is given up before the
  // launch.
  opened.Session.reset();
  if (opened.SaveError) {
    // A container that was not saved properly must not stay behind as a temporary file.
    if (opened.TemporaryIndex) core::FilePaths::TryDelete(*opened.TemporaryIndex);
    run.Err(opened.SaveError->For(run.Japanese()));
    return 2;
  }
  std::optional<std::string> bundle;
  if (ZipEntrySpec::NeedsBundle(*invocation.File)) bundle = *invocation.File;
  return ViewerLaunch::LaunchGui(invocation, run, nullptr, opened.TnkzPath, bundle) ? 0 : 2;
}

}  // namespace tarnik::qor::cli
