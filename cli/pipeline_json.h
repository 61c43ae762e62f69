// The request JSON a viewer receives with "--zkq-pipeline": the stages in
// pipeline order and the run's settings, written compactly.
#pragma once

#include <string>

#include "cli/gui_request.h"
#include "engine/pipeline_stage.h"

namespace tarnik::qor::cli {

class PipelineJson {
 public:
  // A pipeline alone: no limit, no result, no CSV settings, no source.
  static std::string Serialize(const qor::PipelineSpec& spec);
  static std::string Serialize(const GuiRequest& request);
  // A pipeline of one plain search for that text, every flag off: what a
  // command that found something worth looking at hands the viewer.
  static std::string ForSearchText(const std::string& text);
};

}  // namespace tarnik::qor::cli
