/*
 * Passes search results on to the investigation writers and wraps their output sink in the smaller
 * Sink interface. Write hands over a finished result in one call, while HitWriterFor and
 * RecordWriterFor return writers for streaming that work with the caller's reader and mutex.
 * Masker and formatter are passed as raw pointers that share no ownership, so the HitOutput has to
 * stay alive while such a writer is in use.
 */
#include "cli/result_output.h"

#include "investigation/output_sink.h"
#include "investigation/result_writer.h"

namespace tarnik::qor::cli {
namespace {

using investigation::FileNameChoice;
using investigation::ResultWriter;

// Unset is a third state, not false: it leaves the choice to the writer's default, while true and
// false force file names on or off.
FileNameChoice ChoiceOf(const HitOutput& output) {
  if (!output.FileNames) return FileNameChoice::Default;
  return *output.FileNames ? FileNameChoice::Always : FileNameChoice::Never;
}

class FileSink final : public ResultOutput::Sink {
 public:
  explicit FileSink(std::unique_ptr<investigation::OutputSink> sink) : sink_(std::move(sink)) {}
  // Not committed: discarded, temporary file and all.
  ~FileSink() override { sink_->DisposeAsync(); }
  core::OutputStream& Stream() override { return sink_->Stream(); }
  // The sink is kept after a commit, so the destructor still calls DisposeAsync on it.
  void Commit() override { sink_->CommitAsync(); }

 private:
  // Sole owner; the reference handed out by Stream comes from this object and should not be used
  // after the FileSink is gone.
  std::unique_ptr<investigation::OutputSink> sink_;
};

}  // namespace

std::unique_ptr<ResultOutput::Sink> ResultOutput::CreateSink(const std::string& path, bool force,
                                                             const CancellationToken& cancel,
                                                             investigation::ReplayedOutput::Written* replay,
                                                             int32_t threads, const core::CodecLibraries& libraries) {
  return std::make_unique<FileSink>(
      investigation::OutputSink::Create(path, force, std::nullopt, std::nullopt, cancel, replay, threads, libraries));
}

void ResultOutput::Write(const investigation::InvestigationResult& result, core::DocumentSession& session,
                         core::OutputStream& writer, const investigation::OpenedInput& opened, const HitOutput& output,
                         const CancellationToken& cancel) {
  ResultWriter::WriteAsync(result, session, writer, output.WithLineNumber, output.Csv, output.Json, output.KeyName,
                           cancel, opened.Map.get(), ChoiceOf(output), output.DisplayName, output.Masker.get(),
                           output.Formatter.get(), output.CsvHeader);
}

HitWriter ResultOutput::HitWriterFor(const core::TextEncoding& encoding, const investigation::OpenedInput& opened,
                                     const HitOutput& output, const BulkLineReader& reader, std::mutex& lock,
                                     const CancellationToken& cancel) {
  return ResultWriter::HitWriterFor(encoding, opened.Map.get(), ChoiceOf(output), output.DisplayName,
                                    output.WithLineNumber, &reader, lock, cancel, output.Masker.get(), output.Json);
}

// Formatter is dereferenced without a test, so callers must have set it; HitWriterFor is the one
// for output without a formatter.
HitWriter ResultOutput::RecordWriterFor(const core::TextEncoding& encoding, const investigation::OpenedInput& opened,
                                        const HitOutput& output, const BulkLineReader& reader, std::mutex& lock,
                                        std::function<void(int64_t)> add_records, const CancellationToken& cancel) {
  // The writer reports int32_t counts and the caller adds int64_t ones, so the lambda widens them.
  // It owns the callback by move and does not depend on the parameter after this call returns.
  return ResultWriter::RecordWriterFor(
      encoding, opened.Map.get(), output.DisplayName, *output.Formatter, output.Masker.get(), output.Json, &reader,
      lock, [add = std::move(add_records)](int32_t n) { add(n); }, cancel);
}

}  // namespace tarnik::qor::cli
