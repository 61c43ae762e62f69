#include "investigation/opened_input.h"

#include "runtime/errors.h"

namespace tarnik::qor::investigation {

// The merged source map is not part of the build yet; until it is, no road
// sets Map, and an input without a map needs neither function.
std::function<int32_t(int64_t)> OpenedInput::PartOf() const {
  if (!Map) return {};
  throw InvalidOperationError("merged source maps are not available in this build");
}

std::function<bool(int64_t)> OpenedInput::SkipLine() const {
  if (!Skip || Skip->empty() || !Map) return {};
  throw InvalidOperationError("merged source maps are not available in this build");
}

}  // namespace tarnik::qor::investigation
