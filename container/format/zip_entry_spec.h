// The archive!entry notation that names members of a ZIP archive in a file
// specification (logs.zip!*.log, then more items after commas), and the
// expansion of such specifications into input names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/files/file_set.h"
#include "core/files/ignore_options.h"

namespace tarnik::qor {

class ZipEntrySpec {
 public:
  // (the text before the first "!", the text after it); no entry part when
  // there is no "!".
  static std::pair<std::string, std::optional<std::string>> Split(std::string_view spec);
  // The same for an expanded input name, where a "!" may also be part of a
  // real file's name: a name that is an existing file stays whole; else it
  // is split at the first "!" whose left part is a ZIP archive; else at the
  // first "!" (the archive is then missing or refused by its probe).
  static std::pair<std::string, std::optional<std::string>> SplitInput(std::string_view name);
  // Has an entry part and names an existing ZIP archive that the input
  // probe accepts.
  static bool IsEntrySpec(std::string_view spec);
  // Some item of the comma-separated list is an entry spec.
  static bool Contains(std::string_view pattern);
  // An existing ZIP archive that is not an Office document.
  static bool IsZipFile(const std::string& path);
  // The input needs a merged container with a bundle name rather than a
  // container beside one file.
  static bool NeedsBundle(std::string_view pattern);
  // Like FileSet::Expand, item by item from the current folder; an archive
  // matched by an entry spec is listed as its path, "!" and the entry text,
  // and an item that names an existing file is that file even when its name
  // holds a "!". A file (or an archive with the same entry text) named by
  // several items is listed once, where it first appears.
  static core::FileSet::Result Expand(std::string_view pattern,
                                      const std::optional<core::IgnoreOptions>& ignoreOptions = std::nullopt,
                                      const core::UserFolders& folders = {});
};

}  // namespace tarnik::qor
