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
#include "core/files/ignore_options.h"
#include "core/text/line_separator.h"
#include "engine/pipeline_stage.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {
struct MergedPiece;
}

namespace tarnik::qor::investigation {

class BundleBuilder {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = std::function<void(const MessagePair&)>;

  // The merged container of a file specification (several files, folders,
  // wildcards, archive members, a ZIP archive) found current, extended with
  // new files, or built (during the first search when `grep` is given), and
  // opened with the map from its lines back to the inputs. `index_path` is
  // the container path when one is asked for, else a "zq-" name in the
  // current folder. When the container cannot be written where it belongs,
  // it is built in the temporary folder for this run (SaveError and
  // TemporaryIndex set); an input that cannot be read fails the open.
  static OpenedInput OpenManyAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                   const std::optional<std::string>& index_path, const GrepStage* grep,
                                   int32_t limit, bool rebuild,
                                   const std::optional<core::IgnoreOptions>& ignore, bool raw,
                                   const RunContext& context = {});
  // The line separator the merged text will have, judged from the first
  // plain piece (else the first piece's decoded head); CR-only counts as LF.
  static core::LineSeparator ProbeSeparatorAsync(const std::vector<MergedPiece>& pieces,
                                                 const core::CodecLibraries& libraries = {});
  // Raises UnsupportedError naming the first refused input (and how many
  // more); nothing when the list is empty.
  static void ThrowIfRefused(const std::vector<std::pair<std::string, core::CompressedProbe>>& refused);
};

}  // namespace tarnik::qor::investigation
