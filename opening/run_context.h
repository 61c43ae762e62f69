// What one run hands to every piece of work it starts, explicitly: a worker
// thread or pool task does not see the run's thread-local state, so the
// choices that must reach the container and section builders travel here.
#pragma once

#include <string>

namespace tarnik::qor {

struct RunContext {
  // Opening and building in this run neither collect, merge nor store extra
  // sections (cat, extract, replace and --no-extra runs).
  bool SuppressSections = false;
  // A container built in this run replaces a file found at its path when
  // it is moved there. A convert to the path -out names says no without
  // --force: a file that appeared there during the build stays, as it does
  // for a convert that copies a container there.
  bool ReplaceExisting = true;

  bool operator==(const RunContext&) const = default;
  std::string ToString() const {
    return std::string("RunContext { SuppressSections = ") + (SuppressSections ? "True" : "False") +
           ", ReplaceExisting = " + (ReplaceExisting ? "True" : "False") + " }";
  }
};

}  // namespace tarnik::qor
