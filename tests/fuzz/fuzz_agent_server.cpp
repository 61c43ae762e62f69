// Fuzzes the agent tool server's request loop, in this process, against a
// folder of small containers: whatever lines arrive, the server ends at the
// end of its input with exit code 0, and every line it writes is one whole
// JSON-RPC message (a JSON object with "jsonrpc": "2.0") ending in a line
// feed.
//
// Input: one flag byte, then the request lines. Flag bits 0-1 pick the
// server's answer budget: the defaults, few lines, few bytes or few hits.
#include "mcp/mcp_json.h"
#include "mcp/mcp_test_support.h"
#include "mcp/zkt_mcp_server.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

// The allowed folder: two containers of a few hundred lines and the files
// they were made from.
const std::string& AllowedFolder() {
  static const std::string folder = [] {
    const std::string dir = ScratchFolder() + "/allowed";
    std::string app, jobs;
    for (int i = 1; i <= 300; ++i) {
      app += std::string(i % 7 == 0 ? "ERROR" : i % 5 == 0 ? "WARN" : "INFO") + " job=" + std::to_string(i % 4) +
             " user=u" + std::to_string(i % 9) + " ip=10.0.0." + std::to_string(i % 250) + " mail=a" +
             std::to_string(i) + "@example.com\n";
      jobs += "ジョブ " + std::to_string(i) + (i % 3 == 0 ? " 失敗 code=" : " 成功 code=") + std::to_string(i % 11) +
              "\r\n";
    }
    qor::mcp::test_support::BuildContainer(dir + "/app.log", app);
    qor::mcp::test_support::BuildContainer(dir + "/sub/jobs.log", jobs);
    qor::mcp::ZktMcpServer::PrepareProcess();
    return dir;
  }();
  return folder;
}

std::string Call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

}  // namespace

Seeds FuzzSeeds() {
  auto flag = [](int f) { return std::string(1, static_cast<char>(f)); };
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  return {
      {"list", flag(0) + init + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" +
                   R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"},
      {"sources", flag(0) + init + Call(3, "zkt_sources", "{}") + Call(4, "zkt_sources", R"({"folder":"sub"})")},
      {"search", flag(1) + Call(5, "zkt_search", R"({"source":"app.log.tnkz","stages":[{"grep":"ERROR"}],"context":1})") +
                     Call(6, "zkt_search",
                          R"J({"source":"app.log.tnkz","stages":[{"grep":"job=(\\d)","regex":true}],"offset":3,)J"
                          R"J("mask":["ipv4","email"],"limit":5})J")},
      {"count", flag(2) + Call(7, "zkt_count", R"J({"source":"sub/jobs.log.tnkz","stages":[{"grep":"code"}],)J"
                                                R"J("key":"code=(\\d+)","top":3})J")},
      {"next", flag(3) + Call(8, "zkt_search", R"({"source":"app.log.tnkz","stages":[{"grep":"INFO"}]})") +
                   Call(9, "zkt_next", R"({"cursor":"bogus"})")},
      {"odd", flag(0) + "[]\n[{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"ping\"},5]\n{\"id\":null,\"method\":\"x\"}\n" +
                  "not json\n\n   \n{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1]},\"method\":\"tools/call\",\"params\":"
                  "{\"name\":\"zkt_search\",\"arguments\":[]}}\n"},
  };
}

void FuzzOne(uint8_t flags, std::string_view bytes) {
  const std::string& folder = AllowedFolder();
  std::vector<std::string> args = {"--allow", folder};
  switch (flags & 3) {
    case 1: args.insert(args.end(), {"--max-lines", "3"}); break;
    case 2: args.insert(args.end(), {"--max-bytes", "1024"}); break;
    case 3: args.insert(args.end(), {"--max-hits", "5"}); break;
    default: break;
  }
  const qor::mcp::test_support::ServerRun run = qor::mcp::test_support::RunServer(args, std::string(bytes));
  if (run.ExitCode != 0) Fault("the server ended with " + std::to_string(run.ExitCode) + ": " + run.Err);
  if (!run.Out.empty() && run.Out.back() != '\n') Fault("the last answer does not end with a line feed");
  for (const std::string& line : run.Lines()) {
    qor::mcp::Json message;
    try {
      message = qor::mcp::Json::parse(line);
    } catch (const std::exception&) {
      Fault("an answer line that is not JSON: " + Shown(line.substr(0, 200)));
    }
    if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0")
      Fault("an answer that is not a JSON-RPC message: " + Shown(line.substr(0, 200)));
  }
}

}  // namespace tarnik::fuzz
