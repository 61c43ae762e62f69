// Whether a run may make acceleration sections at all: the switch in the
// environment, a run's own refusal (a thread-local flag) and the memory a
// collection beside a build needs.
#pragma once

#include <optional>

namespace tarnik::qor {

class SectionMode {
 public:
  // Marks the calling thread's run as one that must not write sections.
  // Work a run hands to other threads takes the flag as an argument (or opens
  // its own scope there): the flag does not travel by itself.
  class SuppressScope {
   public:
    explicit SuppressScope(bool suppressed);
    ~SuppressScope();
    SuppressScope(const SuppressScope&) = delete;
    SuppressScope& operator=(const SuppressScope&) = delete;

   private:
    bool previous_;
  };

  // 1 (off) when ZKQ_EXTRA, or else ZKQ_SKELETON, is exactly "0"; else 0.
  static int ReadMode();
  // ReadMode() as read once per process.
  static int Mode();
  static void OverrideModeForTesting(std::optional<int> mode);
  // The calling thread's suppression flag (false unless a SuppressScope set it).
  static bool Suppressed();
  // Sections on, not suppressed, and at least 1 GiB of memory for the process.
  static bool CanCollectAlongside(bool suppressed = Suppressed());
};

}  // namespace tarnik::qor
