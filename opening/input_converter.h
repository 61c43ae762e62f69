// Inputs whose own bytes are not their text (compressed files, documents,
// map data, legacy encodings) and plain files converted to another container path: each gets
// a container of its UTF-8 text, which the run then reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/compression/compressed_input.h"
#include "core/files/office_document_file.h"
#include "opening/build_steps.h"
#include "opening/first_search.h"
#include "opening/opened_input.h"
#include "opening/run_context.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class InputConverter {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = tarnik::qor::Progress;

  // A Word, Excel or PDF document (`raw`: spreadsheets by their stored cell
  // values): its current container, else one built at `convert_to` or
  // beside it.
  static OpenedInput OpenOfficeAsync(const std::string& path, const core::OfficeProbe& probe, bool raw,
                                     const Progress& progress, const CancellationToken& cancel,
                                     const std::optional<std::string>& convert_to, const RunContext& context = {});
  // A compressed file (not a ZIP archive: its members are a bundle): its
  // current container, else one built during the first search when there is
  // one, at `convert_to`, in the temporary folder for this run when nothing
  // may be written beside the file, or beside it.
  static OpenedInput OpenCompressedAsync(const std::string& path, core::CompressedKind kind,
                                         const std::optional<FirstSearch>& search, const Progress& progress,
                                         const CancellationToken& cancel,
                                         const std::optional<std::string>& convert_to, const RunContext& context = {});
  // OpenStreetMap PBF data as OSM XML: its current container, else one built
  // at `convert_to` or beside it.
  static OpenedInput OpenPbfAsync(const std::string& path, const Progress& progress, const CancellationToken& cancel,
                                  const std::optional<std::string>& convert_to, const RunContext& context = {});
  // A file whose encoding is not UTF-8, as UTF-8 in a container built at
  // `index_path`, during the first search when there is one.
  static OpenedInput BuildTranscodedAsync(const std::string& path, const std::string& index_path,
                                          const std::optional<FirstSearch>& search, const Progress& progress,
                                          const CancellationToken& cancel, const RunContext& context = {});
  // A plain file's container built at `target`, a path other than beside it.
  static OpenedInput BuildPlainAtAsync(const std::string& path, const std::string& target, const Progress& progress,
                                       const CancellationToken& cancel, const RunContext& context = {});
};

}  // namespace tarnik::qor
