// Result writers: a finished result by its shape (hit lines with context,
// a ranking, sequences, range blocks or records), and the per-hit callbacks
// of a streaming search, all printing as one PrintOptions value says. Every
// line written ends with "\n"; the writer receives UTF-8. Line numbers are
// zero-based on entry and printed one-based.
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
#include "investigation/output/print_options.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {
class BulkLineReader;
}  // namespace tarnik::qor

namespace tarnik::qor::investigation {

class ResultWriter {
 public:
  // What an output starts with: the byte-order mark when `print` asks for
  // one, and before records (`records`) the CSV header of --csv-header
  // (never in JSON).
  static void WriteHeadAsync(core::OutputStream& writer, const PrintOptions& print, bool records);
  // A result's whole output: its head (records for the Records shape), then
  // the result by its shape: hit lines (with context groups), a ranking,
  // sequences, range blocks or records.
  static void WriteAsync(const InvestigationResult& result, core::DocumentSession& session,
                         core::OutputStream& writer, const PrintOptions& print, const CancellationToken& cancel);
  // A hit line as WriteAsync prints it, without its line end.
  static std::string FormatLine(int64_t line, std::string_view text, const PrintOptions& print);
  static void WriteRankingAsync(const InvestigationResult& result, core::OutputStream& writer,
                                const PrintOptions& print);

  // The per-hit callback of a streaming search for hit lines, as text or
  // (in JSON) as the objects WriteAsync writes for them. One per worker.
  // `reader` serves lines that arrive cut short, always under `lock`.
  static HitWriter HitWriterFor(const core::TextEncoding& encoding, const PrintOptions& print,
                                const BulkLineReader* reader, std::mutex& lock, const CancellationToken& cancel);
  // The same for the records of `print`'s formatter, which it must have;
  // `record_counter` hears how many records a hit gave when it gave any.
  static HitWriter RecordWriterFor(const core::TextEncoding& encoding, const PrintOptions& print,
                                   const BulkLineReader* reader, std::mutex& lock,
                                   const std::function<void(int32_t)>& record_counter,
                                   const CancellationToken& cancel);

  // The bytes [start, end) of a source. A source that ends first raises
  // IoError: the input changed under the run.
  static std::string ReadRange(core::IByteSource& source, int64_t start, int64_t end);
  // The lines of a decoded byte range: split at "\n", one "\r" before it
  // dropped (also a "\r" ending the text); nothing after a final "\n".
  static std::vector<std::string> SplitLines(std::string_view bytes, const core::TextEncoding& encoding);
};

}  // namespace tarnik::qor::investigation
