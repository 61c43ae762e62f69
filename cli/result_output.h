// Where the driver's search roads hand their result over: the result
// writers (a finished result, or one writer per streaming worker) and the
// output files written under a temporary name and committed at the end.
// The driver keeps its decisions (roads, byte-order mark, CSV header,
// summaries); this seam only passes the work on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "container/bulk_line_reader.h"
#include "core/text/byte_stream.h"
#include "core/text/document_session.h"
#include "engine/hit_writer.h"
#include "investigation/investigation_result.h"
#include "investigation/opened_input.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/replayed_output.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

struct HitOutput {
  bool WithLineNumber = true;
  bool Csv = false;
  bool Json = false;
  std::optional<bool> FileNames;
  std::string DisplayName;
  std::optional<std::string> KeyName;
  std::optional<std::string> CsvHeader;
  std::shared_ptr<const investigation::OutputMasker> Masker;
  std::shared_ptr<const investigation::RecordFormatter> Formatter;
};

class ResultOutput {
 public:
  // An output file: bytes go to a temporary file beside it, which Commit
  // moves into place; dropped without Commit, nothing is left behind.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual core::OutputStream& Stream() = 0;
    virtual void Commit() = 0;
  };
  // Refuses an existing file unless force is set; compressed by extension.
  // Writing stops with CancelledError once the run is cancelled.
  // `replay`, `threads` and `libraries` as for OutputSink::Create.
  static std::unique_ptr<Sink> CreateSink(const std::string& path, bool force, const CancellationToken& cancel,
                                          investigation::ReplayedOutput::Written* replay = nullptr,
                                          int32_t threads = 0, const core::CodecLibraries& libraries = {});

  static void Write(const investigation::InvestigationResult& result, core::DocumentSession& session,
                    core::OutputStream& writer, const investigation::OpenedInput& opened, const HitOutput& output,
                    const CancellationToken& cancel);
  static HitWriter HitWriterFor(const core::TextEncoding& encoding, const investigation::OpenedInput& opened,
                                const HitOutput& output, const BulkLineReader& reader, std::mutex& lock,
                                const CancellationToken& cancel);
  static HitWriter RecordWriterFor(const core::TextEncoding& encoding, const investigation::OpenedInput& opened,
                                   const HitOutput& output, const BulkLineReader& reader, std::mutex& lock,
                                   std::function<void(int64_t)> add_records, const CancellationToken& cancel);
};

}  // namespace tarnik::qor::cli
