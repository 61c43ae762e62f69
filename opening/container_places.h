// Where containers are made: whether one may be written beside its input at
// all, what killed runs left where one is about to be built, and containers
// in the temporary folder for one run.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "opening/opened_input.h"
#include "opening/run_context.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

class ContainerPlaces {
 public:
  // Before a container is built at `container`: when its build lock is free,
  // removes what killed runs left of its temporary files (never a file a
  // live run is writing). Writes nothing where nothing may be written beside
  // an input (the run's context says so).
  static void SweepLeftovers(const std::string& container, const RunContext& context);

  // A new name for a container in the temporary folder: "zkq-" and 8
  // hexadecimal digits.
  static std::string TemporaryContainerPath();
  // Where the container of the input at `path` goes when it must not lie
  // beside it: "zkt-", 16 hexadecimal digits and the input's name in the
  // temporary folder.
  static std::string TemporaryContainerFor(const std::string& path);

  // A container in the temporary folder for this run only, for an input
  // whose container cannot be written where it belongs (`save_error` says
  // why) or is being written there by another run.
  // `build` makes the container at the path it is given and opens it; the
  // file is deleted again when that fails. The opened input carries the path
  // as its container and its temporary container, which its holder deletes
  // when the run ends.
  static OpenedInput InTemporaryFolder(const std::optional<MessagePair>& save_error,
                                       const std::function<OpenedInput(const std::string& temporary)>& build);
};

}  // namespace tarnik::qor
