// A run that meets a damaged container block heals and goes on. While the
// container is still the file that was opened and its source is there, it is
// built again from the source (once per run, with a note) and the run is
// made again over the healed input; what the first attempt already wrote
// stays written and the next attempt's output takes up exactly where it
// ended (ReplayedOutput). A container met damaged after another run had
// already replaced or extended it is not built again: the run only opens it
// anew. Without a source to build from, the run ends with an error that
// names the container and the block.
#pragma once

#include <functional>

#include "cli/cli_run.h"
#include "container/container_damage.h"
#include "opening/opened_input.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {

class HealingRun {
 public:
  // Runs the command over an opened input; called again with the run's
  // standard output replaced for each attempt.
  using Attempt = std::function<int(const CliRun& run, OpenedInput& opened)>;
  // Opens the run's target again, after a damaged container was marked to
  // be built again.
  using Reopen = std::function<OpenedInput()>;

  // Opens the run's target first.
  using Open = std::function<OpenedInput()>;

  // At most this many attempts (a container found damaged again after it
  // was built anew ends the run).
  static constexpr int kAttempts = 3;

  // The opened target. A container named by its own path whose head fails
  // its checksum while it is opened is healed as one met while running:
  // built again from the input beside it, or, with none, the run ends with
  // the error that names it.
  static OpenedInput OpenAsync(const CliRun& run, const Open& open, const Reopen& reopen);

  // The command's exit code. `opened` is the input of the first attempt;
  // inputs opened again are owned here, their temporary containers deleted
  // when the run ends.
  static int RunAsync(const CliRun& run, OpenedInput& opened, const Attempt& attempt,
                      const Reopen& reopen);

  // The texts a damaged container ends a run with.
  static MessagePair Damaged(const ContainerDamagedError& damage);
  static MessagePair NoSource(const ContainerDamagedError& damage);
  static MessagePair DamagedAgain(const ContainerDamagedError& damage);
  static MessagePair ChangedMeanwhile(const ContainerDamagedError& damage);
};

}  // namespace tarnik::qor::cli
