// Where a container's extra sections are kept, and the files that keeps:
// appended to the container itself, or to the side file `<container>.x` when
// that fails; a side file left behind is merged into the container later.
// Also the removal of what killed runs left of the container's temporaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container/format/tnkz_extras.h"

namespace tarnik::qor {

class SectionStorage {
 public:
  using Location = TnkzExtras::Location;

  // Where the sections went.
  struct Stored {
    int64_t FileBytes = 0;  // of the sections written on their own
    bool Merged = false;    // into the container, else into the side file
  };

  // Whether the container or its side file holds sections for it; true for
  // a container that cannot be read, for which nothing is attempted.
  static bool Exists(const std::string& container);
  // Writes `sections` to a file of their own, then into the container, or
  // to the side file when that fails. For a caller that holds the
  // container's build lock; raises IoError (also denied access), leaving no
  // file of its own behind.
  static Stored Write(const std::string& container, const TnkzExtras::Key& key,
                      const std::vector<TnkzExtras::Section>& sections);
  // Copies the sections `other_file` holds for `key` into the container:
  // false when it holds none or the copy failed.
  static bool MergeInto(const std::string& container, const std::string& other_file, const TnkzExtras::Key& key);
  // The same from a section file open at `other_fd` (which stays open).
  static bool MergeFrom(const std::string& container, int other_fd, const TnkzExtras::Key& key);
  // Merges a side file left behind into its container (under the build
  // lock, when it is free) and removes it once that is done or it is stale.
  static void MergeLeftover(const std::string& container);
  // Removes what killed runs left of the container's temporary files: among
  // its section files and work files (`<container>.x.tmp-` and 32 hex digits
  // or the process id older builds used, with `.work`, `.feed.work` or
  // `.source.work` after it for a work file) and the files its builds and
  // appends write (`<container>.<8 hex>.building`, `<container>.tmp-<8
  // hex>`, `<container>.appending`), those no live run claims. For a caller
  // that holds the container's build lock.
  static void CleanTemporaries(const std::string& container);
  // Whether `entry` names one of those build and append temporaries of the
  // container named `container_name`.
  static bool IsTemporaryOf(std::string_view container_name, std::string_view entry);
  // Whether `entry` names a section file or work file of that container.
  static bool IsSectionTemporaryOf(std::string_view container_name, std::string_view entry);
  static void TryDelete(const std::string& path);
  static std::string SidePath(const std::string& container) { return TnkzExtras::SidePath(container); }
  // What the names of the section and work files beside `container` begin
  // with; random hexadecimal digits follow.
  static std::string TempPrefix(const std::string& container) { return container + ".x.tmp-"; }
  static Location Locate(const std::string& container, const TnkzExtras::Key& key, int32_t kind) {
    return TnkzExtras::Locate(container, key, kind);
  }
};

}  // namespace tarnik::qor
