// Test support: an indexed UTF-8 document over text held in memory, with a
// bulk line reader over it, so tests can hand lines to the stages by offset.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "container/bulk_line_reader.h"
#include "core/text/byte_source.h"
#include "core/text/line_document.h"

namespace tarnik::qor::investigation::testing {

struct TestText {
  std::string raw;
  std::unique_ptr<core::LineDocument> document;
  std::unique_ptr<core::MemoryByteSource> data;
  std::unique_ptr<BulkLineReader> reader;
  std::vector<int64_t> starts;  // the start offset of every line

  explicit TestText(std::string bytes, int32_t threads = 4)
      : raw(std::move(bytes)), data(std::make_unique<core::MemoryByteSource>(raw)) {
    core::DetectedEncoding detected;
    document = std::make_unique<core::LineDocument>(std::make_unique<core::MemoryByteSource>(raw), detected,
                                                    core::NewlineStyle::Lf, 16);
    document->BuildIndex({}, {});
    reader = std::make_unique<BulkLineReader>(*document, *data, threads);
    if (!raw.empty()) starts.push_back(0);
    for (size_t i = 0; i < raw.size(); ++i)
      if (raw[i] == '\n' && i + 1 < raw.size()) starts.push_back(static_cast<int64_t>(i + 1));
  }
  static TestText FromLines(const std::vector<std::string>& lines, int32_t threads = 4) {
    std::string raw;
    for (const auto& line : lines) raw += line + "\n";
    return TestText(std::move(raw), threads);
  }
};

}  // namespace tarnik::qor::investigation::testing
