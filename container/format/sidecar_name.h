// Names of containers made from a file pattern (several files, wildcards,
// braces, archive members): there is no single file to lie beside, so the
// container goes into the current folder under a "zq-" name derived from
// the pattern; the same files named from the same folder find the same
// container again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnik::qor {

class SidecarName {
 public:
  // "zq-" + the escaped pattern + ".tnkz" while that has fewer than 25
  // characters, else "zq-" + Heading + "-" + Hash + ".tnkz".
  static std::string FileNameFor(std::string_view pattern);
  // The pattern's items joined with ","; the pattern itself when it has none.
  static std::string Normalize(std::string_view pattern);
  // Rewrites each absolute item that lies inside the launch folder (the
  // given base folder, else the current folder and `shell_folder`, the
  // folder the shell says the process started in: $PWD at start-up)
  // relative to it.
  static std::string RelativeToLaunch(std::string_view pattern,
                                      const std::optional<std::string>& baseFolder = std::nullopt,
                                      const std::string& shell_folder = {});
  // At most 8 characters naming the files: the nearest folder written out,
  // else the last part without wildcards; "files" when nothing is left.
  static std::string Heading(std::string_view pattern);
  // The first 12 characters of the lower-case Base32 form of the SHA-256
  // digest of the pattern's UTF-8 bytes.
  static std::string Hash(std::string_view pattern);
  // Every character of the escape table replaced by "%" and its code
  // letter ("%" itself by "%%"), so no two patterns share a short name.
  static std::string Encode(std::string_view pattern);

  static bool IsWildcard(char32_t ch) { return ch == '*' || ch == '?' || ch == '[' || ch == ']'; }
  static bool HasWildcard(std::string_view text);
};

}  // namespace tarnik::qor
