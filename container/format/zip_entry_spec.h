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
  // matched by an entry spec is listed as its path, "!" and the entry text.
  // Files are not de-duplicated across items.
  static core::FileSet::Result Expand(std::string_view pattern,
                                      const std::optional<core::IgnoreOptions>& ignoreOptions = std::nullopt);
};

}  // namespace tarnik::qor
