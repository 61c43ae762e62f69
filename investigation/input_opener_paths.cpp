// The small helpers around opening: container names, temporary containers
// and the refusal texts of compressed inputs.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "container/format/sidecar_name.h"
#include "container/format/zip_entry_spec.h"
#include "container/sections/build_lock.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_storage.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "core/files/temporary_file.h"
#include "investigation/input_opener.h"
#include "investigation/io_support.h"
#include "runtime/errors.h"
#include "runtime/temp_name.h"
#include "runtime/ascii.h"

namespace tarnik::qor::investigation {

namespace fs = std::filesystem;

// A name already ending in ".tnkz" in either letter case comes back unchanged, so applying this
// twice gives the same path. A plain single file gets the suffix beside it: "logs/a.txt" becomes
// "logs/a.txt.tnkz".
std::string InputOpener::IndexPathFor(const std::string& path, const RunContext& context) {
  if (path.size() >= 5 && EndsWithIgnoreAsciiCase(path, ".tnkz")) return path;
  if (!core::FileSet::IsMultiple(path) && !ZipEntrySpec::Contains(path)) return path + ".tnkz";
  // File sets and archive entries have no single file to stand beside. Their name is made from the
  // path relative to the launch folder and placed in the current folder, so the result depends on
  // where the process is running.
  const std::string name =
      SidecarName::FileNameFor(SidecarName::Normalize(SidecarName::RelativeToLaunch(path, std::nullopt, context.LaunchFolder)));
  return (fs::current_path() / name).string();
}

// Leftovers are removed only while this container's build lock is held, as temporaries found under
// another holder's lock may belong to a build in progress. If the lock cannot be taken, the sweep
// is skipped without an error.
void io_support::SweepLeftovers(const std::string& container, const RunContext& context) {
  if (context.NoSidecar) return;
  if (auto lock = BuildLock::TryTake(container)) SectionStorage::CleanTemporaries(container);
}

// Makes up a name but creates no file; the random part keeps runs that share the folder apart.
std::string io_support::TemporaryContainerPath() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) throw IoError("no temporary folder: " + ec.message());
  return (folder / ("zkq-" + RandomHex(4) + ".tnkz")).string();
}

OpenedInput io_support::InTemporaryFolder(const std::optional<MessagePair>& save_error,
                                          const std::function<OpenedInput(const std::string& temporary)>& build) {
  const std::string temporary = TemporaryContainerPath();
  // The path is adopted before the build starts, so if build throws, Commit is not reached and the
  // guard still owns the file.
  core::TemporaryFile owned = core::TemporaryFile::Adopt(temporary);
  OpenedInput opened = build(temporary);
  // These fields overwrite whatever build put there. TemporaryIndex carries the path on to the
  // caller, because after Commit the guard here no longer owns the file.
  opened.TnkzPath = temporary;
  opened.Created = true;
  opened.SaveError = save_error;
  opened.TemporaryIndex = temporary;
  opened.Skip.reset();
  owned.Commit();
  return opened;
}

// Each text ends with the path. Reasons without a case of their own fall to the default, which
// speaks of access.
std::string InputOpener::RejectReason(core::CompressedReject reason, const std::string& path) {
  using core::CompressedReject;
  switch (reason) {
    case CompressedReject::NotGzip:
      return "cannot read as gzip (the contents are not gzip; the file may be another format): " + path;
    case CompressedReject::NotZip:
      return "cannot read as zip (the contents are not zip; the file may be another format): " + path;
    case CompressedReject::TarArchive:
      return "this is a tar archive holding several files; extract it first: " + path;
    case CompressedReject::NestedGzip:
      return "gzip-compressed twice; gunzip it once first: " + path;
    case CompressedReject::NotText:
      return "the contents are not text (an image or database compressed with gzip?); only text can be searched: " +
             path;
    case CompressedReject::WrongFormat:
      return "cannot read in the format its name suggests (the contents are not in that form): " + path;
    case CompressedReject::NestedCompression:
      return "compressed twice; decompress it once first: " + path;
    case CompressedReject::Corrupt:
      // The format named here is derived from the path, not from the contents that failed to
      // decompress.
      return "cannot read as " + std::string(core::CompressedFormats::NameOf(path)) +
             " (the beginning could not be decompressed; it may be cut short or another format): " + path;
    default:
      return "cannot read (no access, or the file is in use): " + path;
  }
}

}  // namespace tarnik::qor::investigation
