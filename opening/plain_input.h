// A single plain file opened: its container found current (or the converted
// copy it was given), built while the first search reads the file, built the
// ordinary way, or, when nothing may be written beside it, an index kept in
// memory. A file that is not UTF-8 goes to the converted inputs.
#pragma once

#include <functional>
#include <string>

#include "opening/build_steps.h"
#include "opening/open_request.h"
#include "opening/opened_input.h"

namespace tarnik::qor {

class PlainInput {
 public:
  // Receives one progress text in both languages.
  using Progress = tarnik::qor::Progress;

  // The request's file, with ConvertTo as the place of a container built now.
  // While the file still has the length and time its container was made
  // from, the session reads the file with the container attached.
  static OpenedInput OpenAsync(const OpenRequest& request);
};

}  // namespace tarnik::qor
