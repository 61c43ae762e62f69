// The run's first search as the opening takes it: a container built while it
// runs serves both, so the search's hits are collected on the way. The caller
// makes it from the search stage; the opening never sees the stage itself.
#pragma once

#include <cstdint>

#include "core/search/search_options.h"

namespace tarnik::qor {

struct FirstSearch {
  // The stage's prepared search (whole words already folded into the
  // pattern). Its hit limit is not used: the container needs the whole text.
  core::SearchOptions Options;
  // Lines that do not match are the hits.
  bool Invert = false;
  // Hits collected at most; <= 0 means no limit.
  int32_t Limit = 0;

  bool operator==(const FirstSearch&) const = default;
};

}  // namespace tarnik::qor
