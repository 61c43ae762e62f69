// The dispatcher of the opening: which kind of input a target is, whether
// its container can be used as it is, and otherwise which road builds one
// (the plain file read along with its first search, a compressed file, a
// converted input, the bundle of many files); and the names containers get.
#pragma once

#include <functional>
#include <string>

#include "opening/build_steps.h"
#include "opening/open_request.h"
#include "opening/opened_input.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class InputOpener {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = tarnik::qor::Progress;

  // One opened, line-indexed input for the request's target. A container
  // this run found damaged (ContainerRebuilds) is built again from its
  // input, with a note, rather than used.
  static OpenedInput OpenAsync(const OpenRequest& request);
  // An existing container alone; never builds, never writes, never probes the
  // read speed up front. ArgumentError "not a .tnkz: " for other paths.
  static OpenedInput OpenTnkzOnly(const std::string& path, const RunContext& context = {});
  // The same through a container file that is already open (and its side
  // file when open; `path` names it): nothing of the container is read by
  // path, so a name changed meanwhile changes nothing of what is read.
  static OpenedInput OpenTnkzOnly(PosixFile file, const std::string& path, PosixFile side_file,
                                  const RunContext& context = {});
  // The container path of a target, without touching the disk except for
  // reading the current folder.
  static std::string IndexPathFor(const std::string& path, const RunContext& context = {});
};

}  // namespace tarnik::qor
