#include "container/format/zip_entry_spec.h"

#include <sys/stat.h>

#include "core/compression/compressed_input.h"
#include "core/files/office_document_file.h"

namespace tarnik::qor {
namespace {

bool IsExistingFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ProbesAsZip(const std::string& path) {
  return core::CompressedInput::Probe(path) ==
         core::CompressedProbe{core::CompressedKind::Zip, core::CompressedReject::None};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> ZipEntrySpec::Split(std::string_view spec) {
  size_t bang = spec.find('!');
  if (bang == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, bang)), std::string(spec.substr(bang + 1))};
}

bool ZipEntrySpec::IsEntrySpec(std::string_view spec) {
  auto [archive, entry] = Split(spec);
  return entry.has_value() && IsExistingFile(archive) && ProbesAsZip(archive);
}

bool ZipEntrySpec::Contains(std::string_view pattern) {
  for (const std::string& element : core::FileSet::Split(pattern)) {
    if (IsEntrySpec(element)) return true;
  }
  return false;
}

bool ZipEntrySpec::IsZipFile(const std::string& path) {
  return IsExistingFile(path) && ProbesAsZip(path) && !core::OfficeDocumentFile::Probe(path).IsOffice();
}

bool ZipEntrySpec::NeedsBundle(std::string_view pattern) {
  return core::FileSet::IsMultiple(pattern) || Contains(pattern) || IsZipFile(std::string(pattern));
}

core::FileSet::Result ZipEntrySpec::Expand(std::string_view pattern,
                                           const std::optional<core::IgnoreOptions>& ignoreOptions) {
  const core::IgnoreOptions options = ignoreOptions.value_or(core::IgnoreOptions{});
  core::FileSet::Result result;
  for (const std::string& element : core::FileSet::Split(pattern)) {
    auto [archive, entry] = Split(element);
    core::FileSet::Result one = core::FileSet::Expand(entry ? archive : element, {}, options);
    if (!one.Files.empty()) {
      for (const std::string& file : one.Files) result.Files.push_back(entry ? file + "!" + *entry : file);
    } else {
      result.Missing.push_back(element);
      if (one.ExcludedFiles + one.ExcludedFolders > 0) {
        if (!result.MissingOnlyIgnored) result.MissingOnlyIgnored.emplace();
        result.MissingOnlyIgnored->push_back(element);
      }
    }
    result.ExcludedFiles += one.ExcludedFiles;
    result.ExcludedFolders += one.ExcludedFolders;
    result.SkippedLinks += one.SkippedLinks;
  }
  result.ExtraRulesUsed =
      ignoreOptions && ignoreOptions->ExtraEnabled && ignoreOptions->ExtraFiles && !ignoreOptions->ExtraFiles->empty();
  return result;
}

}  // namespace tarnik::qor
