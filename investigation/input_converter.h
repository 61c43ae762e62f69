// Inputs whose own bytes are not their text (documents, map data, legacy
// encodings) and plain files converted to another container path: each gets
// a container of its UTF-8 text, which the run then reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/files/office_document_file.h"
#include "engine/pipeline_stage.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation {

class InputConverter {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = std::function<void(const MessagePair&)>;

  static OpenedInput OpenOfficeAsync(const std::string& path, const core::OfficeProbe& probe, bool raw,
                                     const Progress& progress, const CancellationToken& cancel,
                                     const std::optional<std::string>& convert_to, const RunContext& context = {});
  static OpenedInput OpenPbfAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                  const std::optional<std::string>& convert_to, const RunContext& context = {});
  static OpenedInput BuildTranscodedAsync(const std::string& path, const std::string& index_path,
                                          const GrepStage* grep, int32_t limit, const Progress& progress,
                                          const CancellationToken& cancel, const RunContext& context = {});
  static OpenedInput BuildPlainAtAsync(const std::string& path, const std::string& target, const Progress& progress,
                                       const CancellationToken& cancel, const RunContext& context = {});
};

}  // namespace tarnik::qor::investigation
