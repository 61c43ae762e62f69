// One clone of a compiled expression per thread, for objects that match the
// same pattern from parallel loops and concurrent renderers.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include "core/search/regex.h"

namespace tarnik::qor::investigation {

class RegexPerThread {
 public:
  explicit RegexPerThread(const core::Regex& prototype) : clones_([&prototype] { return prototype.Clone(); }) {}
  // The calling thread's clone; the prototype must outlive this object.
  core::Regex& Local() { return clones_.local(); }

 private:
  tbb::enumerable_thread_specific<core::Regex> clones_;
};

}  // namespace tarnik::qor::investigation
