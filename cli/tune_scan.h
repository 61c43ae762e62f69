// What the tune command measures for a target: the real container search
// when the target has a current container (its speed counted in text bytes,
// so the storage figure is scaled by the container's expand ratio), else a
// plain line grep of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tune_runner.h"
#include "core/search/search_options.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class TuneScan {
 public:
  struct Choice {
    TuneRunner::ScanFunction Scan;
    std::string LabelJa;
    std::string LabelEn;
    double ExpandRatio = 1.0;
  };

  // The plain scan reads as `settings` say (read size, line counting,
  // tracing).
  static Choice For(const std::optional<std::string>& target, const core::SearchSettings& settings = {});
  // The target itself when it names an existing container; else its
  // container when that is current for it; else nothing.
  static std::optional<std::string> TnkzFor(const std::string& target);
  // Text bytes per container byte; 1 when the container cannot be read or is empty.
  static double ExpandRatio(const std::string& container);
  // Searches the first `bytes` of the target's container text on `threads`
  // shards. InvalidDataError "この対象に使える .tnkz がありません" or
  // "読めません: <path>".
  static double ScanSidecar(const std::string& target, int64_t bytes, int32_t threads,
                            const CancellationToken& cancel);
};

}  // namespace tarnik::qor::cli
