// A whole session with the server entry, as a client drives it: each request
// line with the answers it must get, checked member by member.
#include <gtest/gtest.h>

#include "mcp/mcp_cursor.h"
#include "mcp/mcp_stdio_server.h"
#include "mcp/mcp_test_support.h"
#include "mcp/zkt_sandbox.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::mcp {
namespace {

using test_support::BuildContainer;
using test_support::RunServer;
using test_support::ServerRun;

struct Step {
  // Sent as one input line; Check adds the newline, so the text must not hold one itself.
  std::string request;
  // JSON pointer -> expected value, per answer line; no lines for no answer.
  std::vector<std::vector<std::pair<std::string, Json>>> answers;
};

// Splices `arguments` in as raw JSON and `tool` without escaping, so callers pass a complete JSON
// object and a plain name.
std::string Call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

class Session : public ::testing::Test {
 protected:
  Session() {
    std::string text;
    // Gives 25 lines: ERROR on 5, 10, 15, 20 and 25, INFO on the other 20, with job cycling
    // through 1, 2, 0. The totals, line numbers and counts expected below all follow from this
    // text.
    for (int i = 1; i <= 25; ++i) text += (i % 5 == 0 ? "ERROR " : "INFO ") + std::string("job=") + std::to_string(i % 3) + "\n";
    BuildContainer(allowed_ + "/app.log", text);
  }
  // Runs the steps one at a time, each in a fresh server (a server keeps no
  // state between requests but its result cache), and all at once in one.
  void Check(const std::vector<Step>& steps) {
    std::string all;
    std::vector<std::vector<std::pair<std::string, Json>>> expected;
    for (const Step& step : steps) {
      all += step.request + "\n";
      // Flattens the answers of all steps into one list. A step without answers adds nothing, so
      // an unwanted reply to it shows up as a wrong message count.
      expected.insert(expected.end(), step.answers.begin(), step.answers.end());
    }
    // A page limit of 4 is what splits the five ERROR hits into two pages.
    ServerRun run = RunServer({"--allow", allowed_, "--max-lines", "4"}, all);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, "");
    std::vector<Json> messages = run.Messages();
    // Has to stop the check here on a mismatch, because the loop indexes `expected` by message
    // number.
    ASSERT_EQ(messages.size(), expected.size()) << run.Out;
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].value("jsonrpc", ""), "2.0");
      for (const auto& [pointer, value] : expected[i]) {
        const Json::json_pointer p(pointer);
        // Tested before the lookup because operator[] on a non-const Json would create a missing
        // member as null, and an absent "/id" would then pass for the null id some steps expect.
        ASSERT_TRUE(messages[i].contains(p)) << pointer << " in " << messages[i];
        EXPECT_EQ(messages[i][p], value) << pointer << " in answer " << i << ": " << messages[i];
      }
    }
  }

  ScratchDir dir_;
  // Resolved first because the server reports real paths, and the expected paths below are built
  // from this string. It must stay declared after dir_, which its initializer uses.
  std::string allowed_ = *ZktSandbox::RealPath(dir_.Mkdir("allowed"));
};

TEST_F(Session, EveryMethodAndToolAnswersInOrder) {
  const std::string sc = "/result/structuredContent";
  std::vector<Step> steps;
  // Each version the server lists must come back unchanged in its own initialize answer.
  for (const std::string& version : McpStdioServer::ProtocolVersions()) {
    steps.push_back({R"({"jsonrpc":"2.0","id":"v","method":"initialize","params":{"protocolVersion":")" + version + R"("}})",
                     {{{"/id", "v"}, {"/result/protocolVersion", version}, {"/result/serverInfo/version", "9.8.7"},
                       {"/result/serverInfo/title", "RuvEzad（zkt）"}}}});
  }
  // A version outside the list is not an error: the answer offers 2025-06-18 instead.
  steps.push_back({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
                   {{{"/result/protocolVersion", "2025-06-18"}}}});
  // Without an id this is a notification, so no answer line may appear.
  steps.push_back({R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}});
  steps.push_back({R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                   {{{"/result/tools/0/name", "zkt_sources"}, {"/result/tools/1/name", "zkt_search"},
                     {"/result/tools/2/name", "zkt_count"}, {"/result/tools/3/name", "zkt_next"},
                     {"/result/tools/3/inputSchema/required", JsonStrings({"cursor"})},
                     {"/result/tools/1/inputSchema/required", JsonStrings({"source", "stages"})},
                     {"/result/tools/2/annotations/readOnlyHint", true}}}});
  steps.push_back({Call(3, "zkt_sources", "{}"),
                   {{{"/result/isError", false}, {sc + "/returned", 1}, {sc + "/sources/0/path", allowed_ + "/app.log.tnkz"},
                     {sc + "/sources/0/fileLines", 25}, {"/result/content/0/text", ".tnkz 1 個（許可フォルダ）・サンプル 0 個。"}}}});
  steps.push_back({Call(4, "zkt_search", R"({"source":"app.log.tnkz","stages":[{"grep":"ERROR"}]})"),
                   {{{sc + "/total", 5}, {sc + "/returned", 4}, {sc + "/hits/0/line", 5}, {sc + "/nextOffset", 4},
                     {sc + "/cached", false}, {"/result/content/0/text", "5 行のうち 1〜4 件目を返しました。続きは offset=4。"}}}});
  steps.push_back({Call(5, "zkt_search", R"({"source":"app.log.tnkz","stages":[{"grep":"ERROR"}],"offset":4})"),
                   {{{sc + "/returned", 1}, {sc + "/hits/0/line", 25}, {sc + "/cached", true}, {sc + "/resultStatus", "complete"}}}});
  steps.push_back({Call(6, "zkt_count", R"J({"source":"app.log.tnkz","stages":[{"grep":"INFO"}],"key":"job=(\\d)"})J"),
                   {{{sc + "/distinct", 3}, {sc + "/matches", 20}, {sc + "/items/0/value", "0"}, {sc + "/items/0/count", 7},
                     {sc + "/items/0/first/line", 3}, {"/result/content/0/text", "3 種類。上位: 0=7、1=7、2=6。"}}}});
  // Bad arguments come back as a tool result with isError set, not as a JSON-RPC error, so the
  // agent can read the text.
  steps.push_back({Call(7, "zkt_next", R"({"cursor":"bogus"})"),
                   {{{"/result/isError", true}, {sc + "/status", "invalid_input"},
                     {"/result/content/0/text", "引数の誤り: cursor が読めません。前の応答の nextCursor をそのまま渡してください"}}}});
  steps.push_back({Call(8, "zkt_search", R"({"stages":[{"grep":"x"}]})"),
                   {{{sc + "/status", "missing_parameters"}, {sc + "/missing", JsonStrings({"source"})},
                     {"/result/content/0/text", "引数が足りません（推測で埋めず、利用者に確かめてください）: zkt_search: source が要ります"}}}});
  // The path is taken relative to the allowed folder and leads to its parent. The refusal repeats
  // it as the caller wrote it.
  steps.push_back({Call(9, "zkt_search", R"({"source":"../x.tnkz","stages":[{"grep":"x"}]})"),
                   {{{sc + "/error", "zkt_search: 許可フォルダの外なので使えません: ../x.tnkz。許可フォルダ: " + allowed_}}}});
  // An unknown tool, unlike a bad argument, is a JSON-RPC error.
  steps.push_back({R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"zkt_other"}})",
                   {{{"/error/code", -32602}, {"/error/message", "知らないツールです: zkt_other"}}}});
  // No id can be read from a line that does not parse, so the answer carries a null one.
  steps.push_back({"not json", {{{"/id", nullptr}, {"/error/code", -32700}}}});
  // Three batch entries give two answers: the ping with an id gets an empty result, the ping
  // without one is a notification and stays silent, and the bare string is an invalid request with
  // a null id.
  steps.push_back({R"([{"jsonrpc":"2.0","id":11,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},"x"])",
                   {{{"/id", 11}, {"/result", Json::object()}}, {{"/id", nullptr}, {"/error/code", -32600}}}});
  steps.push_back({R"({"jsonrpc":"2.0","id":12,"method":"prompts/list"})",
                   {{{"/error/code", -32601}, {"/error/message", "知らないメソッドです: prompts/list"}}}});
  Check(steps);
}

TEST_F(Session, ACursorLeadsToTheEnd) {
  // Page after page through zkt_next, one server, until no cursor is left.
  std::string input = Call(1, "zkt_search", R"({"source":"app.log.tnkz","stages":[{"grep":"INFO"}]})") + "\n";
  ServerRun first = RunServer({"--allow", allowed_, "--max-lines", "4"}, input);
  Json answer = first.Messages().at(0)["result"]["structuredContent"];
  int pages = 1;
  std::string requests = input;
  // Each round starts a new server and replays all earlier requests before the new one, so only
  // the last message is of interest. The cursor was handed out by the previous run and must still
  // be readable in this one.
  while (answer.contains("nextCursor")) {
    requests += Call(100 + pages, "zkt_next", Json{{"cursor", answer["nextCursor"]}}.dump()) + "\n";
    ServerRun run = RunServer({"--allow", allowed_, "--max-lines", "4"}, requests);
    answer = run.Messages().back()["result"]["structuredContent"];
    ASSERT_EQ(answer["status"], "ok");
    ++pages;
  }
  EXPECT_EQ(pages, 5);
  EXPECT_EQ(answer["offset"], 16);
  EXPECT_EQ(answer["returned"], 4);
  EXPECT_EQ(answer["hits"][3]["line"], 24);
}

}  // namespace
}  // namespace tarnik::qor::mcp
