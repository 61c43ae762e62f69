// Result writers: a finished result by its shape (hit lines with context,
// a ranking, sequences, range blocks or records), and the per-hit callbacks
// of a streaming search. Every line written ends with "\n"; the writer
// receives UTF-8. Line numbers are zero-based on entry and printed one-based.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "core/text/document_session.h"
#include "core/text/text_encoding.h"
#include "engine/hit_writer.h"
#include "investigation/investigation_result.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {
class BulkLineReader;
class MergedSourceMap;
}  // namespace tarnik::qor

namespace tarnik::qor::investigation {

class OutputMasker;
class RecordFormatter;

// Whether hit lines name their file: by default only the parts of a merged
// input do; -H names a single file too, -h names none.
enum class FileNameChoice { Default, Always, Never };

class ResultWriter {
 public:
  // The whole result by its shape: hit lines (with context groups), a
  // ranking, sequences, range blocks or records. `key_label` titles the
  // ranking CSV ("value" when absent).
  static void WriteAsync(const InvestigationResult& result, core::DocumentSession& session,
                         core::OutputStream& writer, bool with_line_number, bool csv, bool json,
                         const std::optional<std::string>& key_label, const CancellationToken& cancel,
                         const MergedSourceMap* map, FileNameChoice file_choice, const std::string& display_name,
                         const OutputMasker* masker, const RecordFormatter* formatter,
                         const std::optional<std::string>& csv_header);
  static void WriteLineAsync(core::OutputStream& writer, int64_t line, std::string_view text, bool with_line_number,
                             bool json, const MergedSourceMap* map, FileNameChoice file_choice,
                             const std::string& display_name, const OutputMasker* masker);
  // The same line without its line end.
  static std::string FormatLine(int64_t line, std::string_view text, bool with_line_number, bool json,
                                const MergedSourceMap* map, FileNameChoice file_choice,
                                const std::string& display_name, const OutputMasker* masker);
  static void WriteRankingAsync(const InvestigationResult& result, core::OutputStream& writer, bool csv, bool json,
                                const std::string& key_label);

  // The per-hit callback of a streaming search for hit lines, as text or
  // (with `json`) as the JSON objects WriteAsync writes for them. One per
  // worker. `reader` serves lines that arrive cut short, always under `lock`.
  static HitWriter HitWriterFor(const core::TextEncoding& encoding, const MergedSourceMap* map,
                                FileNameChoice file_choice, const std::string& display_name, bool with_line_number,
                                const BulkLineReader* reader, std::mutex& lock, const CancellationToken& cancel,
                                const OutputMasker* masker, bool json = false);
  // The same for format records; `record_counter` hears how many records a
  // hit gave when it gave any.
  static HitWriter RecordWriterFor(const core::TextEncoding& encoding, const MergedSourceMap* map,
                                   const std::string& display_name, const RecordFormatter& formatter,
                                   const OutputMasker* masker, bool json, const BulkLineReader* reader,
                                   std::mutex& lock, const std::function<void(int32_t)>& record_counter,
                                   const CancellationToken& cancel);

  // The bytes [start, end) of a source. A source that ends first raises
  // IoError: the input changed under the run.
  static std::string ReadRange(core::IByteSource& source, int64_t start, int64_t end);
  // The lines of a decoded byte range: split at "\n", one "\r" before it
  // dropped (also a "\r" ending the text); nothing after a final "\n".
  static std::vector<std::string> SplitLines(std::string_view bytes, const core::TextEncoding& encoding);
};

}  // namespace tarnik::qor::investigation
