// `zkt mcp` as a client starts it: requests on standard input, answers on
// standard output and nothing else there; and the same server driven by the
// protocol's official TypeScript client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/format/tnkz_layout.h"
#include "container/sidecar_builder.h"
#include "core/text/encoding_detector.h"
#include "runtime/cancellation.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A log of 12 lines with its container beside it, in the folder "allowed".
std::string MakeFixture(const ZktRunner& zkt) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += (i % 4 == 0 ? "ERROR " : "INFO ") + std::string("job=") + std::to_string(i % 2) + "\n";
  std::string log = zkt.Write("allowed/app.log", text);
  qor::SidecarBuilder::BuildAsync(log, 0, core::NewlineStyle::Lf, 256, std::nullopt, 262144, CancellationToken());
  return fs::path(log).parent_path().string();
}

std::vector<Json> Messages(const std::string& out) {
  std::vector<Json> messages;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    messages.push_back(Json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return messages;
}

TEST(McpSession, OnlyProtocolLinesOnStandardOutput) {
  ZktRunner zkt;
  std::string allowed = MakeFixture(zkt);
  struct Exchange {
    std::string request;
    std::string pointer;  // checked in the answer; empty: no answer expected
    Json value;
  };
  const Exchange exchanges[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       "/result/protocolVersion", "2025-03-26"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "/result/tools/3/name", "zkt_next"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zkt_search","arguments":{"source":"app.log.tnkz","stages":[{"grep":"ERROR"}]}}})",
       "/result/structuredContent/total", 3},
      {R"J({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"zkt_count","arguments":{"source":"app.log.tnkz","stages":[{"grep":"job"}],"key":"job=(\\d)"}}})J",
       "/result/structuredContent/distinct", 2},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zkt_sources"}})",
       "/result/structuredContent/sources/0/fileLines", 12},
      {"{oops", "/error/code", -32700},
      {R"({"jsonrpc":"2.0","id":6,"method":"bogus"})", "/error/code", -32601},
  };
  std::string input;
  for (const Exchange& e : exchanges) input += e.request + "\n";
  ZktRunOptions options;
  options.Stdin = input;
  ZktResult result = zkt.Run({"mcp", "--allow", allowed}, options);
  EXPECT_EQ(result.Code, 0) << result;
  EXPECT_EQ(result.Err, "");
  std::vector<Json> messages = Messages(result.Out);
  size_t next = 0;
  for (const Exchange& e : exchanges) {
    if (e.pointer.empty()) continue;
    ASSERT_LT(next, messages.size()) << result;
    EXPECT_EQ(messages[next]["jsonrpc"], "2.0");
    EXPECT_EQ(messages[next][Json::json_pointer(e.pointer)], e.value) << e.request;
    ++next;
  }
  EXPECT_EQ(next, messages.size()) << result;
}

// The server only reads: a container with a damaged block is not built
// again, and every tool that meets the block (while opening the container,
// which reads the head of its text, or while searching) answers that it is
// damaged, naming the container and the block. The folder stays as it was.
TEST(McpSession, ADamagedContainerIsNamedAndLeftAsItIs) {
  for (const int32_t block : {0, 6}) {
    SCOPED_TRACE(block);
    ZktRunner zkt;
    std::string text;
    for (int i = 1; i <= 40'000; ++i) text += (i % 4 == 0 ? "ERROR " : "INFO ") + std::string("job=") + std::to_string(i) + "\n";
    const std::string log = zkt.Write("allowed/app.log", text);
    qor::SidecarBuilder::BuildAsync(log, 0, core::NewlineStyle::Lf, 256, std::nullopt, 65'536, CancellationToken());
    const std::string container = log + ".tnkz";
    std::string bytes;
    {
      std::ifstream in(container, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One byte in the middle of the block's compressed data.
    const std::optional<qor::TnkzLayout> layout = qor::TnkzLayout::Read(container);
    ASSERT_TRUE(layout && layout->BlockCount > block + 2);
    const auto b = static_cast<size_t>(block);
    bytes[static_cast<size_t>((layout->Offsets[b] + layout->Offsets[b + 1]) / 2)] ^= 0x5a;
    std::ofstream(container, std::ios::binary | std::ios::trunc) << bytes;
    const fs::path folder = fs::path(log).parent_path();
    auto listing = [&folder] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();

    ZktRunOptions options;
    options.Stdin =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})") +
        "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zkt_search","arguments":{"source":"app.log.tnkz","stages":[{"grep":"ERROR"}]}}})" +
        "\n" +
        R"J({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zkt_count","arguments":{"source":"app.log.tnkz","stages":[{"grep":"job"}],"key":"job=(\\d)"}}})J" +
        "\n";
    ZktResult result = zkt.Run({"mcp", "--allow", folder.string()}, options);
    EXPECT_EQ(result.Code, 0) << result;
    const std::vector<Json> messages = Messages(result.Out);
    ASSERT_EQ(messages.size(), 3u) << result;
    const std::string expected = "この .tnkz は壊れていて読めません（ブロック " + std::to_string(block) +
                                 " のチェックサムが合いません）: " + fs::canonical(container).string() +
                                 "。このサーバーは索引を書き換えません。利用者に元のファイルを zkt で検索して作り直して"
                                 "もらってください";
    for (size_t i = 1; i < 3; ++i) {
      const Json& answer = messages[i]["result"]["structuredContent"];
      EXPECT_EQ(answer["status"], "failed") << messages[i];
      EXPECT_EQ(answer["error"], expected) << messages[i];
    }
    std::ifstream in(container, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    EXPECT_EQ(listing(), before);
  }
}

// The build tree: zkt is built in its "cli" folder.
fs::path BuildFolder() { return fs::path(ZKT_BINARY).parent_path().parent_path(); }

// The folder of the protocol's client package, installed once per build tree.
std::string SdkFolder() { return (BuildFolder() / "mcp-sdk").string(); }

// The client script beside this source; the compiler names the source
// relative to the build tree unless the tree lies elsewhere.
std::string ClientScript() {
  fs::path source(__FILE__);
  if (source.is_relative()) source = BuildFolder() / source;
  return (source.parent_path() / "mcp_sdk_client.mjs").lexically_normal().string();
}

int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out != nullptr) out->append(buffer, n);
  }
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(McpSession, TheOfficialClientListsAndCallsEveryTool) {
  ASSERT_EQ(Shell("command -v node >/dev/null && command -v npm >/dev/null"), 0) << "Node.js and npm are needed (scripts/setup)";
  const std::string sdk = SdkFolder();
  if (!fs::exists(sdk + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    std::string log;
    // npm's cache goes beside the package, not into the user's home.
    int code = Shell("npm install --no-audit --no-fund --no-update-notifier --loglevel=error --prefix '" + sdk +
                         "' --cache '" + sdk + "/.npm-cache' @modelcontextprotocol/sdk@1.32.2 2>&1",
                     &log);
    ASSERT_EQ(code, 0) << log;
  }
  ZktRunner zkt;
  std::string allowed = MakeFixture(zkt);
  const std::string script = ClientScript();
  std::string out;
  int code = Shell("HOME='" + zkt.Home() + "' node '" + script + "' '" + sdk + "' '" + ZKT_BINARY + "' '" + allowed + "' 2>&1", &out);
  ASSERT_EQ(code, 0) << out;
  Json seen = Json::parse(out);
  EXPECT_EQ(seen["server"]["name"], "zkt");
  EXPECT_EQ(seen["instructionLines"], 19);
  EXPECT_EQ(seen["tools"], Json::parse(R"(["zkt_sources","zkt_search","zkt_count","zkt_next"])"));
  EXPECT_EQ(seen["sources"]["answer"]["sources"][0]["fileLines"], 12);
  EXPECT_EQ(seen["search"]["answer"]["total"], 3);
  EXPECT_EQ(seen["search"]["answer"]["returned"], 2);
  EXPECT_EQ(seen["next"]["answer"]["tool"], "zkt_search");
  EXPECT_EQ(seen["next"]["answer"]["hits"][0]["line"], 12);
  EXPECT_EQ(seen["count"]["summary"], "2 種類。上位: 0=6、1=6。");
  EXPECT_EQ(seen["refused"]["isError"], true);
  EXPECT_EQ(seen["refused"]["answer"]["status"], "invalid_input");
}

}  // namespace
}  // namespace tarnik::e2e
