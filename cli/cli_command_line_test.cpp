/*
 * Pins down how the words of a zkt command line become a CliInvocation, by parsing literal
 * argument lists and comparing fields, pipeline specs or exact refusal texts. Words and MustParse
 * carry the accepted cases, while cases about refusals call CliCommandLine::Parse directly and
 * look at ErrorText. The pipe notation is tested from both ends: a pipe and its flag spelling must
 * parse to equal results, and FromPipeNotation and the CommandQueryParser are then checked on
 * their own. One test writes files and moves the process's working directory while it runs.
 */
#include "cli/cli_command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

using qor::FormatStage;
using qor::GrepStage;
using qor::HeadStage;
using qor::MakeStage;
using qor::MaskStage;
using qor::PipelineSpec;
using qor::RangeStage;
using qor::SeqStage;
using qor::SortStage;
using qor::TailStage;
using qor::UniqStage;

// Splits at whitespace and knows nothing of quotes, so 'a*.log' keeps its quote marks as part of
// the word. Arguments that are empty or hold a space must be given as a list instead.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a refusal the
// caller goes on with a default invocation, a Search without file or stages, so the test reports
// its remaining mismatches too.
CliInvocation MustParse(const std::vector<std::string>& args) {
  CliParseResult result = CliCommandLine::Parse(args);
  EXPECT_TRUE(result.Ok()) << result.ToString();
  return result.Invocation.value_or(CliInvocation{});
}

// The flags are positional in the order i, e, w, v, c: Grep("ERROR", true, false, true, true, 3)
// stands for -i -w -v -C 3 without -E.
GrepStage Grep(std::string pattern, bool i = false, bool e = false, bool w = false, bool v = false, int32_t c = 0) {
  return GrepStage(std::move(pattern), {.IgnoreCase = i, .Regex = e, .Word = w, .Invert = v, .Context = c});
}

// Runs the parser from inside a folder so that file-existence checks see
// the test's files by their bare names.
class InFolder {
 public:
  // The old folder is read before chdir, as it could not be found afterwards. The working
  // directory belongs to the whole process, so it must be put back before another test relies on
  // it.
  explicit InFolder(const std::string& folder) {
    char buffer[4096];
    old_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
    EXPECT_EQ(::chdir(folder.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST(CliCommandLine, HelpVersionAndTune) {
  struct Case {
    std::vector<std::string> args;
    CliCommand command;
    // Nothing means the general usage text rather than a topic.
    std::optional<std::string> topic;
  };
  // An unknown topic (foo) or a second word after a known one falls back to the general usage
  // instead of being refused. Words after -V are ignored. For --tune, big.log stays out of File,
  // because the tune command reads the run's words again itself.
  const Case cases[] = {
      {{}, CliCommand::Help, std::nullopt},
      {{"-h"}, CliCommand::Help, std::nullopt},
      {{"--help"}, CliCommand::Help, std::nullopt},
      {{"help"}, CliCommand::Help, std::nullopt},
      {{"--help", "regex"}, CliCommand::Help, "regex"},
      {{"help", "files"}, CliCommand::Help, "files"},
      {{"-h", "files"}, CliCommand::Help, "files"},
      {{"--help", "foo"}, CliCommand::Help, std::nullopt},
      {{"--help", "files", "x"}, CliCommand::Help, std::nullopt},
      {{"--version"}, CliCommand::Version, std::nullopt},
      {{"-V", "whatever"}, CliCommand::Version, std::nullopt},
      {{"--tune", "big.log", "--apply"}, CliCommand::Tune, std::nullopt},
  };
  for (const Case& c : cases) {
    CliInvocation inv = MustParse(c.args);
    EXPECT_EQ(inv.Command, c.command) << inv.ToString();
    EXPECT_EQ(inv.HelpTopic, c.topic) << inv.ToString();
    EXPECT_EQ(inv.File, std::nullopt);
  }
}

TEST(CliCommandLine, SearchesWithStageWords) {
  // Covers two lenient number spellings at once: -head -20 means 20, and the underscore in 1_000
  // is a digit separator.
  CliInvocation inv = MustParse(Words("app.log ERROR -i -w -v -C 3 -head -20 -out r.txt --force -limit 1_000"));
  EXPECT_EQ(inv.Command, CliCommand::Search);
  EXPECT_EQ(inv.File, "app.log");
  // The four search switches end up inside the grep stage, whereas -out, --force and -limit become
  // fields of the invocation and leave no stage behind.
  EXPECT_EQ(inv.Spec, PipelineSpec({MakeStage<GrepStage>(Grep("ERROR", true, false, true, true, 3)),
                                    MakeStage<HeadStage>(20)}));
  EXPECT_EQ(inv.OutPath, "r.txt");
  EXPECT_TRUE(inv.Force);
  EXPECT_EQ(inv.Limit, 1000);
}

TEST(CliCommandLine, FileNameSwitchesStandAnywhereAndTheLastWins) {
  // A leading -H is not mistaken for the file name, so app.log is still the file and ERROR the
  // term.
  EXPECT_EQ(MustParse(Words("-H app.log ERROR")).FileNames, true);
  // Here -h overrides the earlier -H and means no file names; as the first word of a command line
  // the same -h asks for help.
  EXPECT_EQ(MustParse(Words("app.log -H ERROR -h")).FileNames, false);
  // Absent differs from false: it leaves the choice to whether inputs are merged.
  EXPECT_EQ(MustParse(Words("app.log ERROR")).FileNames, std::nullopt);
}

TEST(CliCommandLine, LimitReadings) {
  struct Case {
    const char* value;
    std::optional<int32_t> limit;  // nothing: refused
  };
  // 2147483647 is the largest int32_t, and one more is refused rather than wrapped. Both 0 and
  // none give a present 0, which is an explicit "no limit" and not the same as leaving -limit out.
  // Signs, fractions, inner spaces and an empty value are refused.
  const Case cases[] = {{"1,000,000", 1000000}, {"1_000", 1000},  {"NONE", 0},        {"none", 0},
                        {"0", 0},               {"2147483647", 2147483647},           {"2147483648", std::nullopt},
                        {"-5", std::nullopt},   {"1.5", std::nullopt}, {"1 0", std::nullopt}, {"", std::nullopt},
                        {"+5", std::nullopt}};
  for (const Case& c : cases) {
    // The list form is needed here, since Words would split "1 0" in two and lose the empty value.
    CliParseResult r = CliCommandLine::Parse({"app.log", "ERROR", "-limit", c.value});
    if (c.limit) {
      // Must stop the test on a refusal, because the next check dereferences Invocation.
      ASSERT_TRUE(r.Ok()) << c.value << " " << r.ToString();
      EXPECT_EQ(r.Invocation->Limit, c.limit) << c.value;
    } else {
      EXPECT_EQ(r.ErrorText(false), "Cannot read the -limit value: " + std::string(c.value) + " (a whole number ≥ 0, or none)");
    }
  }
}

// Each command keeps the options that concern it; others in these lines are accepted but leave
// their fields at the defaults.
TEST(CliCommandLine, CommandsAndWhatTheyKeep) {
  CliInvocation convert = MustParse(Words("convert app.log -out x.tnkz --force --no-line-number --rebuild"));
  EXPECT_EQ(convert.Command, CliCommand::Convert);
  EXPECT_EQ(convert.OutPath, "x.tnkz");
  EXPECT_TRUE(convert.Force && convert.NoLineNumber && convert.Rebuild);

  // For cat, --csv and -limit parse without a refusal and are then dropped.
  CliInvocation cat = MustParse(Words("cat app.log --csv -limit 5"));
  EXPECT_EQ(cat.Command, CliCommand::Cat);
  EXPECT_FALSE(cat.Csv);
  EXPECT_EQ(cat.Limit, std::nullopt);

  CliInvocation extract = MustParse(Words("a.tnkz -extract zst -out x.zst"));
  EXPECT_EQ(extract.Command, CliCommand::Extract);
  EXPECT_EQ(extract.ExtractFormat, "zst");
  EXPECT_EQ(extract.OutPath, "x.zst");

  // The search switches and -out go with a replacement, while --no-bom and -H are accepted without
  // effect on the result.
  CliInvocation replace = MustParse(Words("app.log ERROR -i -E -w -replace X -out o.txt --no-bom -H"));
  EXPECT_EQ(replace.Command, CliCommand::Replace);
  EXPECT_EQ(replace.Replacement, "X");
  EXPECT_FALSE(replace.NoBom);
  EXPECT_EQ(replace.FileNames, std::nullopt);
  // An empty replacement is a present value; were it read as absent, the command would no longer
  // be a Replace with a text to insert.
  EXPECT_EQ(MustParse({"app.log", "ERROR", "-replace", ""}).Replacement, "");

  struct Single {
    const char* word;
    CliCommand command;
  };
  // Two of these are second spellings: -info for --info and --skeleton for --build-extra.
  for (Single s : {Single{"--files", CliCommand::Files}, Single{"--info", CliCommand::Info},
                   Single{"-info", CliCommand::Info}, Single{"--build-extra", CliCommand::BuildExtra},
                   Single{"--skeleton", CliCommand::BuildExtra}, Single{"--extra-status", CliCommand::ExtraStatus}}) {
    // The leading word "search" is consumed as a command word, so app.log and not "search" becomes
    // the file.
    CliInvocation inv = MustParse({"search", "app.log", s.word, "--no-extra"});
    EXPECT_EQ(inv.Command, s.command) << s.word;
    EXPECT_EQ(inv.File, "app.log");
    EXPECT_TRUE(inv.NoExtra);
  }
}

TEST(CliCommandLine, OpenFirstOrLast) {
  CliInvocation alone = MustParse({"-open"});
  EXPECT_EQ(alone.Open, OpenMode::GuiOnly);
  EXPECT_EQ(alone.File, std::nullopt);
  // An -open right after the word "search" still counts as written first.
  CliInvocation first = MustParse(Words("search -open app.log ERROR"));
  EXPECT_EQ(first.Open, OpenMode::GuiOnly);
  EXPECT_EQ(first.File, "app.log");
  // When the viewer takes the whole run, -limit and --csv are accepted and dropped, and a file
  // without a term leaves the pipeline empty.
  CliInvocation file_only = MustParse(Words("-open app.log -limit 5 --csv"));
  EXPECT_EQ(file_only.Open, OpenMode::GuiOnly);
  EXPECT_TRUE(file_only.Spec.Stages.empty());
  EXPECT_EQ(file_only.Limit, std::nullopt);
  EXPECT_FALSE(file_only.Csv);
  EXPECT_EQ(MustParse(Words("app.log ERROR -open")).Open, OpenMode::AfterCli);
}

TEST(CliCommandLine, IgnoreOptionsAndGlobalFlagsComeOffFirst) {
  // The ignore options are scattered around the file and the term to show that they are taken out
  // before those two are read by position. Repeated --ignore-file values add up in the order
  // written.
  CliInvocation inv = MustParse(Words("--no-ignore 'a*.log' ERROR --ignore-file x --raw --ignore-file y"));
  ASSERT_TRUE(inv.Ignore);
  EXPECT_FALSE(inv.Ignore->Enabled);
  EXPECT_EQ(inv.Ignore->ExtraFiles, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(inv.Raw);
  // Without any ignore option the field stays absent, which is distinct from options that are
  // present and enabled.
  EXPECT_EQ(MustParse(Words("a.log ERROR")).Ignore, std::nullopt);
}

TEST(CliCommandLine, RangeMaxAndFormatOptions) {
  // --range-max is no stage of its own: its 500 ends up in the RangeStage although it is written
  // after -range.
  CliInvocation inv = MustParse(Words("a.log -seq a,b -range --range-max 500"));
  EXPECT_EQ(inv.Spec, PipelineSpec({MakeStage<SeqStage>(std::vector<std::string>{"a", "b"}), MakeStage<RangeStage>(500)}));
  CliInvocation fmt = MustParse({"a.log", "(\\w+)=(\\d+)", "-E", "-format", "$1,$2", "--csv", "--csv-header", "k,v"});
  EXPECT_TRUE(fmt.Csv);
  // The header stays one text here; it is not split at the comma as the -seq words are.
  EXPECT_EQ(fmt.CsvHeader, "k,v");
}

TEST(CliCommandLine, SeqWordsAreTrimmedAndEmptyOnesDropped) {
  // Splitting at the commas gives " login ", " ", "timeout" and "". Trimming turns the second into
  // an empty word, and the two empty ones go, leaving login and timeout.
  CliInvocation inv = MustParse({"a.log", "-seq", " login , ,timeout,", "-head", "3"});
  EXPECT_EQ(inv.Spec.Stages[0]->As<SeqStage>()->Words, (std::vector<std::string>{"login", "timeout"}));
}

TEST(CliCommandLine, ShellExpandedFileLists) {
  ScratchDir dir;
  dir.Write("a.log", "x\n");
  dir.Write("b.log", "x\n");
  dir.Mkdir("folder");
  // Declared after dir so that it is destroyed first: the process leaves the folder before the
  // ScratchDir goes away.
  InFolder in(dir.Path());
  // Both leading words name existing files and a third word follows, which is what an unquoted
  // wildcard looks like after the shell has expanded it.
  EXPECT_EQ(CliCommandLine::Parse(Words("a.log b.log ERROR")).ErrorText(false),
            "Several files were passed directly (your shell may have expanded them). Quote them: zkt 'a.log b.log' ERROR");
  EXPECT_EQ(CliCommandLine::Parse(Words("a.log b.log ERROR")).ErrorText(true),
            "複数のファイルが直接渡されました（シェルが展開した可能性があります）。引用符で囲んでください: zkt 'a.log b.log' ERROR");
  // Two words only: b.log is the search term.
  CliInvocation two = MustParse(Words("a.log b.log"));
  EXPECT_EQ(two.Spec, PipelineSpec({MakeStage<GrepStage>(Grep("b.log"))}));
  // A folder is no expanded file.
  EXPECT_TRUE(CliCommandLine::Parse(Words("a.log folder ERROR")).Ok());
}

TEST(CliCommandLine, OfficeOutputsAreRefusedForEveryCommand) {
  // The extension is matched whatever its case, but the message repeats it as typed. The third
  // line also shows -extract without a format, followed directly by another option.
  for (const char* line : {"a.log ERROR -out r.XLSX", "cat a.log -out r.XLSX", "a.tnkz -extract -out r.XLSX",
                           "convert a.log -out r.XLSX"}) {
    CliParseResult r = CliCommandLine::Parse(Words(line));
    EXPECT_EQ(r.ErrorText(false), "-out cannot be a Word, Excel or PDF file (.XLSX); the extracted text is written, so use .txt or the like")
        << line;
  }
  EXPECT_TRUE(CliCommandLine::IsOfficeName("x/y.Pdf"));
  // Only the last part of the path counts, so a folder called x.pdf does not make y a PDF; the
  // next check shows that a bare "docx" without a dot has no extension.
  EXPECT_FALSE(CliCommandLine::IsOfficeName("x.pdf/y"));
  EXPECT_FALSE(CliCommandLine::IsOfficeName("docx"));
}

// The pipe notation must build the same invocation as the stage words it
// stands for.
TEST(CliCommandLine, PipeNotationEqualsTheOptionForm) {
  struct Case {
    std::string pipe;
    std::vector<std::string> words;
  };
  // Less obvious rows: quoting makes '-x' a term instead of an option, // is an empty regular
  // expression, /ab without its closing slash is a plain word, and the bar in a|b does not split
  // because no spaces set it apart.
  const Case cases[] = {
      {"ERROR | uniq -c code=(\\d+)", {"ERROR", "-uniq", "code=(\\d+)"}},
      {"grep /time(out)?/ -i | head 10", {"time(out)?", "-E", "-i", "-head", "10"}},
      {"\"a b\" -v | head 5", {"-grep", "a b", "-v", "-head", "5"}},
      {"ERROR | head -20", {"ERROR", "-head", "20"}},
      {"ERROR | seq login timeout", {"ERROR", "-seq", "login,timeout"}},
      {"ERROR -C3 | head 1", {"ERROR", "-C", "3", "-head", "1"}},
      {"ERROR | tail 2 | mask '\\d+' '#'", {"ERROR", "-tail", "2", "-mask", "\\d+", "#"}},
      {"'-x' | head 1", {"-grep", "-x", "-head", "1"}},
      {"rg ERROR | grep WARN -w", {"ERROR", "WARN", "-w"}},
      {"// | head 1", {"-grep", "", "-E", "-head", "1"}},
      {"/ab | head 1", {"/ab", "-head", "1"}},
      {"a|b", {"-grep", "a|b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pipe_args = {"app.log", c.pipe};
    std::vector<std::string> word_args = {"app.log"};
    word_args.insert(word_args.end(), c.words.begin(), c.words.end());
    CliParseResult pipe = CliCommandLine::Parse(pipe_args);
    CliParseResult words = CliCommandLine::Parse(word_args);
    // Needed besides the comparison below, which would also hold if both spellings were refused
    // with the same text.
    ASSERT_TRUE(pipe.Ok()) << c.pipe << " " << pipe.ToString();
    EXPECT_EQ(pipe, words) << c.pipe;
  }
  // --csv and --csv-header are written inside the format stage but must act as options of the run,
  // just as in the flag spelling.
  CliParseResult fmt = CliCommandLine::Parse({"app.log", "(\\w+)=(\\d+) -E | format '$1,$2' --csv --csv-header k,v"});
  CliParseResult fmt_words = CliCommandLine::Parse(
      {"app.log", "(\\w+)=(\\d+)", "-E", "-format", "$1,$2", "--csv", "--csv-header", "k,v"});
  ASSERT_TRUE(fmt.Ok()) << fmt.ToString();
  EXPECT_EQ(fmt, fmt_words);
}

TEST(CliCommandLine, PipeTranslation) {
  // Looks at the translation before it is parsed: stage words and run options come back in
  // separate lists.
  auto mapped = CliCommandLine::FromPipeNotation("(\\w+)=(\\d+) -E | format '$1,$2' --csv --csv-header k,v");
  ASSERT_TRUE(mapped.Ok());
  EXPECT_EQ(*mapped.Tokens, (std::vector<std::string>{"-grep", "(\\w+)=(\\d+)", "-E", "-format", "$1,$2"}));
  EXPECT_EQ(mapped.Options, (std::vector<std::string>{"--csv", "--csv-header", "k,v"}));
  // With no value after it, --csv-header is not read as an option and becomes the template of the
  // format stage.
  auto dangling = CliCommandLine::FromPipeNotation("x | format --csv-header");
  ASSERT_TRUE(dangling.Ok());
  EXPECT_EQ(dangling.Tokens->back(), "--csv-header");
  // A -C without a number is passed on with an empty value, which keeps "head" from being taken as
  // the number and leaves the judgement to the flag notation.
  auto empty_c = CliCommandLine::FromPipeNotation("ERROR -C | head 1");
  ASSERT_TRUE(empty_c.Ok());
  EXPECT_EQ(*empty_c.Tokens, (std::vector<std::string>{"-grep", "ERROR", "-C", "", "-head", "1"}));
}

TEST(CommandQueryParser, Tokens) {
  using T = CommandQueryParser::Token;
  // The token fields are text, quoted and slash. Quotes in the middle of a word join its parts
  // into one token, and the whole token then counts as quoted.
  EXPECT_EQ(CommandQueryParser::Tokenize("ab\"c d\"e"), (std::vector<T>{{"abc de", true, false}}));
  EXPECT_EQ(CommandQueryParser::Tokenize("'' x"), (std::vector<T>{{"", true, false}, {"x", false, false}}));
  EXPECT_EQ(CommandQueryParser::Tokenize("  \t "), (std::vector<T>{}));
  // Inside double quotes a backslash disappears before a quote or a dollar sign but stays before
  // n, so \n remains two characters. Outside quotes \d+ is untouched.
  EXPECT_EQ(CommandQueryParser::Tokenize("\\d+ \"a\\\"b\\$c\\nd\""),
            (std::vector<T>{{"\\d+", false, false}, {"a\"b$c\\nd", true, false}}));
  // In single quotes a backslash is an ordinary character and does not keep the quote after it
  // from closing.
  EXPECT_EQ(CommandQueryParser::Tokenize("'a\\'"), (std::vector<T>{{"a\\", true, false}}));
  // The slash form ends at a slash that also ends the word, so /a/b/ holds a/b. A space breaks it,
  // and /a b/ becomes two plain words.
  EXPECT_EQ(CommandQueryParser::Tokenize("/a/b/ /a b/"),
            (std::vector<T>{{"a/b", false, true}, {"/a", false, false}, {"b/", false, false}}));
  EXPECT_EQ(CommandQueryParser::Tokenize("x/y/"), (std::vector<T>{{"x/y/", false, false}}));
  EXPECT_THROW(CommandQueryParser::Tokenize("a \"b"), QueryFormatError);
  EXPECT_THROW(CommandQueryParser::Tokenize("a 'b"), QueryFormatError);
  // The blank between two bars and the one after the last bar both count as segments, giving a,
  // empty, b, empty. FromPipeNotation depends on this to name the empty stage.
  EXPECT_EQ(CommandQueryParser::SplitPipeline("a | | b |").size(), 4u);
  EXPECT_EQ(CommandQueryParser::SplitPipeline("'a | b' /|/").size(), 1u);
}

}  // namespace
}  // namespace tarnik::qor::cli
