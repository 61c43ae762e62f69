#include "cli/result_output.h"

#include "runtime/errors.h"

namespace tarnik::qor::cli {
namespace {

// The writers of results and of output files are the investigation
// engine's; until they are part of this build, a search that gets as far as
// writing says so.
[[noreturn]] void NotBuilt() {
  throw UnsupportedError("writing search results is not available in this build yet / "
                         "この版では検索結果の書き出しはまだ使えません");
}

}  // namespace

std::unique_ptr<ResultOutput::Sink> ResultOutput::CreateSink(const std::string&, bool) { NotBuilt(); }

void ResultOutput::Write(const investigation::InvestigationResult&, core::DocumentSession&, core::OutputStream&,
                         const investigation::OpenedInput&, const HitOutput&, const CancellationToken&) {
  NotBuilt();
}

HitWriter ResultOutput::HitWriterFor(const core::TextEncoding&, const investigation::OpenedInput&, const HitOutput&,
                                     const BulkLineReader&, std::mutex&, const CancellationToken&) {
  NotBuilt();
}

HitWriter ResultOutput::RecordWriterFor(const core::TextEncoding&, const investigation::OpenedInput&,
                                        const HitOutput&, const BulkLineReader&, std::mutex&,
                                        std::function<void(int64_t)>, const CancellationToken&) {
  NotBuilt();
}

}  // namespace tarnik::qor::cli
