#include "opening/forwarding_text_source.h"

#include <nlohmann/json.hpp>

namespace tarnik::qor {

// Out of line so that the JSON library stays out of the header.
std::optional<nlohmann::ordered_json> ForwardingTextSource::ExtraMetadata() const { return inner_.ExtraMetadata(); }

}  // namespace tarnik::qor
