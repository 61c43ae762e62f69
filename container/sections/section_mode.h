// Whether a run may collect acceleration sections alongside a build: the
// run's own refusal (sections off in its configuration, or a command that
// writes none) and the memory a collection beside a build needs.
#pragma once

namespace tarnik::qor {

class SectionMode {
 public:
  // Not suppressed, and at least 1 GiB of memory for the process.
  static bool CanCollectAlongside(bool suppressed);
};

}  // namespace tarnik::qor
