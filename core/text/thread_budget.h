// Turns a thread-count setting into a usable count, never more than the
// logical processors this process may run on. Warnings are Japanese only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnik::core {

class ThreadBudget {
 public:
  using Warn = std::function<void(const std::string&)>;

  // Logical processors of the affinity set, read once.
  static int ProcessorCount();
  static int Resolve(const std::optional<std::string>& text, int default_count, const Warn& warn = {});
  static int Clamp(int count, const Warn& warn = {});
  // For tests: pretend the machine has this many processors (0 restores).
  static void OverrideProcessorCountForTesting(int count);
};

}  // namespace tarnik::core
