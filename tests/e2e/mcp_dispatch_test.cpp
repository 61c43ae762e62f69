// `zkt mcp` hands the whole run to the agent tool server; nothing of the
// command line applies to it.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

TEST(McpDispatch, TheServerAnswersOnStandardOutput) {
  ZktRunner zkt;
  ZktRunOptions options;
  options.Stdin = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  ZktResult result = zkt.Run({"mcp", "--allow", zkt.Work()}, options);
  EXPECT_EQ(result.Code, 0) << result;
  EXPECT_TRUE(result.Out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)")) << result;
  EXPECT_NE(result.Out.find(R"("serverInfo":{"name":"zkt")"), std::string::npos) << result;
}

TEST(McpDispatch, OnlyTheExactWordStartsTheServer) {
  ZktRunner zkt;
  EXPECT_EQ(zkt.Run({"MCP"}),
            (ZktResult{"", "zkt: Specify a search term or a stage (use `zkt cat` to print the text)\nSee zkt --help\n", 2}));
  ZktResult refused = zkt.Run({"mcp", "--bogus"});
  EXPECT_EQ(refused.Code, 2);
  EXPECT_EQ(refused.Out, "");
  EXPECT_TRUE(refused.Err.starts_with("zkt mcp: ")) << refused;
}

}  // namespace
}  // namespace tarnik::e2e
