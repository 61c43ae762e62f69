// Drives the opening of a target and the result writers the way a search run
// does, for inputs given on the command line; every hit goes to standard
// output.
// usage: open_search MODE FILE PATTERN
//   first   removes FILE.tnkz, opens FILE with the search as its first stage
//           (the container is written in the same pass), runs the pipeline
//           on the collected hits and writes them as "number<TAB>text"
//   again   opens FILE (its container reused) and streams every hit through
//           the streaming hit writer on the session's shard count
//   json    opens FILE, runs the search and writes every hit as JSON lines
//   csv     opens FILE, runs the search as the expression (PATTERN) with
//           -format '${line},$1' and writes the records as CSV
// The pattern is a literal. Progress notes of the open go to standard error.
// ZKQ_EXTRA=0 (or ZKQ_SKELETON=0) opens without extra sections, as zkt does.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "container/bulk_line_reader.h"
#include "container/document_access.h"
#include "core/text/byte_stream.h"
#include "engine/parallel_search_service.h"
#include "opening/input_opener.h"
#include "investigation/investigation_engine.h"
#include "investigation/record_formatter.h"
#include "investigation/output/result_writer.h"

using namespace tarnik;
using namespace tarnik::qor;
using namespace tarnik::qor::investigation;

namespace {

constexpr int64_t kKeptTextBytes = 536'870'912;

// Whether the environment turns extra sections off, as zkt reads it.
bool SectionsOff() {
  for (const char* name : {"ZKQ_EXTRA", "ZKQ_SKELETON"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && std::string_view(value) == "0") return true;
  }
  return false;
}

int64_t ChunkBytes(int64_t total, int32_t workers) {
  const int64_t parts = 4 * std::max(1, workers);
  return std::max<int64_t>(int64_t{64} << 20, (total + parts - 1) / parts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: open_search first|again|json|csv FILE PATTERN\n");
    return 2;
  }
  const std::string mode = argv[1], file = argv[2], pattern = argv[3];
  try {
    core::FileOutputStream out(::dup(1), "stdout");
    auto progress = [](const MessagePair& line) { std::fprintf(stderr, "zkt: %s\n", line.en.c_str()); };
    GrepStage grep(pattern);
    if (mode == "first") std::filesystem::remove(file + ".tnkz");
    OpenRequest request;
    request.Path = file;
    request.Progress = progress;
    request.Context.SuppressSections = SectionsOff();
    if (mode != "again") request.Search = FirstSearch{core::SearchOptions{pattern, false, false, 0}};
    OpenedInput opened = InputOpener::OpenAsync(request);
    core::DocumentSession& session = *opened.Session;

    if (mode == "again") {
      const int32_t workers = std::max(1, DocumentAccess::StateOf(session).ShardCount());
      core::IByteSource& source = DocumentAccess::ScanSource(session);
      const BulkLineReader reader(session.Document(), source, workers);
      std::mutex lock;
      const core::TextEncoding& encoding = session.Document().Encoding();
      const int64_t hits =
          ParallelSearchService::StreamAsync(
              {.Source = source,
               .Start = session.Document().BomLength(),
               .Encoding = encoding,
               .Options = core::SearchOptions{pattern, false, false, 0},
               .Shards = workers,
               .Lines =
                   [&reader](int64_t offset) {
                     const int64_t offsets[] = {offset};
                     return reader.OffsetsToLines(offsets)[0];
                   }},
              ChunkBytes(source.Length(), workers),
              [&] { return ResultWriter::HitWriterFor(encoding, PrintOptions{.DisplayName = file}, &reader, lock, {}); },
              out)
              .Hits;
      out.Close();
      std::fprintf(stderr, "hits=%lld workers=%d\n", static_cast<long long>(hits), workers);
      return 0;
    }

    std::vector<StagePtr> stages = {MakeStage<GrepStage>(grep)};
    std::shared_ptr<const RecordFormatter> formatter;
    if (mode == "csv") {
      stages[0] = MakeStage<GrepStage>("(" + pattern + ")", GrepStage::Options{.Regex = true});
      stages.push_back(MakeStage<FormatStage>("${line},$1", false));
      formatter = RecordFormatter::For(PipelineSpec(stages), true);
    }
    const InvestigationResult result =
        InvestigationEngine::RunAsync(session, PipelineSpec(stages),
                                      {.TextBudget = kKeptTextBytes,
                                       .BuildHits = opened.Prescan ? &*opened.Prescan : nullptr},
                                      {});
    const PrintOptions print{.Form = mode == "csv" ? PrintForm::Csv : mode == "json" ? PrintForm::Json : PrintForm::Text,
                             .DisplayName = file,
                             .Formatter = formatter};
    ResultWriter::WriteAsync(result, session, out, print, {});
    out.Close();
    std::fprintf(stderr, "results=%lld created=%d\n", static_cast<long long>(result.Count()), opened.Created ? 1 : 0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open_search: %s\n", e.what());
    return 2;
  }
}
