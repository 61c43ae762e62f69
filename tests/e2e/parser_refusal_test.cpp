// Command lines zkt refuses: one "zkt: " line in the run's language, the
// pointer to the help on the next line, nothing on standard output, exit 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

// Runs zkt with command lines it must refuse and compares what comes back. Refusals supplies the
// argument lists with their wording in two languages, and ExpectRefusals walks that table once per
// language, wraps each wording in the fixed two-line frame and compares output, error text and
// exit code in one go. Two further tests stand outside the table: one needs real files in the work
// folder, the other checks only the frame, so the wording there may change freely. Each test makes
// its own ZktRunner, so no files or language setting pass between tests through it.
struct Refusal {
  // What follows the program name, one element per argument. Spaces and bars stay inside their
  // element: "ERROR | head 5" is one argument in pipe notation, while "ERROR", "-head", "5" spells
  // stages as separate arguments. Both notations have rows below, since they word similar mistakes
  // differently.
  std::vector<std::string> args;
  // The bare message, without the "zkt: " prefix, the line end or the help pointer, which
  // ExpectRefusals adds. Putting any of them here would double them in the expected text.
  std::string en;
  // The same refusal in Japanese. It is compared byte for byte, so full-width brackets and
  // punctuation count as much as the words.
  std::string ja;
};

// The table is a function-local static: it is built on the first call and handed out by reference,
// so both language tests read the same rows and the reference stays valid for the rest of the run.
const std::vector<Refusal>& Refusals() {
  // Rows pin exact text, including the pieces of input that messages repeat, so a change of
  // wording in zkt needs the same change here, in both languages. The numbers in messages follow
  // from the arguments: a to h are 8 search terms and five "-head 1" pairs add 5 stages, giving
  // "Too many stages (13)" without passing the limit of 8 search stages; a to i are 9 search terms
  // and hit that limit instead. In the pipe rows stages count from 1, so the head in "ERROR |
  // head" is stage 2.
  static const std::vector<Refusal> cases = {
      {{"-H"}, "Specify a file", "ファイルを指定してください"},
      {{"-x", "ERROR"}, "Specify a file", "ファイルを指定してください"},
      {{"search"}, "Specify a file", "ファイルを指定してください"},
      {{"a.log"}, "Specify a search term or a stage (use `zkt cat` to print the text)",
       "検索語か段を指定してください（本文をそのまま出すなら zkt cat）"},
      {{"a.log", "ERROR", "--ignore-file"}, "--ignore-file needs a file", "--ignore-file には除外のファイルを付けてください"},
      {{"-open", "a.log", "ERROR", "-open"}, "Write -open either at the start or at the end, not both",
       "-open は先頭か末尾のどちらか一方に書いてください"},
      {{"a.log", "-open", "ERROR"}, "Put -open at the start (run in the GUI) or at the end (run, then also open in the GUI)",
       "-open は先頭（GUI で実行）か末尾（実行後に GUI でも開く）に書いてください"},
      {{"cat", "a.log", "--info"}, "--info cannot be combined with other options", "--info はほかの指定と一緒に使えません"},
      {{"-open", "a.log", "-info"}, "--info cannot be combined with other options", "--info はほかの指定と一緒に使えません"},
      {{"convert", "a.log", "--files"}, "--files cannot be combined with other options",
       "--files はほかの指定と一緒に使えません"},
      {{"convert", "a.log", "--skeleton"}, "--skeleton cannot be combined with other options",
       "--skeleton はほかの指定と一緒に使えません"},
      {{"cat", "a.log", "--extra-status"}, "--extra-status cannot be combined with other options",
       "--extra-status はほかの指定と一緒に使えません"},
      {{"a.log", "--info", "ERROR"}, "Unknown option: --info (use -grep --info if the search term starts with -)",
       "知らないオプションです: --info（検索語が - で始まるなら -grep --info）"},
      {{"a.log", "ERROR", "-out"}, "Put an output file name after -out", "-out の後に出力ファイル名を書いてください"},
      {{"a.log", "ERROR", "-limit"}, "Put a number after -limit (0 or none = unlimited)",
       "-limit の後に件数を書いてください（0 か none で無制限）"},
      {{"a.log", "ERROR", "-limit", "-5"}, "Cannot read the -limit value: -5 (a whole number ≥ 0, or none)",
       "-limit の件数が読めません: -5（0 以上の整数か none）"},
      {{"a.log", "ERROR", "-limit", "1.5"}, "Cannot read the -limit value: 1.5 (a whole number ≥ 0, or none)",
       "-limit の件数が読めません: 1.5（0 以上の整数か none）"},
      {{"a.log", "ERROR", "-limit", "1 0"}, "Cannot read the -limit value: 1 0 (a whole number ≥ 0, or none)",
       "-limit の件数が読めません: 1 0（0 以上の整数か none）"},
      {{"a.log", "ERROR", "--csv", "--json"}, "--csv and --json cannot be combined", "--csv と --json は同時に使えません"},
      {{"cat", "a.log", "-replace", "x"}, "-replace goes with a search term (not with convert / cat / -extract)",
       "-replace は検索語と一緒に使います（convert / cat / -extract とは使えません）"},
      {{"a.log", "ERROR", "-replace"}, "Put the replacement text after -replace ('' to delete)",
       "-replace の後に置換後の文字列を書いてください（消すなら ''）"},
      {{"a.tnkz", "-extract", "ERROR"}, "-extract takes no stages (ERROR); it only restores the original",
       "-extract には段を付けられません（ERROR）。元の形に戻すだけの操作です"},
      {{"a.tnkz", "-extract", "-open"}, "-extract cannot be combined with -open", "-extract と -open は同時に使えません"},
      {{"convert", "a.log", "ERROR", "-head", "3"}, "convert takes no stages: ERROR -head 3",
       "convert には段を付けられません: ERROR -head 3"},
      {{"cat", "a.log", "x"}, "cat takes no stages: x", "cat には段を付けられません: x"},
      {{"a.log", "ERROR", "--range-max", "500"}, "--range-max goes with -range", "--range-max は -range と一緒に使います"},
      {{"a.log", "-seq", "a,b", "-range", "--range-max", "0"}, "--range-max needs a positive number of lines",
       "--range-max の後には 1 以上の行数を書いてください"},
      {{"a.log", "ERROR", "--csv-header", "a,b"}, "--csv-header goes with -format", "--csv-header は -format と一緒に使います"},
      {{"a.log", "ERROR", "--csv-header"}, "Put the header after --csv-header (e.g. --csv-header name,action,time)",
       "--csv-header の後に見出しを書いてください（例: --csv-header 名前,操作,日時）"},
      {{"a.log", "ERROR", "-head", "5", "-i"}, "-i must follow a search term", "-i は検索語の直後に書いてください"},
      {{"a.log", "-C", "2", "ERROR"}, "-C must follow a search term", "-C は検索語の直後に書いてください"},
      {{"a.log", "ERROR", "-C", "-1"}, "-C needs a non-negative number", "-C の後には 0 以上の数を書いてください"},
      {{"a.log", "ERROR", "-C"}, "-C needs a non-negative number", "-C の後には 0 以上の数を書いてください"},
      {{"a.log", "ERROR", "-head", "0"}, "-head needs a positive number", "-head の後には 1 以上の数を書いてください"},
      {{"a.log", "ERROR", "-tail", "x"}, "-tail needs a positive number", "-tail の後には 1 以上の数を書いてください"},
      {{"a.log", "ERROR", "-grep"}, "Put a search term after -grep", "-grep の後に検索語を書いてください"},
      {{"a.log", "ERROR", "-uniq", "-c"}, "Put a key pattern (regex) after -uniq", "-uniq の後に集計キー（正規表現）を書いてください"},
      {{"a.log", "ERROR", "-uniq", "-c", "code=("}, "The -uniq key is not a valid regex: code=(",
       "-uniq のキーが正規表現として正しくありません: code=("},
      {{"a.log", "ERROR", "-sort", "t=(\\d"}, "The -sort key is not a valid regex: t=(\\d",
       "-sort のキーが正規表現として正しくありません: t=(\\d"},
      {{"a.log", "ERROR", "-sort"}, "Put a sort key after -sort (count or value after -uniq)",
       "-sort の後に並べ替えのキーを書いてください（-uniq の後は count か value）"},
      {{"a.log", "-seq"}, "Put comma-separated words after -seq (e.g. -seq login,timeout)",
       "-seq の後に語をカンマ区切りで書いてください（例: -seq login,timeout）"},
      {{"a.log", "ERROR", "-mask", "x"}, "Put a pattern and a replacement after -mask (e.g. -mask '\\d+' '#')",
       "-mask の後に、伏せる式と置換後を書いてください（例: -mask '\\d+' '#'）"},
      {{"a.log", "ERROR", "-format-all"}, "Put a template after -format-all (e.g. -format-all '$1,$2')",
       "-format-all の後に形を書いてください（例: -format-all '$1,$2'）"},
      {{"a.log", "ERROR", "-c"}, "Unknown option: -c (use -grep -c if the search term starts with -)",
       "知らないオプションです: -c（検索語が - で始まるなら -grep -c）"},
      {{"a.log", "a", "b", "c", "d", "e", "f", "g", "h", "-head", "1", "-head", "1", "-head", "1", "-head", "1", "-head", "1"},
       "Too many stages (13)", "段が多すぎます（13 段）"},
      {{"a.log", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, "Too many search stages (9). The maximum is 8 (same as the GUI)",
       "検索の段が多すぎます（9 段）。最大 8 段です（GUI と同じ）"},
      {{"a.log", "ERROR", "-v", "-replace", "X"},
       "-replace takes exactly one search term (-i / -E / -w allowed); it cannot be combined with other stages",
       "-replace は検索語1つと使います（-i / -E / -w は可）。絞り込み・集計などの段とは組み合わせられません"},
      {{"a.log", "ERROR", "-C", "1", "-replace", "X"},
       "-replace takes exactly one search term (-i / -E / -w allowed); it cannot be combined with other stages",
       "-replace は検索語1つと使います（-i / -E / -w は可）。絞り込み・集計などの段とは組み合わせられません"},
      {{"a.log", "ERROR", "WARN", "-replace", "X"},
       "-replace takes exactly one search term (-i / -E / -w allowed); it cannot be combined with other stages",
       "-replace は検索語1つと使います（-i / -E / -w は可）。絞り込み・集計などの段とは組み合わせられません"},
      {{"a.log", "ERROR", "-replace", "X", "--json"}, "Only -out and --force can be used with -replace",
       "-replace と一緒に使えるオプションは -out と --force だけです"},
      {{"a.log", "ERROR", "-replace", "X", "-limit", "5"}, "Only -out and --force can be used with -replace",
       "-replace と一緒に使えるオプションは -out と --force だけです"},
      {{"a.log", "-grep", "", "-replace", "X"},
       "The search term cannot contain a line break (replacement works line by line)",
       "置換する語に改行は含められません（1行ずつ置換します）"},
      {{"a.log", "a\nb", "-replace", "X"}, "The search term cannot contain a line break (replacement works line by line)",
       "置換する語に改行は含められません（1行ずつ置換します）"},
      {{"a.log", "ERROR", "-out", "r.XLSX"},
       "-out cannot be a Word, Excel or PDF file (.XLSX); the extracted text is written, so use .txt or the like",
       "-out に Word・Excel・PDF（.XLSX）は指定できません。取り出した文字で書くので .txt などにしてください"},
      {{"cat", "a.log", "-out", "r.pdf"},
       "-out cannot be a Word, Excel or PDF file (.pdf); the extracted text is written, so use .txt or the like",
       "-out に Word・Excel・PDF（.pdf）は指定できません。取り出した文字で書くので .txt などにしてください"},
      {{"a.log", "ERROR | head 5", "x"}, "Quote the whole pipeline as one string (e.g. 'ERROR | uniq -c code=(\\d+)')",
       "パイプ記法は全体を1つの引用文字列にしてください（例: 'ERROR | uniq -c code=(\\d+)'）"},
      // Pipe notation.
      {{"a.log", "ERROR | grep \"x"}, "Unclosed quote", "引用符が閉じていません"},
      {{"a.log", "ERROR | | head 5"}, "Stage 2 is empty", "2 段目が空です"},
      {{"a.log", "ERROR | head 5 |"}, "Stage 3 is empty", "3 段目が空です"},
      {{"a.log", "'x y' z | head 1"}, "Stage 1 has two search terms (x y and z); use one per stage",
       "1 段目に検索語が2つあります（x y と z）。1段に1語です"},
      {{"a.log", "ERROR|head 5"}, "Stage 1 has two search terms (ERROR|head and 5); use one per stage",
       "1 段目に検索語が2つあります（ERROR|head と 5）。1段に1語です"},
      {{"a.log", "ERROR | head"}, "Stage 2: head takes one number", "2 段目: head の後に数を1つ書いてください"},
      {{"a.log", "ERROR | tail 1 2"}, "Stage 2: tail takes one number", "2 段目: tail の後に数を1つ書いてください"},
      {{"a.log", "ERROR | uniq -c"}, "Stage 2: uniq takes exactly one key", "2 段目: uniq の後にキーを1つ書いてください"},
      {{"a.log", "ERROR | uniq a b"}, "Stage 2: uniq takes exactly one key", "2 段目: uniq の後にキーを1つ書いてください"},
      {{"a.log", "ERROR | sort"}, "Stage 2: sort takes exactly one key", "2 段目: sort の後にキーを1つ書いてください"},
      {{"a.log", "ERROR | seq"}, "Stage 2: seq needs words", "2 段目: seq の後に語を書いてください"},
      {{"a.log", "ERROR | range 500"}, "Stage 2: range takes no words (use --range-max for the limit)",
       "2 段目: range には語を付けません（上限は --range-max）"},
      {{"a.log", "ERROR | mask x"}, "Stage 2: mask takes a pattern and a replacement",
       "2 段目: mask の後に、伏せる式と置換後を1つずつ書いてください"},
      {{"a.log", "(a)(b) -E | format '$1' '$2'"}, "Stage 2: format takes one template ($1 and $2)",
       "2 段目: format の形は1つです（$1 と $2）"},
      {{"a.log", "(a)(b) -E | format-all --csv"}, "Stage 2: format needs a template", "2 段目: format の後に形を書いてください"},
      {{"a.log", "ERROR | 'head' 5"},
       "Stage 2 does not start with grep / sort / uniq / seq / range / mask / format / head / tail: head",
       "2 段目が grep / sort / uniq / seq / range / mask / format / head / tail で始まっていません: head"},
      {{"a.log", "ERROR | count 5"},
       "Stage 2 does not start with grep / sort / uniq / seq / range / mask / format / head / tail: count",
       "2 段目が grep / sort / uniq / seq / range / mask / format / head / tail で始まっていません: count"},
      {{"a.log", "ERROR -x | head 5"}, "Stage 1: unknown option: -x", "1 段目: 知らないオプションです: -x"},
      {{"a.log", "ERROR | grep -i"}, "Stage 2 has no search term", "2 段目に検索語がありません"},
      {{"a.log", "ERROR -C | head 1"}, "-C needs a non-negative number", "-C の後には 0 以上の数を書いてください"},
      {{"a.log", "(a)(b) -E | format x --csv --json"}, "--csv and --json cannot be combined",
       "--csv と --json は同時に使えません"},
  };
  return cases;
}

// Expects every row to be refused in the chosen language. No a.log or a.tnkz is written here, so
// the refusal of the command line has to come out rather than a complaint about a missing file.
void ExpectRefusals(bool japanese) {
  ZktRunner zkt;
  // Has to come before the loop: the language belongs to the runner and is set once for all the
  // runs below.
  zkt.SetJapanese(japanese);
  for (const Refusal& c : Refusals()) {
    // Names the failing row in the report. Brackets show where each argument starts and ends:
    // {"a.log", "-limit", "1 0"} gives "[a.log] [-limit] [1 0] ", and an empty argument still
    // shows as "[]".
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "] ";
    // The parentheses around both choices are needed because ?: binds more loosely than +. For
    // {"-H"} in English the error text becomes "zkt: Specify a file\nSee zkt --help\n", with
    // nothing on standard output and code 2.
    ZktResult expected{"", "zkt: " + (japanese ? c.ja : c.en) + "\n" + (japanese ? "使い方は zkt --help\n" : "See zkt --help\n"), 2};
    // Compares the whole result, so a stray extra line fails the row too. EXPECT rather than
    // ASSERT lets the loop go on, and one run reports every row that differs.
    EXPECT_EQ(zkt.Run(c.args), expected) << label;
  }
}

TEST(ParserRefusals, English) { ExpectRefusals(false); }
TEST(ParserRefusals, Japanese) { ExpectRefusals(true); }

// What zkt sees when a shell has turned an unquoted *.log into separate arguments. Unlike in the
// table, the files exist, so b.log is the name of a real file standing where a search term could
// stand. The expected hint joins both names inside one pair of quotes and leaves ERROR outside.
TEST(ParserRefusals, ShellExpandedFileLists) {
  ZktRunner zkt;
  zkt.Write("a.log", "ERROR one\n");
  zkt.Write("b.log", "ERROR two\n");
  ZktResult result = zkt.Run({"a.log", "b.log", "ERROR"});
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(result, (ZktResult{"",
                               "zkt: Several files were passed directly (your shell may have expanded them). Quote them: "
                               "zkt 'a.log b.log' ERROR\nSee zkt --help\n",
                               2}));
}

// Refusals worded by the expression dialect and the stage order rules: the
// same two-line shape, whatever the exact text.
TEST(ParserRefusals, DialectAndStageRules) {
  // The language is not set here, yet the English help pointer is expected below: the test relies
  // on the runner starting in English.
  ZktRunner zkt;
  // The element type is spelled out because a loop over a braced list cannot deduce it from nested
  // braces. The rows cover expressions that are refused, a -seq with a single word, a -range with
  // no -seq before it, and $9 where the expression has just one group.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a.log", "[[:alpha:]]", "-E"}, std::vector<std::string>{"a.log", "(", "-E"},
        std::vector<std::string>{"a.log", "-seq", "a"}, std::vector<std::string>{"a.log", "ERROR", "-range"},
        std::vector<std::string>{"a.log", "ERROR", "-mask", "(", "x"},
        std::vector<std::string>{"a.log", "(a)", "-E", "-format", "$9"}}) {
    ZktResult result = zkt.Run(args);
    // Every row has at least three arguments, so args[1] exists; it is the first one after the
    // file name.
    EXPECT_EQ(result.Code, 2) << args[1];
    EXPECT_EQ(result.Out, "");
    EXPECT_TRUE(result.Err.starts_with("zkt: ")) << result;
    // The leading line break in the suffix makes sure the help pointer starts a line of its own
    // instead of trailing the message.
    EXPECT_TRUE(result.Err.ends_with("\nSee zkt --help\n")) << result;
    // The suffix checked above already holds two line breaks, so a count of two means the message
    // itself has none and fits on one line.
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 2) << result;
  }
}

}  // namespace
}  // namespace tarnik::e2e
