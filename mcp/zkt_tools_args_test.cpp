/*
 * Pins down, case by case, how the tool server reads a call's arguments, words its refusals and
 * failures, sums up its answers and packs its continuation cursors. The fixture tests build a
 * scratch folder and a tool set confined to part of it; the rest need neither, because they call
 * static functions or build their own argument view. Most tests walk a table of inputs and
 * expected texts, and the texts are compared literally, so rewording a message means changing its
 * row here. No test runs a search or count to its end: each call is refused before results exist,
 * and summaries are fed hand-written answers.
 */
#include <gtest/gtest.h>

#include "core/search/regex.h"
#include "mcp/mcp_cursor.h"
#include "mcp/zkt_tools.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::mcp {
namespace {

// The checks of a call's arguments, each refusal with its exact text. Any
// file named .tnkz passes the source check, so these run without containers.
class ToolArguments : public ::testing::Test {
 protected:
  // The sandbox holds the "allowed" folder alone, so its sibling "outside" lies beyond it. The two
  // nullopt values give no limits and no samples folder, and 0 hits selects the default of
  // 16,000,000.
  ToolArguments() : tools_(ZktSandbox::Create({dir_.Mkdir("allowed")}), std::nullopt, std::nullopt, 0) {
    // The content is never valid, so a row using this file passes only while its refusal comes
    // before the container is read.
    dir_.Write("allowed/x.tnkz", "not really a container");
    // Lies inside the allowed folder but has the wrong extension, which separates the extension
    // refusal from the folder refusal.
    dir_.Write("allowed/a.txt", "text");
    // The file exists, so "../outside/o.tnkz" is refused for where it lies and not for being
    // absent.
    dir_.Write("outside/o.tnkz", "o");
    // Refusals quote the allowed folder, so the expected texts take the sandbox's own spelling of
    // it instead of the path handed to Create.
    allowed_ = tools_.Sandbox().Folders()[0];
  }

  // Must stay declared before tools_: members are initialised in declaration order, and the
  // initialiser of tools_ already calls Mkdir on this one. Destruction runs in reverse, so the
  // tools go away before the folder object does.
  ScratchDir dir_;
  ZktTools tools_;
  std::string allowed_;
};

// One call and the answer it must get. The arguments are kept as JSON text so that a row can hold
// what a client would send, wrong types and escaped U+0000 included.
struct Refusal {
  std::string tool;
  std::string args;
  std::string status;
  std::string error;  // "…" at the end: the error only begins with this text
  // Left empty, it demands that the answer has no "missing" member at all, not that the list is
  // empty.
  std::vector<std::string> missing = {};
};

// Runs each row through Call, as a client's request would go, and checks the start of the
// envelope, the error text and the missing list. Many rows break one rule at a time; changing the
// order in which arguments are checked can change which refusal a row gets.
TEST_F(ToolArguments, RefusalsNameWhatIsWrong) {
  // The names appear in the message in this order, so reordering the accepted arguments of the
  // tool changes the expected text too.
  const std::string search_names = "source・files・stages・context・mask・limit・maxBytes・offset";
  const std::string stage_names = "grep・regex・ignoreCase・invert・word・seq・range・maxLines・head・tail";
  // Stages are counted from 1 in messages: the stage at index 0 is reported as number 1.
  const std::string s1 = "zkt_search: stages の 1 番目: ";
  // Ends in a comma and has no opening brace: a row puts "{" before it and appends the remaining
  // members with the closing brace.
  const std::string ok_source = R"("source":"x.tnkz",)";
  // Built by length because a literal "\0" appended to a string would add nothing: it is read as a
  // C string that ends at once.
  const std::string nul(1, '\0');
  // Rows with a key such as "(x)" use the delimiter J, since the characters )" inside the JSON
  // would end a plain raw string. Several rows sit one step past a bound: context 51 against 50,
  // maxBytes 1023 against 1024, head 2147483648 against 2147483647. The listing offset stops at
  // 2147483447, which is 2147483647 - 200, so offset plus a page of kSourcesPerPage still fits 32
  // bits. In the count row with a single seq stage the error names stage 2, although the call
  // writes one stage.
  const Refusal cases[] = {
      {"zkt_search", R"({"source":"x.tnkz","stages":[{"grep":"a"}],"bogus":1})", "invalid_input",
       "zkt_search: 知らない引数です: bogus（使えるのは " + search_names + "）"},
      {"zkt_search", R"({"stages":[{"grep":"a"}]})", "missing_parameters", "zkt_search: source が要ります", {"source"}},
      {"zkt_search", R"({"source":"","stages":[{"grep":"a"}]})", "missing_parameters", "zkt_search: source が要ります",
       {"source"}},
      {"zkt_search", R"({"source":5,"stages":[{"grep":"a"}]})", "invalid_input",
       "zkt_search: source は文字列で渡してください"},
      {"zkt_search", R"({"source":"../outside/o.tnkz","stages":[{"grep":"a"}]})", "invalid_input",
       "zkt_search: 許可フォルダの外なので使えません: ../outside/o.tnkz。許可フォルダ: " + allowed_},
      {"zkt_search", R"({"source":"a.txt","stages":[{"grep":"a"}]})", "invalid_input",
       "zkt_search: source は .tnkz を渡してください（zkt_sources の path）: a.txt。.tnkz が無いときは、利用者に RuvEzad の画面か zkt convert で作ってもらってください"},
      {"zkt_search", R"({"source":"none.tnkz","stages":[{"grep":"a"}]})", "invalid_input",
       "zkt_search: .tnkz がありません: none.tnkz"},
      {"zkt_search", "{" + ok_source + R"("x":null})", "missing_parameters", "stages が要ります（段を 1 つ以上）", {"stages"}},
      {"zkt_search", "{" + ok_source + R"("stages":[]})", "invalid_input",
       R"(zkt_search: stages に段を 1 つ以上書いてください（例 [{"grep":"ERROR"}]）)"},
      {"zkt_search", "{" + ok_source + R"("stages":"grep"})", "invalid_input", "zkt_search: stages は配列で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[5]})", "invalid_input",
       "zkt_search: stages の 1 番目はオブジェクトで渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"},{"grep":"b","foo":1}]})", "invalid_input",
       "zkt_search: stages の 2 番目: 知らない引数です: foo（使えるのは " + stage_names + "）"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a","head":1}]})", "invalid_input",
       s1 + "grep・seq・head・tail のどれか 1 つだけを書いてください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"regex":true}]})", "invalid_input",
       s1 + "grep・seq・head・tail のどれか 1 つだけを書いてください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"head":0}]})", "invalid_input",
       s1 + "head は 1〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"head":2.5}]})", "invalid_input",
       s1 + "head は 1〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"tail":"3"}]})", "invalid_input",
       s1 + "tail は 1〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"head":2147483648}]})", "invalid_input",
       s1 + "head は 1〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"(","regex":true}]})", "invalid_input",
       s1 + "grep の式が正規表現として正しくありません: (（…"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":""}]})", "invalid_input", s1 + "grep の語が空です"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":7}]})", "invalid_input", s1 + "grep は文字列で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a","regex":"yes"}]})", "invalid_input",
       s1 + "regex は true か false で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a","range":true}]})", "invalid_input",
       s1 + "range・maxLines は seq の段に書いてください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"head":3,"maxLines":4}]})", "invalid_input",
       s1 + "range・maxLines は seq の段に書いてください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"head":3,"word":false}]})", "invalid_input",
       s1 + "regex・ignoreCase・invert・word は grep の段に書いてください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"seq":["a"]}]})", "invalid_input",
       s1 + R"(seq には語を 2 つ以上並べてください（例 ["start","end"]）)"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"seq":["a",""]}]})", "invalid_input",
       s1 + "seq は文字列の配列で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"seq":["a","b"],"maxLines":5}]})", "invalid_input",
       s1 + "maxLines は range: true のときだけ書けます"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"seq":["a","b"],"range":true,"maxLines":0}]})", "invalid_input",
       s1 + "maxLines は 1〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"seq":["a","b"]},{"seq":["c","d"]}]})", "invalid_input",
       "zkt_search: 2 段目（…"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"context":51})", "invalid_input",
       "zkt_search: context は 0〜50 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"maxBytes":1023})", "invalid_input",
       "zkt_search: maxBytes は 1024〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"limit":-1})", "invalid_input",
       "zkt_search: limit は 0〜2147483647 の整数で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":["ipv5"]})", "invalid_input",
       "zkt_search: mask の名前は ipv4・ipv6・email のどれかです: ipv5"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":[5]})", "invalid_input",
       "zkt_search: mask の 1 番目は名前か { pattern, replace } で渡してください"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":["ipv4",{"replace":"x"}]})", "invalid_input",
       "zkt_search: mask の 2 番目: pattern が要ります"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":[{"pattern":"a","x":1}]})", "invalid_input",
       "zkt_search: mask の 1 番目: 知らない引数です: x（使えるのは pattern・replace）"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":[{"pattern":"("}]})", "invalid_input",
       "zkt_search: mask の 1 番目: -mask の式が正規表現として正しくありません: (（…"},
      // The count reads its offset first and adds its key and sort.
      {"zkt_count", R"({"offset":-1})", "invalid_input", "zkt_count: offset は 0〜2147483647 の整数で渡してください"},
      {"zkt_count", "{" + ok_source + R"("stages":[{"grep":"a"}]})", "missing_parameters", "zkt_count: key が要ります",
       {"key"}},
      {"zkt_count", "{" + ok_source + R"J("stages":[{"grep":"a"}],"key":"(x)","sort":"size"})J", "invalid_input",
       "zkt_count: sort は count か value です"},
      {"zkt_count", "{" + ok_source + R"J("stages":[{"grep":"a"}],"key":"(x)","top":0})J", "invalid_input",
       "zkt_count: top は 1〜2147483647 の整数で渡してください"},
      {"zkt_count", "{" + ok_source + R"J("stages":[{"seq":["a","b"]}],"key":"(x)"})J", "invalid_input",
       "zkt_count: 2 段目（…"},
      {"zkt_count", "{" + ok_source + R"J("stages":[{"grep":"a"}],"key":"(x)","limit":3})J", "invalid_input",
       "zkt_count: 知らない引数です: limit（使えるのは source・files・stages・key・top・sort・mask・offset）"},
      {"zkt_sources", R"({"offset":2147483448})", "invalid_input",
       "zkt_sources: offset は 0〜2147483447 の整数で渡してください"},
      {"zkt_sources", R"({"folder":"../outside"})", "invalid_input",
       "zkt_sources: 許可フォルダの外なので使えません: ../outside。許可フォルダ: " + allowed_},
      {"zkt_sources", R"({"folder":"x.tnkz"})", "invalid_input", "zkt_sources: フォルダがありません: x.tnkz"},
      {"zkt_sources", R"({"path":"x"})", "invalid_input",
       "zkt_sources: 知らない引数です: path（使えるのは folder・offset・fileOffset）"},
      {"zkt_next", R"({})", "invalid_input", "cursor が読めません。前の応答の nextCursor をそのまま渡してください"},
      {"zkt_next", R"({"cursor":""})", "invalid_input", "cursor が読めません。前の応答の nextCursor をそのまま渡してください"},
      {"zkt_next", R"({"cursor":"not a cursor"})", "invalid_input",
       "cursor が読めません。前の応答の nextCursor をそのまま渡してください"},
      {"zkt_next", R"({"cursor":7})", "invalid_input", "cursor が読めません。前の応答の nextCursor をそのまま渡してください"},
      {"zkt_next", R"({"cursor":")" + McpCursor::Encode("zkt_next", Json::object()) + R"("})", "invalid_input",
       "cursor が読めません。前の応答の nextCursor をそのまま渡してください"},
      {"zkt_nope", R"({})", "invalid_input", "知らないツールです: zkt_nope"},
      // A U+0000 in what the caller wrote is quoted whole, with what follows it.
      {"zkt_search", R"({"source":"a\u0000b.tnkz","stages":[{"grep":"a"}]})", "invalid_input",
       "zkt_search: 許可フォルダの外なので使えません: a" + nul + "b.tnkz。許可フォルダ: " + allowed_},
      {"zkt_search", R"({"source":"x.tnkz","stages":[{"grep":"a"}],"bo\u0000gus":1})", "invalid_input",
       "zkt_search: 知らない引数です: bo" + nul + "gus（使えるのは " + search_names + "）"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"(\u0000x","regex":true}]})", "invalid_input",
       s1 + "grep の式が正規表現として正しくありません: (" + nul + "x（…"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":["ip\u0000v4"]})", "invalid_input",
       "zkt_search: mask の名前は ipv4・ipv6・email のどれかです: ip" + nul + "v4"},
      {"zkt_count", "{" + ok_source + R"J("stages":[{"grep":"a"}],"key":"(\u0000x"})J", "invalid_input",
       "zkt_count: key: 正規表現が正しくありません: Invalid pattern '(" + nul + "x…"},
      {"zkt_search", "{" + ok_source + R"("stages":[{"grep":"a"}],"mask":[{"pattern":"(\u0000x"}]})", "invalid_input",
       "zkt_search: mask の 1 番目: -mask の式が正規表現として正しくありません: (" + nul + "x（…"},
      {"zkt_sources", R"({"folder":"sub\u0000dir"})", "invalid_input",
       "zkt_sources: 許可フォルダの外なので使えません: sub" + nul + "dir。許可フォルダ: " + allowed_},
  };
  for (const Refusal& c : cases) {
    // Call turns failures into answers, so nothing has to be caught here; an exception at this
    // line would point to malformed JSON in the row itself.
    Json answer = tools_.Call(c.tool, Json::parse(c.args));
    // Adds the tool and arguments to each failed check below, as the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.tool + " " + c.args);
    // Stops the test on a non-object, since key() on the iterators below is valid for objects
    // only.
    ASSERT_TRUE(answer.is_object());
    // Walking with an iterator checks the order of members as well as their values: format, tool,
    // status. Sorted keys would give status first, so the JSON type has to keep insertion order.
    auto it = answer.begin();
    EXPECT_EQ(it.key(), "zkt");
    EXPECT_EQ(*it, "1");
    EXPECT_EQ((++it).key(), "tool");
    EXPECT_EQ(*it, c.tool);
    EXPECT_EQ((++it).key(), "status");
    EXPECT_EQ(*it, c.status);
    // A missing "error" reads as an empty string, which then fails the comparison because no row
    // expects an empty error.
    std::string error = answer.value("error", "");
    const std::string ellipsis = "…";
    // Sizes are in bytes, and the ellipsis takes three in UTF-8. The size test comes first so that
    // the subtraction cannot wrap below zero for a shorter text. An expected "zkt_search: 2 段目（…"
    // therefore compares everything up to and including the opening bracket and ignores what
    // follows.
    if (c.error.size() > ellipsis.size() && c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      // An answer shorter than the expected beginning still fails, because substr then returns the
      // whole shorter text instead of throwing.
      EXPECT_EQ(error.substr(0, c.error.size() - ellipsis.size()), c.error.substr(0, c.error.size() - ellipsis.size()));
    } else {
      // Both sides are std::string, so the comparison goes by length and a text cut off at U+0000
      // would not pass.
      EXPECT_EQ(error, c.error);
    }
    if (c.missing.empty()) {
      EXPECT_FALSE(answer.contains("missing"));
    } else {
      // If the member is absent, the index inserts null, which differs from the expected array, so
      // the row fails without an exception.
      EXPECT_EQ(answer["missing"], JsonStrings(c.missing));
    }
  }
}

// Five JSON stages become six records, because a seq with "range": true yields the sequence
// followed by a separate range stage. The "range": null on the tail stage must count as absent; a
// real value there would be refused, as range belongs to seq.
TEST_F(ToolArguments, StagesBecomePipelineRecords) {
  Json args = Json::parse(R"({"stages":[{"grep":"a b","regex":true,"ignoreCase":true,"word":true,"invert":true},
      {"seq":["s","e"],"range":true},{"seq":["x","y"],"range":false},{"head":3.0},{"tail":2,"range":null}]})");
  std::vector<qor::StagePtr> stages = ZktTools::ParseStages(ToolArgs(args, "t", {"stages"}));
  // Fatal on purpose: the checks below index up to 5 and would read past the end of a shorter
  // vector.
  ASSERT_EQ(stages.size(), 6u);
  EXPECT_EQ(*stages[0],
            qor::GrepStage("a b", {.IgnoreCase = true, .Regex = true, .Word = true, .Invert = true}));
  EXPECT_EQ(*stages[1], qor::SeqStage({"s", "e"}));
  // With no maxLines in the call, the range gets a bound of 100000 lines.
  EXPECT_EQ(*stages[2], qor::RangeStage(100000));
  // "range": false adds no record, so this sequence is followed directly by the head stage.
  EXPECT_EQ(*stages[3], qor::SeqStage({"x", "y"}));
  // The JSON said 3.0: a number with a zero fraction is taken as an integer, while 2.5 is refused
  // in the table above.
  EXPECT_EQ(*stages[4], qor::HeadStage(3));
  EXPECT_EQ(*stages[5], qor::TailStage(2));
  // An unbalanced parenthesis is a plain word without "regex".
  Json literal = Json::parse(R"({"stages":[{"grep":"("}]})");
  EXPECT_EQ(*ZktTools::ParseStages(ToolArgs(literal, "t", {"stages"}))[0], qor::GrepStage("("));
}

// Checks both steps: the stages made from the "mask" list, one per entry in the order written, and
// the effect of the finished masker on a line.
TEST_F(ToolArguments, MasksArePresetsOrPatterns) {
  Json args = Json::parse(R"J({"mask":["ipv4",{"pattern":"id=\\d+"},{"pattern":"(a)","replace":"$1!"},"email","ipv6"]})J");
  std::vector<qor::StagePtr> masks = ZktTools::ParseMaskStages(ToolArgs(args, "t", {"mask"}));
  ASSERT_EQ(masks.size(), 5u);
  EXPECT_EQ(*masks[0], qor::MaskStage(R"((?<![0-9.])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?![0-9.]))", "<ipv4>"));
  // JSON unescapes the doubled backslash, so the pattern that arrives is id=\d+ with a single one.
  EXPECT_EQ(*masks[1], qor::MaskStage(R"(id=\d+)", "***"));
  EXPECT_EQ(*masks[2], qor::MaskStage("(a)", "$1!"));
  EXPECT_EQ(masks[3]->As<qor::MaskStage>()->Replacement, "<email>");
  EXPECT_EQ(masks[4]->As<qor::MaskStage>()->Replacement, "<ipv6>");
  // An empty list and an absent argument both give null, so a caller has to test the pointer
  // before applying it.
  EXPECT_EQ(ZktTools::ParseMask(ToolArgs(Json::parse(R"({"mask":[]})"), "t", {"mask"})), nullptr);
  EXPECT_EQ(ZktTools::ParseMask(ToolArgs(Json::parse(R"({})"), "t", {"mask"})), nullptr);
  // Presets and patterns apply in order; a pattern without replacement gives "***".
  Json both = Json::parse(R"J({"mask":["ipv4",{"pattern":"id=\\d+"},"email",{"pattern":"(\\w+)@","replace":"$1"}]})J");
  auto masker = ZktTools::ParseMask(ToolArgs(both, "t", {"mask"}));
  ASSERT_NE(masker, nullptr);
  EXPECT_EQ(masker->Apply("from 10.0.0.12 id=77 to a.b@example.com v1.2.3.4.5"),
            "from <ipv4> *** to <email> v1.2.3.4.5");
}

// Integers are judged by value, not by spelling: 5.0, -0.0 and 1e3 read as 5, 0 and 1000.
TEST(ToolArgs, IntegersAndNulls) {
  Json args = Json::parse(R"({"a":5.0,"b":null,"c":-0.0,"d":1e3,"e":true,"f":18446744073709551615})");
  ToolArgs view(args, "p", {"a", "b", "c", "d", "e", "f"});
  EXPECT_EQ(view.Int("a", 0, 10), 5);
  // Null gives an empty optional instead of a refusal, in step with Has below, so a client may
  // send null for an argument it leaves out.
  EXPECT_EQ(view.Int("b", 0, 10), std::nullopt);
  EXPECT_FALSE(view.Has("b"));
  EXPECT_EQ(view.Int("c", 0, 10), 0);
  // The value equals the upper bound, which shows that the range includes its ends.
  EXPECT_EQ(view.Int("d", 0, 1000), 1000);
  EXPECT_THROW(view.Int("e", 0, 10), ToolRefusedError);
  // The largest unsigned 64-bit value must be refused and not wrap around when it is narrowed to a
  // signed type.
  EXPECT_THROW(view.Int("f", 0, 10), ToolRefusedError);
  // An unknown member holding null counts as absent.
  EXPECT_NO_THROW(ToolArgs(Json::parse(R"({"zzz":null})"), "p", {}));
}

// Failure maps a caught exception to a status and a text. Errors about arguments become
// invalid_input, other failures become failed, and a ToolRefusedError brings its own status.
TEST(ZktToolsFailure, EachKindOfFailureHasItsStatus) {
  struct Case {
    // Held as an exception_ptr so that the table can also carry a thrown value that is no
    // std::exception, such as the 42 in its last row.
    std::exception_ptr failure;
    std::string status;
    std::string error;
  };
  // Timeouts and exhausted memory lose their own message and get advice for the user instead; the
  // 2 seconds quoted match kMatchTimeout, so the two have to change together. Several known types
  // pass their message on unchanged, while the cancelled and runtime_error rows put the type name
  // in front. The text with an embedded U+0000 is built with its length of 3 and must come back
  // whole.
  const Case cases[] = {
      {std::make_exception_ptr(ToolRefusedError("invalid_input", "x: 誤り")), "invalid_input", "x: 誤り"},
      {std::make_exception_ptr(PatternTimeoutError("slow")), "failed",
       "正規表現の一致に時間がかかりすぎたので打ち切りました（1 行の一致に 2 秒まで）。式を簡単にしてください"},
      {std::make_exception_ptr(ArgumentOutOfRangeError("n")), "invalid_input",
       "Specified argument was out of the range of valid values. (Parameter 'n')"},
      {std::make_exception_ptr(std::bad_alloc()), "failed",
       "当たる行が多すぎてメモリに収まりません。stages で絞るか head を付けてください"},
      {std::make_exception_ptr(AccessDeniedError("denied")), "failed", "denied"},
      {std::make_exception_ptr(ArgumentError(std::string("a\0b", 3))), "invalid_input", std::string("a\0b", 3)},
      {std::make_exception_ptr(InvalidDataError("broken")), "failed", "broken"},
      {std::make_exception_ptr(UnsupportedError("no")), "failed", "no"},
      {std::make_exception_ptr(CancelledError()), "failed", "CancelledError: Cancelled"},
      {std::make_exception_ptr(std::runtime_error("odd")), "failed", "runtime_error: odd"},
      {std::make_exception_ptr(42), "failed", "UnknownException: a failure without a message"},
  };
  for (const Case& c : cases) {
    Json answer = ZktTools::Failure("zkt_search", c.failure);
    EXPECT_EQ(answer["status"], c.status) << c.error;
    EXPECT_EQ(answer["error"], c.error);
  }
  Json missing = ZktTools::Failure("zkt_count", std::make_exception_ptr(ToolRefusedError(
                                                    "missing_parameters", "k が要ります", std::vector<std::string>{"k"})));
  EXPECT_EQ(SerializeJson(missing),
            R"({"zkt":"1","tool":"zkt_count","status":"missing_parameters","error":"k が要ります","missing":["k"]})");
}

// Summarize works from the answer's JSON alone, so these rows need no tool set and may leave out
// members that a real answer would carry.
TEST(ZktToolsSummary, OneParagraphPerAnswer) {
  struct Case {
    std::string answer;
    std::string summary;
  };
  // Offsets count from 0 but ranges are told from 1: offset 1000 with 1000 returned reads as 1,001
  // to 2,000, and files within a container follow the same rule. An offset of 5000 against a total
  // of 5 returns nothing and is reported as past the end, not as no hits. A count names at most
  // five values, so the sixth item "f" is dropped. An unknown status is told as a failure, with an
  // empty text when there is no error.
  const Case cases[] = {
      {R"({"status":"missing_parameters","error":"e"})", "引数が足りません（推測で埋めず、利用者に確かめてください）: e"},
      {R"({"status":"invalid_input","error":"e"})", "引数の誤り: e"},
      {R"({"status":"failed","error":"e"})", "失敗: e"},
      {R"({"status":"odd"})", "失敗: "},
      {R"({"tool":"zkt_sources","status":"ok","sources":[]})", ".tnkz 0 個（許可フォルダ）・サンプル 0 個。"},
      {R"({"tool":"zkt_sources","status":"ok","sources":[{"path":"/a/b.tnkz","sample":false,"stale":true},
          {"path":"/s/m.tnkz","sample":true,"fileCount":5000,"fileOffset":1000,"filesReturned":1000,"filesTruncated":true}],
          "nextCursor":"c"})",
       ".tnkz 1 個（許可フォルダ）・サンプル 1 個。m.tnkz は収録ファイル 5,000 本のうち 1,001〜2,000 本目を返しました。"
       "続きは nextCursor を zkt_next に。stale: true のものは元ファイルの方が新しい（古い中身を調べることになる）。"},
      {R"({"tool":"zkt_search","status":"ok","total":0})", "当たりはありません。"},
      {R"({"tool":"zkt_search","status":"ok","shape":"lines","total":12345,"countOnly":true})",
       "12,345 行です（limit: 0＝件数だけ。行は返していません）。"},
      {R"({"tool":"zkt_search","status":"ok","shape":"blocks","total":3000,"offset":1000,"returned":1000,
          "nextOffset":2000,"searchTruncated":true,"masked":true})",
       "3,000 ブロックのうち 1,001〜2,000 件目を返しました。検索は途中で打ち切られています（total は全部の件数ではありません）。"
       "続きは offset=2000。伏せ字を当ててあります。"},
      {R"({"tool":"zkt_search","status":"ok","shape":"sequences","total":5,"offset":5000,"returned":0})",
       "5 流れです（offset=5,000 より後ろはありません）。"},
      {R"({"tool":"zkt_count","status":"ok","distinct":1234,"items":[{"value":"a","count":5000},{"value":"b","count":2},
          {"value":"c","count":1},{"value":"d","count":1},{"value":"e","count":1},{"value":"f","count":1}],
          "resultStatus":"topOnly","searchTruncated":true})",
       "1,234 種類。上位: a=5,000、b=2、c=1、d=1、e=1。全部を数えたうえで上位だけを返しています。"
       "検索は途中で打ち切られています（件数は全部ではありません）。"},
      {R"({"tool":"zkt_count","status":"ok","distinct":0,"items":[]})", "0 種類。上位: 。"},
      {R"({"tool":"zkt_next","status":"ok"})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZktTools::Summarize(Json::parse(c.answer)), c.summary) << c.answer;
}

// A cursor carries the tool name and the complete arguments of the next call, so decoding must
// give back exactly what was encoded and reject damaged text.
TEST(McpCursor, RoundTripsAndRefusesAnythingElse) {
  Json args = Json::parse(R"({"source":"日本.tnkz","stages":[{"grep":"a"}],"offset":5})");
  std::string cursor = McpCursor::Encode("zkt_search", args);
  // These are the characters of standard Base64 that need escaping in a URL, its padding included;
  // a cursor must do without them.
  EXPECT_EQ(cursor.find_first_of("+/="), std::string::npos);
  std::optional<McpCursor::Decoded> decoded = McpCursor::Decode(cursor);
  // Fatal because the lines below dereference the optional.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Tool, "zkt_search");
  EXPECT_EQ(decoded->Args, args);

  Json answer = Json::object();
  // Attach stores the cursor in the answer under "nextCursor", with the given positions laid over
  // the call's arguments.
  McpCursor::Attach(answer, "zkt_search", args, {{"offset", 105}, {"fileOffset", 3}});
  decoded = McpCursor::Decode(answer["nextCursor"].get<std::string>());
  ASSERT_TRUE(decoded);
  // The offset changes from 5 to 105 in its old place, while fileOffset, which the call did not
  // have, is added at the end.
  EXPECT_EQ(SerializeJson(decoded->Args), R"({"source":"日本.tnkz","stages":[{"grep":"a"}],"offset":105,"fileOffset":3})");

  // Besides empty and foreign text, this covers a good cursor with padding added, one whose last
  // character is spoiled, a well-formed one whose arguments are an array and not an object, and
  // one longer than kMaxLength.
  const std::string refused[] = {
      "",
      "!!!!",
      cursor + "=",
      cursor.substr(0, cursor.size() - 1) + "*",
      McpCursor::Encode("zkt_search", Json::array()),
      std::string(McpCursor::kMaxLength + 4, 'A'),
  };
  // The message shows the first 40 characters only, as the overlong entry would otherwise flood
  // the output.
  for (const std::string& text : refused) EXPECT_FALSE(McpCursor::Decode(text).has_value()) << text.substr(0, 40);
}

}  // namespace
}  // namespace tarnik::qor::mcp
