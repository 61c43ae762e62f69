// Opening many files as one input: the bundle (the merged container of a
// file list, folders, wildcards or archive members) is used as it is,
// extended with new files, or built (during the first search when there is
// one), and the opened input maps every merged line back to its file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/compression/compressed_input.h"
#include "core/text/line_separator.h"
#include "opening/build_steps.h"
#include "opening/open_request.h"
#include "opening/opened_input.h"

namespace tarnik::qor {
struct MergedPiece;

class BundleBuilder {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = tarnik::qor::Progress;

  // The merged container of the request's file specification (several
  // files, folders, wildcards, archive members, a ZIP archive) found current,
  // extended with new files, or built (during the first search when the
  // request has one), and opened with the map from its lines back to the
  // inputs. `index_path` is the container path when one is asked for, else a
  // "zq-" name in the current folder; the request's ConvertTo is not looked
  // at. When the container cannot be written where it belongs, it is built
  // in the temporary folder for this run (SaveError and TemporaryIndex set);
  // an input that cannot be read fails the open.
  static OpenedInput OpenManyAsync(const OpenRequest& request, const std::optional<std::string>& index_path);
  // The line separator the merged text will have, judged from the first
  // plain piece (else the first piece's decoded head); CR-only counts as LF.
  static core::LineSeparator ProbeSeparatorAsync(const std::vector<MergedPiece>& pieces,
                                                 const core::CodecLibraries& libraries = {});
  // Raises UnsupportedError naming the first refused input (and how many
  // more); nothing when the list is empty.
  static void ThrowIfRefused(const std::vector<std::pair<std::string, core::CompressedProbe>>& refused);
};

}  // namespace tarnik::qor
