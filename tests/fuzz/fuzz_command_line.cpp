// Fuzzes the command-line parser, pipe notation included. Whatever the
// arguments, a parse ends in exactly one of two forms: an invocation and no
// text, or no invocation and a refusal in both languages; it never throws. A
// search that is not a bare hand-off to the viewer carries a pipeline within
// the stage limits, and a replace exactly one search.
//
// Input: one flag byte, then the bytes. Flag bit 0 clear: the bytes are the
// argument list, split at NUL bytes. Bit 0 set: they are one argument in pipe
// notation after a file name, and are also translated on their own.
#include "cli/cli_command_line.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

using qor::cli::CliCommand;
using qor::cli::CliCommandLine;
using qor::cli::CliParseResult;
using qor::cli::OpenMode;

std::vector<std::string> SplitAtNul(std::string_view bytes) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t nul = bytes.find('\0', start);
    words.emplace_back(bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return words;
    start = nul + 1;
  }
}

void CheckRefusal(const std::optional<MessagePair>& error, const char* what) {
  if (!error || error->ja.empty() || error->en.empty()) Fault(std::string(what) + " refused without both texts");
}

void Check(const std::vector<std::string>& args) {
  const CliParseResult result = CliCommandLine::Parse(args);
  if (!result.Ok()) {
    CheckRefusal(result.Error, "a command line");
    return;
  }
  if (result.Error) Fault("an invocation that also carries a refusal");
  const qor::cli::CliInvocation& invocation = *result.Invocation;
  const auto& stages = invocation.Spec.Stages;
  int32_t searches = 0;
  for (const auto& stage : stages) {
    if (!stage) Fault("a pipeline holding no stage");
    if (stage->As<qor::GrepStage>()) ++searches;
  }
  if (static_cast<int32_t>(stages.size()) > CliCommandLine::kMaxStages || searches > CliCommandLine::kMaxSearchStages)
    Fault("a pipeline beyond the stage limits");
  if (invocation.Command == CliCommand::Search && invocation.Open != OpenMode::GuiOnly && stages.empty())
    Fault("a search without a pipeline");
  if (invocation.Command == CliCommand::Replace && (stages.size() != 1 || searches != 1 || !invocation.Replacement))
    Fault("a replace that is not one search with a replacement");
  if (CliCommandLine::Parse(args) != result) Fault("the same arguments parsed twice differ");
  (void)invocation.ToString();
}

}  // namespace

Seeds FuzzSeeds() {
  auto args = [](int flag, std::initializer_list<std::string_view> words) {
    std::string bytes(1, static_cast<char>(flag));
    bool first = true;
    for (std::string_view word : words) {
      if (!first) bytes += '\0';
      bytes += word;
      first = false;
    }
    return bytes;
  };
  return {
      {"search", args(0, {"app.log", "ERROR", "-i", "-C", "2", "-head", "10"})},
      {"stages", args(0, {"app.log", "ERROR", "-uniq", "-c", "code=(\\d+)", "-sort", "count", "-limit", "1_000"})},
      {"replace", args(0, {"app.log", "ERR(OR)", "-E", "-replace", "F$1", "-out", "x.txt", "--force"})},
      {"commands", args(0, {"convert", "-open", "a.log,b.log", "-out", "m.tnkz", "--rebuild", "--no-ignore"})},
      {"format", args(0, {"a.log", "-grep", "-x", "-format", "$1,$2", "--csv", "--csv-header", "k,v", "-mask",
                          "\\d+", "#"})},
      {"seq", args(0, {"a.log", "-seq", "login,timeout", "-range", "--range-max", "500", "-H", "-open"})},
      {"pipe", args(1, {"ERROR -C3 | uniq -c code=(\\d+) | sort count | head 5"})},
      {"pipe-format", args(1, {"(\\w+)=(\\d+) -E | format '$1,$2' --csv --csv-header k,v"})},
      {"pipe-slash", args(1, {"grep /time(out)?/ -i | seq \"a b\" c | range | mask '\\d' x | tail -20"})},
      {"pipe-quotes", args(1, {"\"a \\\"b\\\" c\" -v | head 1 | grep 'x y'"})},
  };
}

void FuzzOne(uint8_t flags, std::string_view bytes) {
  if ((flags & 1) == 0) {
    Check(SplitAtNul(bytes));
    return;
  }
  const std::string word(bytes);
  Check({"app.log", word});
  const CliCommandLine::Mapped mapped = CliCommandLine::FromPipeNotation(word);
  if (mapped.Ok()) {
    if (mapped.Error) Fault("a translation that also carries a refusal");
  } else {
    CheckRefusal(mapped.Error, "a pipe notation");
  }
}

}  // namespace tarnik::fuzz
