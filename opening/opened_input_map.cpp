/*
 * Turns the part map and the skip list into per-line functions. Each returned function shares
 * ownership of what it reads, so it stays usable after the OpenedInput is gone.
 */
#include <algorithm>

#include "opening/merged_source_map.h"
#include "opening/opened_input.h"

namespace tarnik::qor {

std::function<int32_t(int64_t)> OpenedInput::PartOf() const {
  if (!Map) return {};
  return [map = Map](int64_t line) { return map->IndexOf(line); };
}

std::function<bool(int64_t)> OpenedInput::SkipLine() const {
  if (!Skip || Skip->empty() || !Map) return {};
  // Set Map and Skip before this point is first reached: the flags are kept from then on, one per
  // part, which spares a name search for each line.
  if (!skip_flags_) {
    auto flags = std::make_shared<std::vector<char>>(Map->Names().size(), 0);
    for (size_t i = 0; i < Map->Names().size(); ++i) {
      (*flags)[i] = std::find(Skip->begin(), Skip->end(), Map->Names()[i]) != Skip->end() ? 1 : 0;
    }
    skip_flags_ = std::move(flags);
  }
  return [map = Map, flags = skip_flags_](int64_t line) { return (*flags)[static_cast<size_t>(map->IndexOf(line))] != 0; };
}

}  // namespace tarnik::qor
