// The argument list and the stage words of the flag notation.
#include "cli/cli_command_line.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/search/regex_dialect.h"
#include "engine/pipeline_rules.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/tally.h"
#include "runtime/file_checks.h"
#include "runtime/strings.h"

namespace tarnik::qor::cli {
namespace {

using qor::FormatStage;
using qor::GrepStage;
using qor::HeadStage;
using qor::MakeStage;
using qor::MaskStage;
using qor::PipelineRules;
using qor::PipelineSpec;
using qor::RangeStage;
using qor::SeqStage;
using qor::SortStage;
using qor::StagePtr;
using qor::TailStage;
using qor::UniqStage;

// The Japanese text always comes first and the English second; swapping them compiles without
// complaint, so check the order when adding a message.
CliParseResult Refuse(std::string ja, std::string en) {
  return CliParseResult::Refused({std::move(ja), std::move(en)});
}
CliParseResult Refuse(MessagePair error) { return CliParseResult::Refused(std::move(error)); }

// Leaves Spec empty, which is what makes Built::Ok() return false.
CliCommandLine::Built RefuseStages(std::string ja, std::string en) {
  return {std::nullopt, MessagePair{std::move(ja), std::move(en)}};
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Empty text is not a number here. That keeps a bare sign or a word made only of separators from
// being read as 0.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, so callers run IsDigits first. The sum is kept in 64 bits and the magnitude
// is read before the sign is applied, so that the full int32 range, including its lowest value,
// can be read.
std::optional<int32_t> DigitsToInt32(std::string_view digits, bool negative) {
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stops as soon as the value passes 2147483648, which keeps the next multiplication by ten far
    // from int64 overflow however long the word is. The extra 1 lets the magnitude of -2147483648
    // through.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Settles the one value the loop lets past: 2147483648 is refused without a minus sign and
  // accepted with one.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Digits with "," and "_" as optional group separators; no sign, no blanks.
std::optional<int32_t> ReadGroupedCount(std::string_view word) {
  // Separators are dropped wherever they stand and group sizes are not checked: "1,000" and
  // "1_000" both give 1000, and "1,0" gives 10. A word of separators alone leaves no digits and is
  // refused.
  std::string digits;
  for (char c : word) {
    if (c != ',' && c != '_') digits.push_back(c);
  }
  if (!IsDigits(digits)) return std::nullopt;
  return DigitsToInt32(digits, false);
}

// "-limit": a grouped count, or "none" in any letter case for no limit.
std::optional<int32_t> ReadLimit(std::string_view word) {
  // Only a four-character word can be "none", so other words skip the lowering and go straight to
  // the number reader.
  if (word.size() == 4) {
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    // The same 0 that a typed "0" gives, so later code cannot tell the two apart. An empty result
    // is kept for words that cannot be read.
    if (lower == "none") return 0;
  }
  return ReadGroupedCount(word);
}

// The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
// carriage return. Bytes of multi-byte characters fall outside it whether char is signed or not,
// so trimming does not cut into them.
bool IsNumberBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An optionally signed whole number with blanks around it allowed.
std::optional<int32_t> ReadSigned(std::string_view word) {
  while (!word.empty() && IsNumberBlank(word.front())) word.remove_prefix(1);
  while (!word.empty() && IsNumberBlank(word.back())) word.remove_suffix(1);
  // At most one sign is taken, and digits must follow it directly: " -5 " gives -5, while "+-5"
  // and "- 5" are refused by the digit check.
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (!IsDigits(word)) return std::nullopt;
  return DigitsToInt32(word, negative);
}

// The extension as written, with its dot; empty when the name has none.
std::string ExtensionOf(std::string_view path) {
  // The folder part is cut off first so that a dot in a folder name is not mistaken for an
  // extension: "logs.d/app" has none, while "logs.d/app.tar.gz" gives ".gz".
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A name that ends in a dot counts as having no extension.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

// Formats the output-file writer knows, and the source kinds that extract
// names when it refuses to write them back.
bool IsExtractFormatName(std::string_view word) {
  // The match is exact and in lower case. A word not listed here is not consumed by -extract, so
  // it ends up as a stage word, which CheckExtract refuses.
  static constexpr std::string_view kNames[] = {"txt", "gz",  "bz2",  "xz",   "lzma", "zst", "lz4",
                                                "br",  "zip", "pbf", "docx", "xlsx", "pdf"};
  return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames);
}

// Returns null both for an empty list and for a last stage of another kind. The pointer refers to
// the stage held by the list, so read it before that entry is replaced.
template <typename T>
const T* LastStageAs(const std::vector<StagePtr>& stages) {
  return stages.empty() ? nullptr : stages.back()->As<T>();
}

// A refusal, or nothing when the check passes.
using Refusal = std::optional<CliParseResult>;

// The words that are a whole command on their own when written first: help
// (with a topic when one follows), the version and the tune command.
std::optional<CliInvocation> LeadingCommand(const std::vector<std::string>& words) {
  auto is_help_word = [](const std::string& w) { return w == "--help" || w == "-h" || w == "help"; };
  CliInvocation leading;
  // The topic form must be tested before the general one below, which accepts "help" with anything
  // after it and would lose the topic.
  if (words.size() == 2 && is_help_word(words[0]) && (words[1] == "files" || words[1] == "regex")) {
    leading.Command = CliCommand::Help;
    leading.HelpTopic = words[1];
    return leading;
  }
  // The empty test comes first because the later tests read words[0]. A lone "-h" asks for help,
  // but "-h app.log ERROR" does not: there it is the file-name switch and is left for
  // TakeFileNameSwitch.
  if (words.empty() || (words.size() == 1 && words[0] == "-h") || words[0] == "--help" || words[0] == "help") {
    leading.Command = CliCommand::Help;
    return leading;
  }
  // Whatever follows the version or tune word is not looked at.
  if (words[0] == "--version" || words[0] == "-V") {
    leading.Command = CliCommand::Version;
    return leading;
  }
  if (words[0] == "--tune") {
    leading.Command = CliCommand::Tune;
    return leading;
  }
  return std::nullopt;
}

// -H (always show file names) and -h (never), wherever they stand; the last
// one written wins.
std::optional<bool> TakeFileNameSwitch(std::vector<std::string>& words) {
  // Stays empty when neither switch is written, which differs from an explicit -h. Taking the
  // switches out of the list also lets the later steps rely on position: "-H app.log ERROR"
  // becomes a list that starts with the file.
  std::optional<bool> file_names;
  std::erase_if(words, [&](const std::string& w) {
    if (w != "-h" && w != "-H") return false;
    file_names = w == "-H";
    return true;
  });
  return file_names;
}

// Names the shell may have produced from a wildcard: things that exist and
// are not folders.
Refusal RefuseShellExpandedList(const std::vector<std::string>& words) {
  // Needs at least one word, since size() - 1 would wrap around on an empty list; ParseCore
  // refuses an empty list before calling this. The last word is left out as the probable search
  // term.
  const std::span<const std::string> names = std::span<const std::string>(words).first(words.size() - 1);
  // The size is tested first, so a plain "file term" run never asks the file system. With "a.log
  // b.log ERROR" both leading names must exist as files for the refusal; in "a.log ERROR -i" the
  // word ERROR normally does not, and the run goes on.
  if (words.size() > 2 && std::all_of(names.begin(), names.end(), IsFile)) {
    std::string files = Join(names, " ");
    return Refuse("複数のファイルが直接渡されました（シェルが展開した可能性があります）。引用符で囲んでください: zkt '" +
                      files + "' " + words.back(),
                  "Several files were passed directly (your shell may have expanded them). Quote them: zkt '" + files +
                      "' " + words.back());
  }
  return std::nullopt;
}

// The command word; "search" selects what no word would.
std::string TakeCommandWord(std::vector<std::string>& words) {
  // Needs a non-empty list and may leave it empty, as with a lone "cat", so the caller tests for
  // emptiness again. "search" and no command word lead to the same path, because the caller only
  // compares with "convert" and "cat".
  std::string command_word;
  if (words[0] == "search" || words[0] == "convert" || words[0] == "cat") {
    command_word = words[0];
    words.erase(words.begin());
  }
  return command_word;
}

// "-open" first (run in the viewer) or last (run, then also open the viewer).
Refusal TakeOpen(std::vector<std::string>& words, OpenMode& open) {
  // The front is handled and removed before the back is looked at, so a list holding just "-open"
  // counts as a leading one and is not also found at the end.
  if (!words.empty() && words.front() == "-open") {
    open = OpenMode::GuiOnly;
    words.erase(words.begin());
  }
  if (!words.empty() && words.back() == "-open") {
    if (open == OpenMode::GuiOnly) {
      return Refuse("-open は先頭か末尾のどちらか一方に書いてください", "Write -open either at the start or at the end, not both");
    }
    open = OpenMode::AfterCli;
    words.pop_back();
  }
  // Both legal places have been emptied by now, so one still in the list stands in the middle, or
  // was written twice at one end.
  if (std::find(words.begin(), words.end(), "-open") != words.end()) {
    return Refuse("-open は先頭（GUI で実行）か末尾（実行後に GUI でも開く）に書いてください",
                  "Put -open at the start (run in the GUI) or at the end (run, then also open in the GUI)");
  }
  return std::nullopt;
}

// A command that is one word after the file and takes nothing else: the
// result (or its refusal), or nothing when the words are not such a command.
Refusal SingleWordCommand(const std::string& file, const std::vector<std::string>& words, bool convert_or_cat,
                          OpenMode open) {
  // With more words after the file this steps aside. In "app.log --info ERROR" the word --info
  // then goes on as a stage word, and BuildStages refuses it as an unknown option.
  if (words.size() != 1) return std::nullopt;
  const std::string& word = words[0];
  std::optional<CliCommand> single;
  if (word == "--files") single = CliCommand::Files;
  if (word == "--info" || word == "-info") single = CliCommand::Info;
  if (word == "--build-extra" || word == "--skeleton") single = CliCommand::BuildExtra;
  if (word == "--extra-status") single = CliCommand::ExtraStatus;
  if (!single) return std::nullopt;
  // Tested only once the word is known to be one of these commands, so that other single words,
  // such as a search term, still work with -open.
  if (convert_or_cat || open != OpenMode::None) {
    // The info refusal names the usual spelling even for "-info".
    std::string named = *single == CliCommand::Info ? "--info" : word;
    return Refuse(named + " はほかの指定と一緒に使えません", named + " cannot be combined with other options");
  }
  CliInvocation command;
  command.Command = *single;
  command.File = file;
  return CliParseResult::Of(std::move(command));
}

// What the option words after the file set; the other words are stages.
struct OptionValues {
  std::optional<std::string> OutPath;
  bool Csv = false;
  bool Json = false;
  // Empty means -limit was not written, which is not the same as 0. CheckReplace depends on the
  // difference and refuses even "-limit 0".
  std::optional<int32_t> Limit;
  bool Force = false;
  bool NoBom = false;
  bool Extract = false;
  std::optional<std::string> ExtractFormat;
  // Its presence, not its content, selects replacing: an empty text is a valid value and deletes
  // the matches.
  std::optional<std::string> Replacement;
  std::optional<int32_t> RangeMax;
  std::optional<std::string> CsvHeader;
  bool NoLineNumber = false;
  // Holds the raw words until TakePipeNotation, which may swap a single quoted pipeline for its
  // translated words before BuildStages reads them.
  std::vector<std::string> StageWords;
};

// The option words: a switch sets its flag; any other word reads what
// follows it. `at` is the option word's index; an option that takes a value
// moves it on to the value's.
struct OptionWord {
  // Compared as a whole word, so case and the number of dashes matter.
  std::string_view Word;
  // Each table entry sets either Flag or Read. ReadOptionWords calls Read without a null test
  // whenever Flag is null, so a new entry must have one of them.
  bool OptionValues::*Flag = nullptr;
  Refusal (*Read)(const std::vector<std::string>& words, size_t& at, OptionValues& options) = nullptr;
};

bool HasNext(const std::vector<std::string>& words, size_t at) { return at + 1 < words.size(); }

// The lambdas capture nothing, which lets them turn into plain function pointers and the table
// stay constexpr. State must therefore travel through the parameters.
constexpr OptionWord kOptionWords[] = {
    {.Word = "-out",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       if (!HasNext(words, at)) return Refuse("-out の後に出力ファイル名を書いてください", "Put an output file name after -out");
       options.OutPath = words[++at];
       return std::nullopt;
     }},
    {.Word = "--csv", .Flag = &OptionValues::Csv},
    {.Word = "--json", .Flag = &OptionValues::Json},
    {.Word = "-limit",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       if (!HasNext(words, at)) {
         return Refuse("-limit の後に件数を書いてください（0 か none で無制限）", "Put a number after -limit (0 or none = unlimited)");
       }
       const std::string& value = words[++at];
       options.Limit = ReadLimit(value);
       // Tests whether a value was read, not whether it is zero; 0 is a valid limit and passes.
       if (!options.Limit) {
         return Refuse("-limit の件数が読めません: " + value + "（0 以上の整数か none）",
                       "Cannot read the -limit value: " + value + " (a whole number ≥ 0, or none)");
       }
       return std::nullopt;
     }},
    {.Word = "--force", .Flag = &OptionValues::Force},
    {.Word = "--no-bom", .Flag = &OptionValues::NoBom},
    {.Word = "-extract",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       options.Extract = true;
       // The format is optional, so the next word is only peeked at and taken if it is a known
       // name. In "-extract gz" it is consumed; in "-extract -out a.txt" the word -out stays for
       // the next round of the loop.
       if (HasNext(words, at) && IsExtractFormatName(words[at + 1])) options.ExtractFormat = words[++at];
       return std::nullopt;
     }},
    {.Word = "-replace",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       if (!HasNext(words, at)) {
         return Refuse("-replace の後に置換後の文字列を書いてください（消すなら ''）",
                       "Put the replacement text after -replace ('' to delete)");
       }
       // Taken as it stands, so a replacement that looks like an option is still used as text.
       options.Replacement = words[++at];
       return std::nullopt;
     }},
    {.Word = "--range-max",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       // A missing word and an unreadable one both become an empty value, so one refusal serves
       // both, along with 0.
       std::optional<int32_t> value = HasNext(words, at) ? ReadGroupedCount(words[++at]) : std::nullopt;
       if (!value || *value < 1) {
         return Refuse("--range-max の後には 1 以上の行数を書いてください", "--range-max needs a positive number of lines");
       }
       options.RangeMax = value;
       return std::nullopt;
     }},
    {.Word = "--csv-header",
     .Read = [](const std::vector<std::string>& words, size_t& at, OptionValues& options) -> Refusal {
       if (!HasNext(words, at)) {
         return Refuse("--csv-header の後に見出しを書いてください（例: --csv-header 名前,操作,日時）",
                       "Put the header after --csv-header (e.g. --csv-header name,action,time)");
       }
       options.CsvHeader = words[++at];
       return std::nullopt;
     }},
    {.Word = "--no-line-number", .Flag = &OptionValues::NoLineNumber},
};

// Reads the words after the file: option words by the table, every other
// word kept, in order, as a stage word.
Refusal ReadOptionWords(const std::vector<std::string>& words, OptionValues& options) {
  // Option words may stand anywhere after the file, even between stages, and a repeated one
  // overwrites the earlier value. For example "ERROR -limit 50 -i" leaves the stage words "ERROR"
  // and "-i" with Limit 50. Read moves i onto the value it used, and the loop's own step then
  // passes it.
  for (size_t i = 0; i < words.size(); ++i) {
    const auto option = std::find_if(std::begin(kOptionWords), std::end(kOptionWords),
                                     [&](const OptionWord& o) { return o.Word == words[i]; });
    if (option == std::end(kOptionWords)) {
      options.StageWords.push_back(words[i]);
    } else if (option->Flag != nullptr) {
      options.*(option->Flag) = true;
    } else if (Refusal refusal = option->Read(words, i, options)) {
      return refusal;
    }
  }
  return std::nullopt;
}

// Stage words are refused, not dropped, so a mistyped format name after -extract is reported
// instead of being silently lost.
CliParseResult CheckExtract(const std::string& file, OpenMode open, const OptionValues& options) {
  if (!options.StageWords.empty()) {
    std::string listed = Join(options.StageWords, " ");
    return Refuse("-extract には段を付けられません（" + listed + "）。元の形に戻すだけの操作です",
                  "-extract takes no stages (" + listed + "); it only restores the original");
  }
  if (open != OpenMode::None) return Refuse("-extract と -open は同時に使えません", "-extract cannot be combined with -open");
  CliInvocation result;
  result.Command = CliCommand::Extract;
  result.File = file;
  result.OutPath = options.OutPath;
  result.Force = options.Force;
  result.ExtractFormat = options.ExtractFormat;
  return CliParseResult::Of(std::move(result));
}

// Expects command_word to be "convert" or "cat", which ParseCore has established; anything but
// "convert" would be treated as cat.
CliParseResult CheckConvertOrCat(const std::string& command_word, const std::string& file, OpenMode open,
                                 const OptionValues& options) {
  if (!options.StageWords.empty()) {
    std::string listed = Join(options.StageWords, " ");
    return Refuse(command_word + " には段を付けられません: " + listed, command_word + " takes no stages: " + listed);
  }
  CliInvocation result;
  result.Command = command_word == "convert" ? CliCommand::Convert : CliCommand::Cat;
  result.File = file;
  result.Open = open;
  result.OutPath = options.OutPath;
  result.Force = options.Force;
  result.NoLineNumber = options.NoLineNumber;
  return CliParseResult::Of(std::move(result));
}

// One quoted stage argument with "|" is pipe notation: its stage words take
// the place of the argument, and the output options of its format segments
// join the others.
Refusal TakePipeNotation(OptionValues& options) {
  // A reference, so assigning to it further down replaces the list inside options that ParseCore
  // passes to BuildStages.
  std::vector<std::string>& stage_words = options.StageWords;
  // A bar anywhere in a lone argument is enough, with or without blanks around it. With a second
  // word, as in "a|b" followed by -E, this branch is not taken and the bar remains part of the
  // search term.
  if (stage_words.size() == 1 && stage_words[0].find('|') != std::string::npos) {
    CliCommandLine::Mapped mapped = CliCommandLine::FromPipeNotation(stage_words[0]);
    if (!mapped.Ok()) return Refuse(mapped.Error.value_or(MessagePair{}));
    for (size_t i = 0; i < mapped.Options.size(); ++i) {
      const std::string& option = mapped.Options[i];
      if (option == "--csv") {
        options.Csv = true;
      } else if (option == "--json") {
        options.Json = true;
      } else if (option == "--csv-header" && i + 1 < mapped.Options.size()) {
        // The header is a pair of entries, so the index moves on to the value, which must not be
        // read as an option of its own. It replaces a header given outside the quoted pipeline.
        options.CsvHeader = mapped.Options[++i];
      }
    }
    // ParseCore has already compared the two, but before the format segments were read. This
    // catches --json written outside the quotes with --csv inside them.
    if (options.Csv && options.Json) return Refuse("--csv と --json は同時に使えません", "--csv and --json cannot be combined");
    stage_words = std::move(*mapped.Tokens);
  } else if (std::any_of(stage_words.begin(), stage_words.end(),
                         [](const std::string& w) { return w.find(" | ") != std::string::npos; })) {
    return Refuse("パイプ記法は全体を1つの引用文字列にしてください（例: 'ERROR | uniq -c code=(\\d+)'）",
                  "Quote the whole pipeline as one string (e.g. 'ERROR | uniq -c code=(\\d+)')");
  }
  return std::nullopt;
}

// The options that change or need stages (--range-max, --csv-header), and
// the masks and expressions of the stages checked.
Refusal ApplyStageOptions(const OptionValues& options, PipelineSpec& spec) {
  // Refers to the member of spec, so after the assignment to spec below it shows the rebuilt
  // stages, and has_stage keeps giving current answers.
  const std::vector<StagePtr>& stages = spec.Stages;
  auto has_stage = [&](auto predicate) { return std::any_of(stages.begin(), stages.end(), predicate); };
  if (options.RangeMax) {
    if (!has_stage([](const StagePtr& s) { return s->Is<RangeStage>(); })) {
      return Refuse("--range-max は -range と一緒に使います", "--range-max goes with -range");
    }
    // BuildStages gives every range stage the default maximum, so the value is put in afterwards
    // by rebuilding the list. All range stages get the same maximum, and the others are carried
    // over in their place.
    std::vector<StagePtr> replaced;
    for (const StagePtr& stage : stages) {
      replaced.push_back(stage->Is<RangeStage>() ? MakeStage<RangeStage>(*options.RangeMax) : stage);
    }
    spec = PipelineSpec(std::move(replaced));
  }
  if (options.CsvHeader && !has_stage([](const StagePtr& s) { return s->Is<FormatStage>(); })) {
    return Refuse("--csv-header は -format と一緒に使います", "--csv-header goes with -format");
  }
  // This and the next loop run before the choice between replacing and searching, so both paths
  // get stages whose masks and expressions have been checked.
  for (const StagePtr& stage : spec.Stages) {
    const MaskStage* mask = stage->As<MaskStage>();
    if (mask == nullptr) continue;
    if (std::optional<MessagePair> refusal = investigation::OutputMasker::Check(mask->Pattern)) {
      return Refuse(*refusal);
    }
  }
  for (const StagePtr& stage : spec.Stages) {
    const GrepStage* grep = stage->As<GrepStage>();
    // Terms without -E are skipped, because they are not read as expressions and characters such
    // as an open bracket are fine in them.
    if (grep == nullptr || !grep->Regex) continue;
    if (std::optional<MessagePair> refusal = core::RegexDialect::Check(grep->Pattern, grep->IgnoreCase)) {
      return Refuse(*refusal);
    }
  }
  return std::nullopt;
}

CliParseResult CheckReplace(const std::string& file, OpenMode open, const OptionValues& options, PipelineSpec spec) {
  // Modifiers change the search stage instead of adding one, so "ERROR -i -w" still counts as a
  // single stage, while "ERROR timeout" makes two and is refused.
  const GrepStage* grep = spec.Stages.size() == 1 ? spec.Stages[0]->As<GrepStage>() : nullptr;
  if (grep == nullptr || grep->Invert || grep->Context != 0) {
    return Refuse("-replace は検索語1つと使います（-i / -E / -w は可）。絞り込み・集計などの段とは組み合わせられません",
                  "-replace takes exactly one search term (-i / -E / -w allowed); it cannot be combined with other stages");
  }
  // Limit is tested for being present, so an explicit 0 is refused as well.
  if (open != OpenMode::None || options.Limit || options.Csv || options.Json || options.NoLineNumber) {
    return Refuse("-replace と一緒に使えるオプションは -out と --force だけです", "Only -out and --force can be used with -replace");
  }
  // An empty term is turned away here too; BuildStages does accept an empty word as a search.
  if (grep->Pattern.empty() || grep->Pattern.find_first_of("\r\n") != std::string::npos) {
    return Refuse("置換する語に改行は含められません（1行ずつ置換します）",
                  "The search term cannot contain a line break (replacement works line by line)");
  }
  CliInvocation result;
  result.Command = CliCommand::Replace;
  result.File = file;
  result.Spec = std::move(spec);
  result.OutPath = options.OutPath;
  result.Force = options.Force;
  result.Replacement = options.Replacement;
  return CliParseResult::Of(std::move(result));
}

// The stage counts, the pipeline's rules and each format's template.
Refusal CheckPipeline(const PipelineSpec& spec) {
  const int32_t count = static_cast<int32_t>(spec.Stages.size());
  // The counts are tested first, so the rule and template checks below work on at most kMaxStages
  // stages.
  if (count > CliCommandLine::kMaxStages) {
    return Refuse("段が多すぎます（" + std::to_string(count) + " 段）", "Too many stages (" + std::to_string(count) + ")");
  }
  const auto searches = static_cast<int32_t>(
      std::count_if(spec.Stages.begin(), spec.Stages.end(), [](const StagePtr& s) { return s->Is<GrepStage>(); }));
  // A separate, lower cap: nine search terms are refused although nine stages in all would be
  // allowed.
  if (searches > CliCommandLine::kMaxSearchStages) {
    return Refuse("検索の段が多すぎます（" + std::to_string(searches) + " 段）。最大 " +
                      std::to_string(CliCommandLine::kMaxSearchStages) + " 段です（GUI と同じ）",
                  "Too many search stages (" + std::to_string(searches) + "). The maximum is " +
                      std::to_string(CliCommandLine::kMaxSearchStages) + " (same as the GUI)");
  }
  qor::PipelineRuleResult rules = PipelineRules::Validate(spec);
  if (!rules.Ok()) return Refuse(*rules.Error);
  // Goes by index because FormatSource needs the position of the format stage to find the search
  // it belongs to. That search may be absent, in which case the template is checked against an
  // empty pattern.
  for (int32_t index = 0; index < count; ++index) {
    const FormatStage* format = spec.Stages[static_cast<size_t>(index)]->As<FormatStage>();
    if (format == nullptr) continue;
    const GrepStage* source = PipelineRules::FormatSource(spec, index);
    if (std::optional<MessagePair> refusal =
            investigation::RecordFormatter::Check(format->Template, source != nullptr ? source->Pattern : std::string())) {
      return Refuse(*refusal);
    }
  }
  return std::nullopt;
}

CliParseResult CheckSearch(const std::string& file, OpenMode open, std::optional<bool> file_names,
                           const OptionValues& options, PipelineSpec spec) {
  // No stages is acceptable only with a leading -open, which just shows the file in the viewer. A
  // trailing -open needs a run to come first, so it falls through to the refusal.
  if (spec.Stages.empty()) {
    if (open == OpenMode::GuiOnly) {
      CliInvocation gui;
      gui.File = file;
      gui.Open = OpenMode::GuiOnly;
      return CliParseResult::Of(std::move(gui));
    }
    return Refuse("検索語か段を指定してください（本文をそのまま出すなら zkt cat）",
                  "Specify a search term or a stage (use `zkt cat` to print the text)");
  }
  if (Refusal refusal = CheckPipeline(spec)) return std::move(*refusal);
  // Command is not assigned for a search, so it keeps the value CliInvocation starts with;
  // changing that default would change what a plain search does.
  CliInvocation result;
  result.File = file;
  result.Spec = std::move(spec);
  result.Open = open;
  result.OutPath = options.OutPath;
  result.Force = options.Force;
  result.NoLineNumber = options.NoLineNumber;
  result.Csv = options.Csv;
  result.Json = options.Json;
  result.Limit = options.Limit;
  result.FileNames = file_names;
  result.CsvHeader = options.CsvHeader;
  result.NoBom = options.NoBom;
  return CliParseResult::Of(std::move(result));
}

}  // namespace

bool CliCommandLine::IsOfficeName(std::string_view path) {
  std::string ext = ExtensionOf(path);
  // Only ASCII letters are lowered, which is enough for the listed extensions: "Report.XLSX"
  // matches, and "report.xlsx.txt" does not, because only the last extension counts.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view office : {".doc", ".docx", ".docm", ".xls", ".xlsx", ".xlsm", ".pdf"}) {
    if (ext == office) return true;
  }
  return false;
}

CliParseResult CliCommandLine::Parse(const std::vector<std::string>& args) {
  // The ignore options go first, then the three flags, and ParseCore sees what is left. Since they
  // are gone before positions matter, "app.log --info --raw" still reaches SingleWordCommand as
  // one word after the file. Their values are put back on the finished invocation at the end.
  core::IgnoreTakeResult taken = core::IgnoreOptions::Take(args);
  if (taken.Error) return Refuse(*taken.Error);

  bool rebuild = false;
  bool raw = false;
  bool no_extra = false;
  std::vector<std::string> rest;
  rest.reserve(taken.Rest.size());
  // Moves the words out of taken.Rest, which must not be read afterwards; taken.Options is
  // untouched and is used below.
  for (std::string& word : taken.Rest) {
    if (word == "--rebuild") {
      rebuild = true;
    } else if (word == "--raw") {
      raw = true;
    } else if (word == "--no-extra") {
      no_extra = true;
    } else {
      rest.push_back(std::move(word));
    }
  }

  CliParseResult core = ParseCore(std::move(rest));
  if (!core.Ok()) return core;
  CliInvocation invocation = std::move(*core.Invocation);
  // Placed after ParseCore so that it covers -out for every command that carries it, whichever
  // check built the invocation.
  if (invocation.OutPath && IsOfficeName(*invocation.OutPath)) {
    std::string ext = ExtensionOf(*invocation.OutPath);
    return Refuse("-out に Word・Excel・PDF（" + ext + "）は指定できません。取り出した文字で書くので .txt などにしてください",
                  "-out cannot be a Word, Excel or PDF file (" + ext +
                      "); the extracted text is written, so use .txt or the like");
  }
  invocation.Rebuild = rebuild;
  invocation.Ignore = taken.Options;
  invocation.Raw = raw;
  invocation.NoExtra = no_extra;
  return CliParseResult::Of(std::move(invocation));
}

// The order of the steps carries meaning: each one removes the words it understands, so the next
// can rely on what stands first or last. Moving a step changes which command lines are accepted.
CliParseResult CliCommandLine::ParseCore(std::vector<std::string> words) {
  // Must come before the file-name switch is taken; otherwise a lone "-h" would be removed and the
  // empty list refused instead of showing help.
  if (std::optional<CliInvocation> leading = LeadingCommand(words)) return CliParseResult::Of(std::move(*leading));

  const std::optional<bool> file_names = TakeFileNameSwitch(words);
  // An empty command line has already been answered with help, so this is reached when the only
  // words were -h and -H. The two calls that follow need at least one word.
  if (words.empty()) return Refuse("ファイルを指定してください", "Specify a file");
  if (Refusal refusal = RefuseShellExpandedList(words)) return std::move(*refusal);

  const std::string command_word = TakeCommandWord(words);
  OpenMode open = OpenMode::None;
  // Runs after the command word is removed, so "first" means first after it: "cat -open app.log"
  // is read as a leading -open.
  if (Refusal refusal = TakeOpen(words, open)) return std::move(*refusal);
  const bool convert_or_cat = command_word == "convert" || command_word == "cat";
  // A lone -open starts the viewer without a file. With convert or cat this is skipped, and the
  // missing file is refused below.
  if (open == OpenMode::GuiOnly && !convert_or_cat && words.empty()) {
    CliInvocation gui;
    gui.Open = OpenMode::GuiOnly;
    return CliParseResult::Of(std::move(gui));
  }

  // Checked again because the command word and -open may have been the only words. A word starting
  // with a dash is never taken as the file, so options have to follow the file name.
  if (words.empty() || StartsWith(words[0], "-")) return Refuse("ファイルを指定してください", "Specify a file");
  // Copied, because the erase on the next line destroys the element.
  const std::string file = words[0];
  words.erase(words.begin());
  // Despite its type this may hold a successful result; either way parsing ends here.
  if (Refusal single = SingleWordCommand(file, words, convert_or_cat, open)) return std::move(*single);

  OptionValues options;
  if (Refusal refusal = ReadOptionWords(words, options)) return std::move(*refusal);
  if (options.Csv && options.Json) return Refuse("--csv と --json は同時に使えません", "--csv and --json cannot be combined");
  if (options.Replacement && (convert_or_cat || options.Extract)) {
    return Refuse("-replace は検索語と一緒に使います（convert / cat / -extract とは使えません）",
                  "-replace goes with a search term (not with convert / cat / -extract)");
  }
  if (options.Extract) return CheckExtract(file, open, options);
  if (convert_or_cat) return CheckConvertOrCat(command_word, file, open, options);

  // Extract, convert and cat have returned by now, so only searches and replacements have their
  // stage words translated and built.
  if (Refusal refusal = TakePipeNotation(options)) return std::move(*refusal);
  Built built = BuildStages(options.StageWords);
  if (!built.Ok()) return Refuse(built.Error.value_or(MessagePair{}));
  PipelineSpec spec = std::move(*built.Spec);
  // Runs before the branch because it may rebuild spec, which is then moved into one of the two
  // checks.
  if (Refusal refusal = ApplyStageOptions(options, spec)) return std::move(*refusal);
  if (options.Replacement) return CheckReplace(file, open, options, std::move(spec));
  return CheckSearch(file, open, file_names, options, std::move(spec));
}

// A single pass in which a search term or a stage option appends a stage, and the search modifiers
// rewrite the last one. "ERROR -i -C 2 -head 5" gives a search with IgnoreCase set and Context 2,
// then a head stage of 5. Branches that take values move i forward themselves. The first bad word
// ends the pass, and stages built so far are dropped.
CliCommandLine::Built CliCommandLine::BuildStages(const std::vector<std::string>& words) {
  std::vector<StagePtr> stages;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_next = i + 1 < words.size();
    // Words shorter than two characters are search terms whatever they hold, so a lone "-"
    // searches for a dash.
    if (word.size() < 2 || word[0] != '-') {
      stages.push_back(MakeStage<GrepStage>(word));
    } else if (word == "-grep") {
      if (!has_next) return RefuseStages("-grep の後に検索語を書いてください", "Put a search term after -grep");
      // The next word is taken whatever it looks like, which is the way to search for text that
      // starts with a dash.
      stages.push_back(MakeStage<GrepStage>(words[++i]));
    } else if (word == "-i" || word == "-E" || word == "-w" || word == "-v" || word == "-C") {
      // Modifiers belong to the stage just before them: "ERROR -i -w" works, while "ERROR -head 5
      // -i" is refused because the last stage is then the head stage.
      const GrepStage* last = LastStageAs<GrepStage>(stages);
      if (last == nullptr) {
        return RefuseStages(word + " は検索語の直後に書いてください", word + " must follow a search term");
      }
      // Stages are reached through const pointers, so a copy is changed and put in the old one's
      // place. Flags set by earlier modifiers are kept by the copy.
      GrepStage changed = *last;
      if (word == "-i") changed.IgnoreCase = true;
      if (word == "-E") changed.Regex = true;
      if (word == "-w") changed.Word = true;
      if (word == "-v") changed.Invert = true;
      if (word == "-C") {
        // Reads a sign so that "-C -2" is refused as negative. Zero is allowed and means the same
        // Context value that CheckReplace accepts.
        std::optional<int32_t> context = has_next ? ReadSigned(words[++i]) : std::nullopt;
        if (!context || *context < 0) {
          return RefuseStages("-C の後には 0 以上の数を書いてください", "-C needs a non-negative number");
        }
        changed.Context = *context;
      }
      stages.back() = MakeStage<GrepStage>(std::move(changed));
    } else if (word == "-head" || word == "-tail") {
      std::optional<int32_t> count;
      if (has_next) {
        // Leading dashes are stripped before reading, so "-head -5" and "-head 5" both give 5.
        std::string_view value = words[++i];
        while (!value.empty() && value.front() == '-') value.remove_prefix(1);
        count = ReadSigned(value);
      }
      if (!count || *count < 1) {
        return RefuseStages(word + " の後には 1 以上の数を書いてください", word + " needs a positive number");
      }
      if (word == "-head") {
        stages.push_back(MakeStage<HeadStage>(*count));
      } else {
        stages.push_back(MakeStage<TailStage>(*count));
      }
    } else if (word == "-uniq") {
      // An optional -c before the key is skipped. The bounds test below looks at i again, because
      // has_next was worked out before the skip and would let "-uniq -c" without a key through.
      if (has_next && words[i + 1] == "-c") ++i;
      if (i + 1 >= words.size()) {
        return RefuseStages("-uniq の後に集計キー（正規表現）を書いてください", "Put a key pattern (regex) after -uniq");
      }
      const std::string& key = words[++i];
      // Compiled only to report a bad expression now; the stage is given the key as text.
      if (!investigation::Tally::TryCompile(key).Ok) {
        return RefuseStages("-uniq のキーが正規表現として正しくありません: " + key, "The -uniq key is not a valid regex: " + key);
      }
      stages.push_back(MakeStage<UniqStage>(key));
    } else if (word == "-sort") {
      if (!has_next) {
        return RefuseStages("-sort の後に並べ替えのキーを書いてください（-uniq の後は count か value）",
                            "Put a sort key after -sort (count or value after -uniq)");
      }
      const std::string& key = words[++i];
      // The two names are accepted without being compiled; every other key has to be a valid
      // expression.
      if (key != "count" && key != "value" && !investigation::Tally::TryCompile(key).Ok) {
        return RefuseStages("-sort のキーが正規表現として正しくありません: " + key, "The -sort key is not a valid regex: " + key);
      }
      stages.push_back(MakeStage<SortStage>(key));
    } else if (word == "-seq") {
      if (!has_next) {
        return RefuseStages("-seq の後に語をカンマ区切りで書いてください（例: -seq login,timeout）",
                            "Put comma-separated words after -seq (e.g. -seq login,timeout)");
      }
      std::vector<std::string> seq_words;
      std::string_view rest = words[++i];
      // Cuts at each comma, trims the piece and drops it if nothing is left: "login, timeout,"
      // gives "login" and "timeout". On the last piece comma is npos, so substr takes the whole
      // rest and the loop ends after storing it.
      for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && IsNumberBlank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && IsNumberBlank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) seq_words.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      stages.push_back(MakeStage<SeqStage>(std::move(seq_words)));
    } else if (word == "-range") {
      // Takes no value here. A maximum from --range-max is put in later by ApplyStageOptions.
      stages.push_back(MakeStage<RangeStage>(RangeStage::kDefaultMaxLines));
    } else if (word == "-mask") {
      // Both values must be there: with -mask at index i, the replacement is at i + 2, which has
      // to be inside the list.
      if (i + 2 >= words.size()) {
        return RefuseStages("-mask の後に、伏せる式と置換後を書いてください（例: -mask '\\d+' '#'）",
                            "Put a pattern and a replacement after -mask (e.g. -mask '\\d+' '#')");
      }
      stages.push_back(MakeStage<MaskStage>(words[i + 1], words[i + 2]));
      i += 2;
    } else if (word == "-format" || word == "-format-all") {
      if (!has_next) {
        return RefuseStages(word + " の後に形を書いてください（例: " + word + " '$1,$2'）",
                            "Put a template after " + word + " (e.g. " + word + " '$1,$2')");
      }
      // word is a reference bound to the option itself, so moving i on to the template does not
      // affect the comparison.
      stages.push_back(MakeStage<FormatStage>(words[++i], word == "-format-all"));
    } else {
      return RefuseStages("知らないオプションです: " + word + "（検索語が - で始まるなら -grep " + word + "）",
                          "Unknown option: " + word + " (use -grep " + word + " if the search term starts with -)");
    }
  }
  // No words gives an empty pipeline and not a refusal; CheckSearch and CheckReplace decide what
  // that means. The stage limits are not applied here either, but in CheckPipeline.
  return {PipelineSpec(std::move(stages)), std::nullopt};
}

}  // namespace tarnik::qor::cli
