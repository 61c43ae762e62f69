/*
 * Feeds raw input bytes to a McpStdioServer over pipes and compares the bytes it writes back, so
 * key order, spacing and line ends of the JSON are part of what is checked. Most tests go through
 * Serve, which builds a fresh server from EchoSettings for one input and lets RunWith supply the
 * descriptors and threads, so no state passes from one case to the next. The failed-write test
 * makes its own pipes because it needs a closed reading end, and the last test looks at McpTool
 * without a server.
 */
#include "mcp/mcp_stdio_server.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/text/text_encoding.h"
#include "mcp/mcp_test_support.h"
#include "mcp/request_line_reader.h"

namespace tarnik::qor::mcp {
namespace {

using test_support::RunWith;
using test_support::ServerRun;

// A server with one echoing tool: its answer carries the arguments it got.
McpServerSettings EchoSettings() {
  McpServerSettings s;
  s.Name = "zkt";
  s.Title = "RuvEzad（zkt）";
  s.Version = "1.2.3";
  s.Instructions = "手引き";
  s.EnvelopeKey = "zkt";
  Json schema = Json::parse(R"({"type":"object","properties":{"x":{"type":"string"}}})");
  // One tool has a filled schema and the other an empty object, so the tool list test sees both
  // passed through unchanged.
  s.Tools = {McpTool{"echo", "こだま", "返す", std::make_shared<const Json>(schema), true},
             McpTool{"boom", "失敗", "要約で落ちる", std::make_shared<const Json>(Json::object()), true}};
  // Both tools run through this same call; boom succeeds here and fails only afterwards, in
  // Summarize.
  s.Call = [](const std::string& name, const Json& arguments) {
    Json answer = Json::object();
    answer["zkt"] = "1";
    answer["tool"] = name;
    // The mere presence of "bad" selects the status, whatever its value. The scripted case with id
    // 9 expects invalid_input to give isError true, where ok in case 8 gives false.
    answer["status"] = arguments.contains("bad") ? "invalid_input" : "ok";
    answer["got"] = arguments;
    return answer;
  };
  s.Summarize = [](const Json& answer) -> std::string {
    // The message comes back to the client as error -32603 with the type name in front:
    // "InvalidDataError: 壊れています".
    if (answer["tool"] == "boom") throw InvalidDataError("壊れています");
    return "要約 <&'+>";
  };
  return s;
}

// The server outlives the lambda that refers to it, because RunWith joins its threads before it
// returns. The error stream goes unused, since Run takes only the two descriptors.
ServerRun Serve(const std::string& input) {
  McpStdioServer server(EchoSettings());
  return RunWith(input, [&](int in, int out, std::ostream&) { return server.Run(in, out); });
}

struct Exchange {
  std::string request;   // one input line (or several, joined by "\n")
  std::string expected;  // the exact output, lines joined by "\n" with a final "\n"; empty for none
};

// Pins the rules for when a request is answered. The id is echoed with its JSON type kept, even an
// object or 2.5, and a "jsonrpc" of "1.0" or none at all is accepted. A missing or null id means
// no answer, not even for an unknown method or a failing tool. Methods starting with
// "notifications/" stay silent even with an id, while plain "notifications" is an ordinary unknown
// method.
TEST(McpStdioServer, ScriptedSessionAnswersLineByLine) {
  // For a line that is not exactly one strict JSON value: "{} {}", a trailing comma and a comment
  // all end here. No id can be taken from such a line, hence null.
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON として読めません"}})";
  // For valid JSON that is not an object, alone or as an element of a batch. In the batch case the
  // ping before the 5 still gets its own answer line.
  const std::string bad_request = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"要求の形が違います"}})";
  const Exchange cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\xE3\x80\x80", ""},  // an ideographic space only
      {"[]", ""},
      {"{", parse_error + "\n"},
      {"{} {}", parse_error + "\n"},
      {R"({"a":1,})", parse_error + "\n"},
      {"// comment", parse_error + "\n"},
      {"5", bad_request + "\n"},
      {"null", bad_request + "\n"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5])",
       R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" + bad_request + "\n"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})" "\n"},
      {R"({"id":{"k":[1,2]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":{}})" "\n"},
      {R"({"jsonrpc":"1.0","id":2.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":2.5,"result":{}})" "\n"},
      // Notifications and malformed methods get nothing.
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"nothing/here"})", ""},
      {R"({"jsonrpc":"2.0","method":"nothing/here"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", ""},
      {R"({"jsonrpc":"2.0","id":3})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"知らないメソッドです: notifications"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"知らないメソッドです: resources/list"}})" "\n"},
      // Tool calls, also before any initialize.
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"知らないツールです: nope"}})" "\n"},
      // A U+0000 in a name is written whole, escaped, and the text goes on after it.
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"ec\u0000ho x"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"知らないツールです: ec\u0000ho x"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"a\u0000b"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"知らないメソッドです: a\u0000b"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"知らないツールです: "}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"知らないツールです: "}})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"知らないツールです: "}})" "\n"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"arguments はオブジェクトで渡してください"}})" "\n"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"要約 <&'+>"},{"type":"text","text":"{\"zkt\":\"1\",\"tool\":\"echo\",\"status\":\"ok\",\"got\":{}}"}],"structuredContent":{"zkt":"1","tool":"echo","status":"ok","got":{}},"isError":false}})" "\n"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"bad":"日本語\n"}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"要約 <&'+>"},{"type":"text","text":"{\"zkt\":\"1\",\"tool\":\"echo\",\"status\":\"invalid_input\",\"got\":{\"bad\":\"日本語\\n\"}}"}],"structuredContent":{"zkt":"1","tool":"echo","status":"invalid_input","got":{"bad":"日本語\n"}},"isError":true}})" "\n"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"boom"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"InvalidDataError: 壊れています"}})" "\n"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})", ""},
      // Line ends of every kind, and several requests ahead.
      {"{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\r{\"id\":3,\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"},
  };
  for (const Exchange& c : cases) {
    // The added line feed ends the last line, so the first case sends a blank line rather than an
    // empty input. In the mixed line-end case it completes the third request after "\r\n" and a
    // bare "\r".
    ServerRun run = Serve(c.request + "\n");
    // Faulty requests are answered in the output and must not change the exit code.
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, c.expected) << c.request;
  }
}

TEST(McpStdioServer, InitializeAnswersTheAskedVersionWhenKnown) {
  // Going through the server's own list means that a version added there is checked here as well.
  for (const std::string& version : McpStdioServer::ProtocolVersions()) {
    // The raw literals around version carry the JSON quotes, so the bare version text lands
    // between them.
    ServerRun run = Serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                          R"("}})" "\n");
    EXPECT_EQ(run.Out, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + version +
                           R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"zkt","title":"RuvEzad（zkt）","version":"1.2.3"},"instructions":"手引き"}})" "\n");
  }
  // An unknown version, a number, a missing member and params that are no object must all fall
  // back to the same version instead of giving an error.
  for (const std::string params : {R"({"protocolVersion":"2099-01-01"})", R"({"protocolVersion":20250618})", R"({})",
                                   R"([])", R"("x")"}) {
    ServerRun run = Serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}\n");
    // Stops here when there is no answer, because the next line indexes the first message.
    ASSERT_EQ(run.Messages().size(), 1u) << params;
    EXPECT_EQ(run.Messages()[0]["result"]["protocolVersion"], "2025-06-18") << params;
  }
  // Here params is absent altogether, which is a different path from an empty object.
  ServerRun bare = Serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
  EXPECT_EQ(bare.Messages()[0]["result"]["protocolVersion"], "2025-06-18");
}

// The whole list comes back as one line and the cursor "x" is ignored. EchoSettings gives no
// output schema: the expected one is the same for both tools and names the envelope key "zkt" as
// its first property. The title appears twice, on the tool and in its annotations.
TEST(McpStdioServer, ToolListDescribesEveryToolWithTheEnvelopeSchema) {
  ServerRun run = Serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n");
  ASSERT_EQ(run.Lines().size(), 1u);
  EXPECT_EQ(run.Lines()[0],
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
            R"({"name":"echo","title":"こだま","description":"返す","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}},)"
            R"("outputSchema":{"type":"object","properties":{"zkt":{"type":"string"},"tool":{"type":"string"},"status":{"type":"string","description":"ok 成功・missing_parameters 足りない引数・invalid_input 引数の誤り・failed 失敗"}},"required":["zkt","tool","status"]},)"
            R"("annotations":{"title":"こだま","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"
            R"({"name":"boom","title":"失敗","description":"要約で落ちる","inputSchema":{},)"
            R"("outputSchema":{"type":"object","properties":{"zkt":{"type":"string"},"tool":{"type":"string"},"status":{"type":"string","description":"ok 成功・missing_parameters 足りない引数・invalid_input 引数の誤り・failed 失敗"}},"required":["zkt","tool","status"]},)"
            R"("annotations":{"title":"失敗","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}}]}})");
}

TEST(McpStdioServer, OverlongAndOverdeepLinesCostOnlyThemselves) {
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON として読めません"}})";
  // The padding alone fills the cap of 8388608 bytes, so the 33 bytes of JSON around it push the
  // line over. The line is well formed; only its length can make it fail.
  std::string huge = R"({"id":1,"method":"ping","pad":")" + std::string(RequestLineReader::kMaxLineBytes, 'x') + "\"}";
  // 64 nested arrays are the deepest accepted input and 65 the first refused one, so the pair
  // holds the limit from both sides.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  std::string deeper(65, '[');
  deeper += std::string(65, ']');
  // All four lines go to one server, so a line that upset the reader or parser would show in the
  // answers after it.
  ServerRun run = Serve(huge + "\n" + deep + "\n" + deeper + "\n" + R"({"id":2,"method":"ping"})" "\n");
  // The 64-deep batch is read: its innermost elements are not objects.
  std::vector<std::string> lines = run.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], parse_error);
  // One error for 64 brackets: the outer array is a batch with a single element, and that element
  // is an array.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"要求の形が違います"}})");
  EXPECT_EQ(lines[2], parse_error);
  // Shows that reading resumed at the right place after the skipped line and the refused one.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// The same request in five encodings must give the same UTF-8 answer, without a byte-order mark.
TEST(McpStdioServer, DecodesByTheByteOrderMark) {
  const std::string request = R"({"id":"日","method":"ping"})" "\n";
  const std::string expected = R"({"jsonrpc":"2.0","id":"日","result":{}})" "\n";
  // Encodes the request again with units of the given width and byte order, starting with the
  // mark.
  auto wide = [&](int unit, bool big) {
    std::u32string text;
    for (size_t i = 0; i < request.size();) {
      char32_t cp = 0;
      // DecodeOne gives the number of bytes it used, which moves i to the next character.
      i += static_cast<size_t>(core::utf8::DecodeOne(request, i, cp));
      text.push_back(cp);
    }
    std::string out;
    auto put = [&](uint32_t v) {
      // For 0xFEFF with two-byte units, little-endian shifts by 0 then 8 and writes FF FE;
      // big-endian shifts by 8 then 0 and writes FE FF.
      for (int k = 0; k < unit; ++k) out.push_back(static_cast<char>(v >> (8 * (big ? unit - 1 - k : k))));
    };
    put(0xFEFF);
    // One unit per code point is enough even at two bytes, because "日" is U+65E5. A character
    // above U+FFFF would need a surrogate pair, which this helper does not make.
    for (char32_t c : text) put(c);
    return out;
  };
  const std::string inputs[] = {"\xEF\xBB\xBF" + request, wide(2, false), wide(2, true), wide(4, false), wide(4, true)};
  for (const std::string& input : inputs) EXPECT_EQ(Serve(input).Out, expected);
  // Ill-formed UTF-8 becomes U+FFFD and is answered as such.
  EXPECT_EQ(Serve("{\"id\":\"\xFF\",\"method\":\"ping\"}\n").Out,
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBF\xBD\",\"result\":{}}\n");
}

TEST(McpStdioServer, AFailedWriteEndsTheServing) {
  // The client has gone away: nobody reads the answers.
  ::signal(SIGPIPE, SIG_IGN);
  // RunWith cannot be used here, as it keeps the reading end of the output open until the server
  // is done.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  // The short request fits in the pipe's own buffer, so it can be written before anything reads
  // it. Closing the end afterwards lets the server see the end of its input.
  test_support::WriteAllTo(in[1], R"({"id":1,"method":"ping"})" "\n");
  ::close(in[1]);
  McpStdioServer server(EchoSettings());
  // With SIGPIPE ignored, the write fails with EPIPE instead of killing the process, and Run must
  // pass that on as IoError rather than return a code.
  EXPECT_THROW(server.Run(in[0], out[1]), IoError);
  ::close(in[0]);
  ::close(out[1]);
}

// Equality compares the schema pointer, not the JSON behind it.
TEST(McpTool, TextFormAndIdentityOfTheSchema) {
  auto schema = std::make_shared<const Json>(Json::parse(R"({"type":"object"})"));
  McpTool a{"t", "題", "説明", schema, true};
  // The copy shares the schema object, so the two are equal.
  McpTool b = a;
  EXPECT_EQ(a, b);
  // Same content in a new object is enough to make the tools differ.
  b.InputSchema = std::make_shared<const Json>(*schema);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToString(), R"(McpTool { Name = t, Title = 題, Description = 説明, InputSchema = {"type":"object"}, ReadOnly = True })");
}

}  // namespace
}  // namespace tarnik::qor::mcp
