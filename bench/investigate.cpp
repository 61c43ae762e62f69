// Runs a pipeline over a container with the stage executor, the way a search
// run does after opening it, and writes the result: ranking rows as
// "count value", sequences as their 1-based line numbers, lines as
// "number<TAB>text". The peak resident memory goes to standard error.
// usage: investigate CONTAINER STAGE...
//   STAGE: grep:TEXT  grepE:EXPR  uniq:KEY  sort:KEY  seq:WORD,WORD  range
//          head:N  tail:N
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/bulk_line_reader.h"
#include "container/document_access.h"
#include "investigation/investigation_engine.h"

using namespace tarnik;
using namespace tarnik::qor;
using namespace tarnik::qor::investigation;

namespace {

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty word, so
// the result always has at least one element.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    words.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return words;
    start = comma + 1;
  }
}

// Turns one command-line word into a stage, or returns null for an unknown kind, which main
// reports as an error.
StagePtr Stage(const std::string& word) {
  // Only the first colon separates, so grep:a:b searches for "a:b". Without a colon the whole word
  // is the kind and the argument is empty, as range needs.
  const size_t colon = word.find(':');
  const std::string kind = word.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : word.substr(colon + 1);
  if (kind == "grep") return MakeStage<GrepStage>(arg);
  if (kind == "grepE") return MakeStage<GrepStage>(arg, GrepStage::Options{.Regex = true});
  if (kind == "uniq") return MakeStage<UniqStage>(arg);
  if (kind == "sort") return MakeStage<SortStage>(arg);
  if (kind == "seq") return MakeStage<SeqStage>(Split(arg));
  if (kind == "range") return MakeStage<RangeStage>(RangeStage::kDefaultMaxLines);
  if (kind == "head") return MakeStage<HeadStage>(std::atoi(arg.c_str()));
  if (kind == "tail") return MakeStage<TailStage>(std::atoi(arg.c_str()));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: investigate CONTAINER STAGE...\n");
    return 2;
  }
  std::vector<StagePtr> stages;
  // All stages are parsed before the container is opened, so a mistyped stage ends the run before
  // any search work. Their order on the command line is their order in the pipeline.
  for (int i = 2; i < argc; ++i) {
    StagePtr stage = Stage(argv[i]);
    if (!stage) {
      std::fprintf(stderr, "investigate: unknown stage %s\n", argv[i]);
      return 2;
    }
    stages.push_back(std::move(stage));
  }
  auto session = qor::DocumentAccess::OpenTnkzOnly(argv[1]);
  if (!session || !session->Document().TotalLines()) {
    std::fprintf(stderr, "investigate: not an indexed container: %s\n", argv[1]);
    return 2;
  }
  const PipelineSpec spec(std::move(stages));
  // What a search run passes: no limit, 512 MiB of hit text.
  InvestigationResult result =
      InvestigationEngine::RunAsync(*session, spec,
                                    {.TextBudget = std::getenv("INVESTIGATE_TEXT_BUDGET")
                                                       ? std::atoll(std::getenv("INVESTIGATE_TEXT_BUDGET"))
                                                       : 536870912},
                                    {});

  std::string out;
  // Collects output and writes it once 1 MiB has gathered; force writes whatever is there, however
  // little.
  auto flush = [&out](bool force) {
    if (!force && out.size() < (1 << 20)) return;
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  switch (result.Shape) {
    case PipelineShape::Ranking:
      // Rankings and blocks gather completely in memory and leave with the final forced flush.
      for (const TallyEntry& e : result.Ranking) out += std::to_string(e.Count) + " " + e.Value + "\n";
      break;
    case PipelineShape::Sequences:
      for (const auto& sequence : result.Sequences) {
        // Line numbers are held from 0 and printed from 1: a sequence of 4 and 9 becomes "5", a
        // tab and "10".
        for (size_t k = 0; k < sequence.size(); ++k) out += (k ? "\t" : "") + std::to_string(sequence[k] + 1);
        out += "\n";
        flush(false);
      }
      break;
    case PipelineShape::Blocks:
      for (const LineBlock& b : result.Blocks) out += std::to_string(b.First + 1) + "-" + std::to_string(b.Last + 1) + "\n";
      break;
    default: {
      std::vector<std::string> texts;
      // When the run kept the hit texts they are moved out of the result; otherwise the lines are
      // read back from the container, which is why the session must still be open here.
      if (result.Texts) {
        texts = std::move(*result.Texts);
      } else {
        qor::BulkLineReader reader = qor::BulkLineReader::For(*session);
        for (auto& batch : reader.ReadLines(result.Hits))
          for (auto& t : batch) texts.push_back(std::move(t));
      }
      // Text i belongs to result.Lines[i], so both ways of filling texts have to keep the order of
      // the hits.
      for (size_t i = 0; i < texts.size(); ++i) {
        out += std::to_string(result.Lines[i] + 1) + "\t" + texts[i] + "\n";
        flush(false);
      }
    }
  }
  // Writes the remainder below 1 MiB; without it the end of the output, or all of a short one,
  // would be lost.
  flush(true);
  session->Dispose();
  for (const StageTiming& t : result.Timings)
    std::fprintf(stderr, "stage %s %.3fs read=%s\n", t.Stage->Describe().c_str(),
                 std::chrono::duration<double>(t.Elapsed).count(), std::string(ToString(t.Read)).c_str());
  // On Linux ru_maxrss is in KiB. It is the peak of the whole process, so it includes the texts
  // and the output buffer above as well as the search.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak-rss-kib=%ld items=%lld\n", usage.ru_maxrss, static_cast<long long>(result.Count()));
  return 0;
}
