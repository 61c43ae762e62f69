// What a request launch tells the viewer besides the document: the pipeline
// as parsed, the hit limit, the result file written for it, the CSV
// settings and, for a merged input, the file names the user gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pipeline_stage.h"

namespace tarnik::qor::cli {

struct GuiRequest {
  qor::PipelineSpec Spec;
  // The -limit value (0 = none); absent when -limit was not given.
  std::optional<int32_t> Limit;
  std::optional<std::string> ResultPath;
  bool Csv = false;
  std::optional<std::string> CsvHeader;
  std::optional<std::string> Source;

  bool operator==(const GuiRequest&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::qor::cli
