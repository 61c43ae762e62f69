// Opening many files as one input through one merged container.
#include "investigation/investigation_io.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

// Merged inputs are opened once the merged container and its source map are
// in the engine; until then such a target is refused instead of misread.
OpenedInput InvestigationIo::OpenManyAsync(const std::string& path, const Progress&, const CancellationToken&,
                                           const std::optional<std::string>&, const GrepStage*, int32_t, bool, bool,
                                           const std::optional<core::IgnoreOptions>&, bool, const RunContext&) {
  throw UnsupportedError("several files as one input are not supported yet: " + path);
}

}  // namespace tarnik::qor::investigation
