/*
 * Resolves input lists in which an item may name members of a ZIP archive as archive!entry. Split
 * works on the text alone, while the predicates and SplitInput also look at the disk to see
 * whether the left part is a ZIP archive. Expand hands only the archive part of an item to
 * FileSet::Expand, joins the entry text back onto each match and drops repeats by file identity.
 * The entry text is carried along as it stands and is not matched against the archive's members
 * here.
 */
#include "container/format/zip_entry_spec.h"

#include <sys/stat.h>

#include <set>
#include <tuple>

#include "core/compression/compressed_input.h"
#include "core/files/office_document_file.h"
#include "runtime/file_checks.h"

namespace tarnik::qor {
namespace {

// The whole probe result is compared, so a file of kind Zip that comes with a reject reason does
// not count.
bool ProbesAsZip(const std::string& path) {
  return core::CompressedInput::Probe(path) ==
         core::CompressedProbe{core::CompressedKind::Zip, core::CompressedReject::None};
}

// What makes two listed inputs the same: the file (device and inode, links
// followed) and the entry text. Names that cannot be looked at are kept apart.
using Identity = std::tuple<dev_t, ino_t, std::string>;

std::optional<Identity> IdentityOf(const std::string& file, const std::optional<std::string>& entry) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The "!" keeps an empty entry text apart from no entry: "logs.zip!" and "logs.zip" are two
  // inputs.
  return Identity{st.st_dev, st.st_ino, entry ? "!" + *entry : std::string()};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> ZipEntrySpec::Split(std::string_view spec) {
  size_t bang = spec.find('!');
  if (bang == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, bang)), std::string(spec.substr(bang + 1))};
}

std::pair<std::string, std::optional<std::string>> ZipEntrySpec::SplitInput(std::string_view name) {
  if (name.find('!') == std::string_view::npos || IsFile(std::string(name))) return {std::string(name), std::nullopt};
  // For "odd!name.zip!a.txt" the first try is "odd"; if that is no ZIP file, the second is
  // "odd!name.zip", which leaves "a.txt" as the entry.
  for (size_t bang = name.find('!'); bang != std::string_view::npos; bang = name.find('!', bang + 1)) {
    std::string archive(name.substr(0, bang));
    if (IsFile(archive) && ProbesAsZip(archive)) return {archive, std::string(name.substr(bang + 1))};
  }
  return Split(name);
}

bool ZipEntrySpec::IsEntrySpec(std::string_view spec) {
  auto [archive, entry] = Split(spec);
  return entry.has_value() && IsFile(archive) && ProbesAsZip(archive);
}

bool ZipEntrySpec::Contains(std::string_view pattern) {
  for (const std::string& element : core::FileSet::Split(pattern)) {
    if (IsEntrySpec(element)) return true;
  }
  return false;
}

bool ZipEntrySpec::IsZipFile(const std::string& path) {
  // Office documents can be ZIP packages too, so the content is probed for them; the file's
  // extension plays no part here.
  return IsFile(path) && ProbesAsZip(path) && !core::OfficeDocumentFile::Probe(path).IsOffice();
}

bool ZipEntrySpec::NeedsBundle(std::string_view pattern) {
  return core::FileSet::IsMultiple(pattern) || Contains(pattern) || IsZipFile(std::string(pattern));
}

core::FileSet::Result ZipEntrySpec::Expand(std::string_view pattern,
                                           const std::optional<core::IgnoreOptions>& ignoreOptions,
                                           const core::UserFolders& folders) {
  const core::IgnoreOptions options = ignoreOptions.value_or(core::IgnoreOptions{});
  core::FileSet::Result result;
  std::set<Identity> seen;
  for (const std::string& element : core::FileSet::Split(pattern)) {
    auto [archive, entry] = IsFile(element) ? std::pair{element, std::optional<std::string>()} : Split(element);
    core::FileSet::Result one = core::FileSet::Expand(entry ? archive : element, {}, options, folders);
    if (!one.Files.empty()) {
      result.Files.reserve(result.Files.size() + one.Files.size());
      result.Facts.reserve(result.Facts.size() + one.Files.size());
      for (size_t i = 0; i < one.Files.size(); ++i) {
        const std::string& file = one.Files[i];
        const core::FileFacts* facts = one.FactsAt(i);
        // Both branches must build the tuple alike, since one item may bring facts for a file and
        // another none, and the two still have to collide.
        std::optional<Identity> identity =
            facts ? Identity{static_cast<dev_t>(facts->Device), static_cast<ino_t>(facts->Inode),
                             entry ? "!" + *entry : std::string()}
                  : IdentityOf(file, entry);
        // A file without an identity is never taken for a repeat and is listed each time.
        if (identity && !seen.insert(*identity).second) continue;
        result.Files.push_back(entry ? file + "!" + *entry : file);
        // An archive member is not the archive: its facts are not the file's.
        result.Facts.push_back(facts && !entry ? std::optional(*facts) : std::nullopt);
      }
    } else {
      // The item goes in whole, entry text included, so a notice can quote what was typed.
      result.Missing.push_back(element);
      if (one.ExcludedFiles + one.ExcludedFolders > 0) {
        if (!result.MissingOnlyIgnored) result.MissingOnlyIgnored.emplace();
        result.MissingOnlyIgnored->push_back(element);
      }
    }
    // The counts are added item by item without looking for overlap.
    result.ExcludedFiles += one.ExcludedFiles;
    result.ExcludedFolders += one.ExcludedFolders;
    result.SkippedLinks += one.SkippedLinks;
  }
  // Reads the caller's options, not the defaults filled in above, so leaving them out gives false.
  result.ExtraRulesUsed =
      ignoreOptions && ignoreOptions->ExtraEnabled && ignoreOptions->ExtraFiles && !ignoreOptions->ExtraFiles->empty();
  return result;
}

}  // namespace tarnik::qor
