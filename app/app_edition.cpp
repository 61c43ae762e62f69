/*
 * Builds the version text and version line from texts compiled in as macros. VersionText feeds two
 * of them through VersionTextOf once and keeps the result; VersionLine only joins what its caller
 * passes in.
 */
#include "app/app_edition.h"

#include <cstdint>
#include <vector>

#ifndef ZKT_INFORMATIONAL_VERSION
// The fallback definitions let the file compile when the build passes none.
#define ZKT_INFORMATIONAL_VERSION ""
#endif
#ifndef ZKT_NUMERIC_VERSION
#define ZKT_NUMERIC_VERSION ""
#endif
#ifndef ZKT_BUILD_NUMBER
#define ZKT_BUILD_NUMBER ""
#endif

namespace tarnik::qor::app {
namespace {

// The dot-separated parts when every part is a non-empty run of digits.
bool SplitNumeric(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects leading, trailing and doubled dots, as in "1..2". After a false return, parts may
    // still hold the pieces before the bad one, so callers test the result first.
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Keeps the last digit, so "007" gives "7" and "000" gives "0". Working on text means a long run
// of digits cannot overflow.
std::string Trimmed(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

}  // namespace

std::string AppEdition::VersionLine(std::string_view name, std::string_view version, std::string_view build_tag) {
  std::string line;
  line.append(name).append(" ").append(version);
  if (!build_tag.empty()) line.append(" (build ").append(build_tag).append(")");
  return line;
}

std::string AppEdition::BuildNumber() { return ZKT_BUILD_NUMBER; }

const std::string& AppEdition::VersionText() {
  static const std::string text = VersionTextOf(ZKT_INFORMATIONAL_VERSION, ZKT_NUMERIC_VERSION);
  return text;
}

std::string AppEdition::VersionTextOf(std::string_view informational, std::string_view numeric) {
  std::vector<std::string_view> parts;
  std::string_view head = informational.substr(0, informational.find('+'));
  // Returned as recorded, without trimming zeros. With fewer than four parts, as in
  // "1.2.3+abcdef", the numeric version decides instead.
  if (SplitNumeric(head, parts) && parts.size() >= 4) return std::string(head);
  if (!SplitNumeric(numeric, parts) || parts.size() > 4) return "0.0.0";
  std::string out;
  // A missing part of a numeric version counts as 0.
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out.push_back('.');
    out += i < parts.size() ? Trimmed(parts[i]) : "0";
  }
  if (parts.size() == 4 && Trimmed(parts[3]) != "0") out += "." + Trimmed(parts[3]);
  return out;
}

}  // namespace tarnik::qor::app
