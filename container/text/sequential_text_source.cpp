/*
 * Defines the default ExtraMetadata here, where the JSON type is complete; the header only
 * forward-declares it.
 */
#include "container/text/sequential_text_source.h"

#include <nlohmann/json.hpp>

namespace tarnik::qor {

std::optional<nlohmann::ordered_json> ISequentialTextSource::ExtraMetadata() const { return std::nullopt; }

}  // namespace tarnik::qor
