// One stage the viewer replays itself: a search with its options, context
// and inversion, or a head or tail as a limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/search/search_options.h"

namespace tarnik::qor::cli {

struct CommandLimit {
  // A tail instead of a head.
  bool FromEnd = false;
  int32_t Count = 0;

  bool operator==(const CommandLimit&) const = default;
  std::string ToString() const {
    return "CommandLimit { FromEnd = " + std::string(FromEnd ? "True" : "False") +
           ", Count = " + std::to_string(Count) + " }";
  }
};

struct CommandStage {
  core::SearchOptions Options;
  int32_t ContextN = 0;
  bool Invert = false;
  // Set for a head or tail, whose options are empty.
  std::optional<CommandLimit> Limit;

  bool operator==(const CommandStage&) const = default;
  std::string ToString() const {
    return "CommandStage { Options = " + Options.ToString() + ", ContextN = " + std::to_string(ContextN) +
           ", Invert = " + (Invert ? "True" : "False") + ", Limit = " + (Limit ? Limit->ToString() : "null") + " }";
  }
};

}  // namespace tarnik::qor::cli
