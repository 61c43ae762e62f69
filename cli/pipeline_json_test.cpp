/*
 * Pins the exact text PipelineJson writes for a bare pipeline, a viewer request and a single
 * search text. The comparisons are on whole strings, so they hold member order and spacing fixed
 * along with the values; swapping two members in the serializer fails here though a JSON reader
 * would see no difference. One test parses the text back instead, to show that awkward bytes still
 * give valid JSON.
 */
#include "cli/pipeline_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_command_line.h"

namespace tarnik::qor::cli {
namespace {

// A failed parse is recorded with EXPECT, which does not stop the test, so an empty spec is
// returned rather than reading an invocation that is not there.
PipelineSpec Parsed(const std::vector<std::string>& args) {
  CliParseResult parsed = CliCommandLine::Parse(args);
  EXPECT_TRUE(parsed.Ok()) << parsed.ToString();
  return parsed.Ok() ? parsed.Invocation->Spec : PipelineSpec();
}

TEST(PipelineJson, EveryStageKindInPipelineOrder) {
  const PipelineSpec spec({
      MakeStage<GrepStage>("ERROR", GrepStage::Options{.IgnoreCase = true}),
      MakeStage<GrepStage>("t(ime)?out", GrepStage::Options{.Regex = true, .Word = true, .Invert = true, .Context = 3}),
      MakeStage<HeadStage>(100),
      MakeStage<TailStage>(7),
      MakeStage<UniqStage>("code=(\\d+)"),
      MakeStage<SortStage>("count"),
      MakeStage<SeqStage>(std::vector<std::string>{"login", "ログアウト"}),
      MakeStage<RangeStage>(5000),
      MakeStage<MaskStage>("\\d{4}", "#"),
      MakeStage<FormatStage>("$1,\"$2\"", true),
  });
  // Defaults are written out as well: the first grep sets IgnoreCase alone, yet regex, word,
  // invert and context 0 all appear. The raw strings carry the delimiter j because the key pattern
  // contains a closing parenthesis followed by a quote, which would end an undelimited one.
  EXPECT_EQ(PipelineJson::Serialize(spec),
            R"j({"version":1,"stages":[)j"
            R"j({"type":"grep","pattern":"ERROR","ignoreCase":true,"regex":false,"word":false,"invert":false,"context":0},)j"
            R"j({"type":"grep","pattern":"t(ime)?out","ignoreCase":false,"regex":true,"word":true,"invert":true,"context":3},)j"
            R"j({"type":"head","count":100},{"type":"tail","count":7},{"type":"uniq","key":"code=(\\d+)"},)j"
            R"j({"type":"sort","key":"count"},{"type":"seq","words":["login","ログアウト"]},{"type":"range","max":5000},)j"
            R"j({"type":"mask","pattern":"\\d{4}","replacement":"#"},{"type":"format","template":"$1,\"$2\"","all":true}]})j");
}

TEST(PipelineJson, RequestMembersOnlyWhenSet) {
  const PipelineSpec spec = Parsed({"a.log", "ERROR", "-i", "-head", "100"});
  const std::string stages =
      R"j("stages":[{"type":"grep","pattern":"ERROR","ignoreCase":true,"regex":false,"word":false,"invert":false,"context":0},{"type":"head","count":100}])j";
  struct Case {
    GuiRequest request;
    std::string expected;
  };
  // Unset optionals and a false CSV flag leave no member behind; those that are set follow the
  // stages in the order limit, result, csv, csvHeader, source.
  const Case cases[] = {
      {{spec, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}, "{\"version\":1," + stages + "}"},
      // -limit none is a limit of 0, still written.
      {{spec, 0, std::nullopt, false, std::nullopt, std::nullopt}, "{\"version\":1," + stages + ",\"limit\":0}"},
      {{spec, 500, "/tmp/zkq-open-x.zkqh", true, "key,value", "logs/*.log"},
       "{\"version\":1," + stages +
           R"j(,"limit":500,"result":"/tmp/zkq-open-x.zkqh","csv":true,"csvHeader":"key,value","source":"logs/*.log"})j"},
      {{spec, std::nullopt, std::nullopt, false, "", std::nullopt}, "{\"version\":1," + stages + ",\"csvHeader\":\"\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(PipelineJson::Serialize(c.request), c.expected) << c.request.ToString();
}

TEST(PipelineJson, TextsTravelAsValidJson) {
  // Quotes, control characters and bytes that are no UTF-8 still give JSON
  // a standard reader takes.
  const PipelineSpec spec({MakeStage<GrepStage>("a\"b\\c\td\x01\xff")});
  const std::string text = PipelineJson::Serialize(spec);
  const nlohmann::json parsed = nlohmann::json::parse(text);
  // The lone byte 0xFF comes back as EF BF BD, the UTF-8 form of U+FFFD; the other characters
  // survive the round trip unchanged.
  EXPECT_EQ(parsed["stages"][0]["pattern"], "a\"b\\c\td\x01\xEF\xBF\xBD");
}

TEST(PipelineJson, ForSearchTextIsOnePlainSearch) {
  EXPECT_EQ(PipelineJson::ForSearchText("heartbeat"),
            R"j({"version":1,"stages":[{"type":"grep","pattern":"heartbeat","ignoreCase":false,"regex":false,"word":false,"invert":false,"context":0}]})j");
}

}  // namespace
}  // namespace tarnik::qor::cli
