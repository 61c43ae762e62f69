// Test support: source records written positionally, so a table of cases
// reads like the records' JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/format/sidecar_source.h"

namespace tarnik::qor::test_support {

// Records with the members in their declared order; the rest default.
inline SidecarSource Src(std::string kind = {}, std::string name = {}, int64_t compressed = 0,
                  std::optional<std::string> mtime = {}, std::optional<std::string> created = {},
                  int64_t expanded = 0, int64_t logical_offset = 0, int64_t logical_length = 0,
                  int64_t first_line = -1, std::optional<SourceEncoding> encoding = {}) {
  SidecarSource s;
  s.Kind = std::move(kind);
  s.Name = std::move(name);
  s.CompressedLength = compressed;
  s.SourceMtime = std::move(mtime);
  s.SourceCreatedTime = std::move(created);
  s.ExpandedLength = expanded;
  s.LogicalOffset = logical_offset;
  s.LogicalLength = logical_length;
  s.FirstLine = first_line;
  s.Encoding = std::move(encoding);
  return s;
}

}  // namespace tarnik::qor::test_support
