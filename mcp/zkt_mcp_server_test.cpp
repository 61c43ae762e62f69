/*
 * Tests the server from its option words to its exit code by calling Run over descriptors and
 * comparing answers, error text and result. The fixture gives each test its own scratch folders
 * and a configuration pointing into them, and most cases send a single request and read back which
 * folders were allowed. Two tests build their own pipes instead: one forks a child so that the
 * real descriptor 1 can be taken over, the other closes the reading end to make an answer fail.
 */
#include "mcp/zkt_mcp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "mcp/mcp_allow_file.h"
#include "mcp/mcp_test_support.h"
#include "mcp/zkt_sandbox.h"
#include "mcp/zkt_tools.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::RunServer;
using test_support::ServerRun;

// The reply to this request carries allowedFolders, which is how Allowed sees what the sandbox was
// built from.
const std::string kListSources =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zkt_sources"}})" "\n";

std::string Usage(const std::string& arg) {
  return "zkt mcp: 知らない引数か、値が正しくありません: " + arg +
         "（zkt mcp --allow <フォルダ> [--allow-file <ファイル>] [--max-lines N] [--max-bytes N] [--max-hits N]）\n";
}

class ServerEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.Mkdir("a");
    b_ = dir_.Mkdir("b");
    // The empty folder and the samples must come from the test's own places.
    configuration_.RuntimeFolder = dir_.Mkdir("runtime");
    configuration_.SamplesFolder = dir_ / "no-samples";
  }
  // Hides the imported helper of the same name so that the fixture's configuration is passed
  // along; changes a test makes to configuration_ apply to its next run.
  ServerRun RunServer(const std::vector<std::string>& args, const std::string& input,
                      const std::optional<std::string>& samples = std::nullopt) {
    return test_support::RunServer(args, input, samples, configuration_);
  }
  McpAllowFile::Places Places() const {
    return {configuration_.RuntimeFolder, configuration_.CacheHome, configuration_.Home};
  }
  std::vector<std::string> Allowed(const ServerRun& run) {
    std::vector<Json> messages = run.Messages();
    // Anything but exactly one reply gives an empty list, so the caller's comparison fails without
    // indexing into a missing message.
    if (messages.size() != 1) return {};
    return messages[0]["result"]["structuredContent"]["allowedFolders"].get<std::vector<std::string>>();
  }

  ScratchDir dir_;
  std::string a_, b_;
  app::RunConfiguration configuration_;
};

TEST_F(ServerEntry, OptionsAreReadLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const std::string no_folder = "zkt mcp: 許可フォルダがありません。読んでよいフォルダを --allow <フォルダ> で渡してください\n";
  // The numeric rows sit just outside each range: 0 and 10001 lines, 1023 and 268435457 bytes, 0
  // and 2147483648 hits. The last row uses the three upper limits themselves and must start.
  const Case cases[] = {
      {{}, 2, no_folder},
      {{"--allow", "--max-lines", "50"}, 2, no_folder},
      {{"--allow", ""}, 2, no_folder},
      {{"--allow"}, 2, Usage("--allow")},
      {{"--allow-file"}, 2, Usage("--allow-file")},
      {{"--allow", a_, "--max-lines", "0"}, 2, Usage("--max-lines")},
      {{"--allow", a_, "--max-lines", "10001"}, 2, Usage("--max-lines")},
      {{"--allow", a_, "--max-lines", "+5"}, 2, Usage("--max-lines")},
      {{"--allow", a_, "--max-lines", " 5"}, 2, Usage("--max-lines")},
      {{"--allow", a_, "--max-lines"}, 2, Usage("--max-lines")},
      {{"--allow", a_, "--max-bytes", "1023"}, 2, Usage("--max-bytes")},
      {{"--allow", a_, "--max-bytes", "268435457"}, 2, Usage("--max-bytes")},
      {{"--allow", a_, "--max-hits", "0"}, 2, Usage("--max-hits")},
      {{"--allow", a_, "--max-hits", "2147483648"}, 2, Usage("--max-hits")},
      {{"--allow", a_, "--max-hits", "1,000"}, 2, Usage("--max-hits")},
      // A single dash does not end the folders.
      {{"--allow", a_, "-x"}, 2, "zkt mcp: 許可フォルダがありません: -x\n"},
      {{"--max-lines", "5", "-x"}, 2, Usage("-x")},
      {{"bogus", "-h"}, 2, Usage("bogus")},
      {{"--allow", a_, "--", "x"}, 2, Usage("--")},
      {{"--allow", dir_ / "none"}, 2, "zkt mcp: 許可フォルダがありません: " + (dir_ / "none") + "\n"},
      {{"--allow", a_, "--max-bytes", "268435456", "--max-hits", "2147483647", "--max-lines", "10000"}, 0, ""},
  };
  for (const Case& c : cases) {
    ServerRun run = RunServer(c.args, kListSources);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(run.ExitCode, c.exit) << joined;
    EXPECT_EQ(run.Err, c.err) << joined;
    // A started server answers the request, so only refused starts must leave the output empty.
    if (c.exit != 0) {
      EXPECT_EQ(run.Out, "") << joined;
    }
  }
}

TEST_F(ServerEntry, HelpEndsTheOptionsWithoutCheckingFolders) {
  // The row with the missing folder shows that help wins before the sandbox is built, and "-h
  // bogus" that nothing after the help word is looked at.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--allow", a_, "-h"}, {"--allow", dir_ / "none", "--help"}, {"-h", "bogus"}}) {
    ServerRun run = RunServer(args, kListSources);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out, ZktMcpServer::HelpText());
  }
  std::string help = ZktMcpServer::HelpText();
  EXPECT_EQ(help.substr(0, help.find('\n')), "zkt mcp — AI（MCP クライアント）から .tnkz を調べるためのサーバー（標準入出力で話す）");
  // Seventeen lines, each ended by a newline, the last one included.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 17);
}

TEST_F(ServerEntry, AllowedFoldersComeFromOptionsThenFiles) {
  ServerRun two = RunServer({"--allow", a_, b_, "--max-lines", "50"}, kListSources);
  EXPECT_EQ(two.ExitCode, 0);
  EXPECT_EQ(Allowed(two), (std::vector<std::string>{a_, b_}));

  std::string c = dir_.Mkdir("c");
  // The list packs the reading rules into one file: a byte order mark before a comment, spaces and
  // a carriage return around a folder, a blank line, a repeated folder, a missing one, and one
  // disabled by a leading #.
  std::string list = dir_.Write("allow.txt", "\xEF\xBB\xBF# folders\n  " + c + "  \r\n\n" + a_ + "\n" + c + "\n" +
                                                 (dir_ / "gone") + "\n#" + b_ + "\n");
  ServerRun listed = RunServer({"--allow", b_, "--allow-file", list}, kListSources);
  EXPECT_EQ(listed.ExitCode, 0);
  EXPECT_EQ(listed.Err, "zkt mcp: 許可フォルダが見つからないので飛ばします: " + (dir_ / "gone") + "\n");
  // The option's folder comes first although its name also stands in the file as a comment; c and
  // a_ follow in file order, and the second c is dropped.
  EXPECT_EQ(Allowed(listed), (std::vector<std::string>{b_, c, a_}));
}

TEST_F(ServerEntry, AnAllowFileWithoutFoldersLeavesOnlyTheSamples) {
  std::string samples = dir_.Mkdir("samples");
  configuration_.SamplesFolder = samples;
  // A list file that does not exist must behave like one holding only a comment. The second round
  // also finds the empty folder already made by the first.
  for (const std::string& file : {dir_ / "missing.txt", dir_.Write("empty.txt", "# nothing\n")}) {
    ServerRun run = RunServer({"--allow-file", file}, kListSources);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, "zkt mcp: 許可フォルダがありません（同梱のサンプルだけ調べられます）。RuvEzad の設定の「MCP」タブで足してください\n");
    std::string empty = *ZktSandbox::RealPath(dir_ / "runtime/ruvezad-mcp-empty");
    EXPECT_EQ(Allowed(run), std::vector<std::string>{empty});
    struct stat st{};
    // lstat does not follow links, so the mode checked is that of the entry itself: access for the
    // owner and nobody else.
    ASSERT_EQ(::lstat(empty.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(ServerEntry, TheEmptyFolderIsTheUsersOwn) {
  std::string runtime = dir_ / "runtime";
  std::string folder = McpAllowFile::EmptyFolder("t", Places());
  EXPECT_EQ(folder, runtime + "/t-mcp-empty");
  ::chmod(folder.c_str(), 0777);
  // The mode was widened to 0777 above; a second call must return the same folder with its mode
  // set back to 0700.
  EXPECT_EQ(McpAllowFile::EmptyFolder("t", Places()), folder);
  struct stat st{};
  ::lstat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_symlink(a_, runtime + "/planted-mcp-empty");
  // A link in the folder's place is refused even though it leads to a real directory, and a plain
  // file of that name is refused as well.
  EXPECT_THROW(McpAllowFile::EmptyFolder("planted", Places()), IoError);
  dir_.Write("runtime/file-mcp-empty", "x");
  EXPECT_THROW(McpAllowFile::EmptyFolder("file", Places()), IoError);
  // Only root can give a folder to another user, so the check for foreign ownership is left out in
  // ordinary runs.
  if (::geteuid() == 0) {
    std::string foreign = dir_.Mkdir("runtime/foreign-mcp-empty");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(McpAllowFile::EmptyFolder("foreign", Places()), IoError);
  }
  // Without a runtime folder the user's cache folder holds it; a relative
  // one counts as none.
  configuration_.RuntimeFolder.clear();
  configuration_.CacheHome = dir_ / "cache";
  EXPECT_EQ(McpAllowFile::EmptyFolder("t", Places()), (dir_ / "cache") + "/t-mcp-empty");
  configuration_.RuntimeFolder = "runtime";
  EXPECT_EQ(McpAllowFile::EmptyFolder("t", Places()), (dir_ / "cache") + "/t-mcp-empty");
  // Without either, a folder in HOME/.cache; without an absolute HOME, none.
  configuration_.CacheHome.clear();
  configuration_.Home = dir_.Mkdir("home");
  EXPECT_EQ(McpAllowFile::EmptyFolder("t", Places()), (dir_ / "home") + "/.cache/t-mcp-empty");
  configuration_.Home = "home";
  EXPECT_THROW(McpAllowFile::EmptyFolder("t", Places()), IoError);
}

TEST_F(ServerEntry, SamplesFolderFromTheEnvironmentOnly) {
  // A configured folder that is missing gives nothing, even if samples should lie beside the test
  // binary.
  EXPECT_EQ(ZktMcpServer::FindSamples(dir_ / "nothing"), std::nullopt);
  EXPECT_EQ(ZktMcpServer::FindSamples(a_), a_);
}

TEST(ZktMcpServer, RecognisesTheSubCommandAndPreparesThePatternDeadline) {
  EXPECT_TRUE(ZktMcpServer::IsMcp({"mcp"}));
  EXPECT_TRUE(ZktMcpServer::IsMcp({"mcp", "--allow", "x"}));
  EXPECT_FALSE(ZktMcpServer::IsMcp({}));
  EXPECT_FALSE(ZktMcpServer::IsMcp({"MCP"}));
  EXPECT_FALSE(ZktMcpServer::IsMcp({"x", "mcp"}));
  // The instructions tell the client that a match is cut off after 2 seconds, so a change of this
  // constant must change that text too.
  EXPECT_EQ(ZktTools::kMatchTimeout, std::chrono::seconds(2));
  // No configuration is passed here, so the deadline seen in it was put there by ZktTools itself.
  EXPECT_EQ(ZktTools(ZktSandbox::Create({"/"}), std::nullopt, std::nullopt, 0).Configuration().RegexTimeout,
            ZktTools::kMatchTimeout);
  std::string instructions = ZktMcpServer::Instructions();
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 18);
  EXPECT_NE(instructions.back(), '\n');
}

// The protocol owns descriptor 1: prints while serving go nowhere, answers
// still arrive, and descriptor 1 is back once serving ends.
TEST_F(ServerEntry, StrayPrintsNeverReachTheProtocol) {
  // Requests go through to_server and answers come back through from_server. A byte on go lets the
  // child start its stray prints, and a byte on ack tells the parent that they are done.
  int to_server[2], from_server[2], go[2], ack[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(from_server), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ack), 0);
  // Text still buffered at the fork would be copied into the child and flushed into the answer
  // pipe there.
  std::cout.flush();
  std::fflush(stdout);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the request pipe's writing end; if it stayed open, the server
  // would never see the end of its input.
  if (child == 0) {
    ::dup2(from_server[1], STDOUT_FILENO);
    ::close(from_server[0]);
    ::close(from_server[1]);
    ::close(to_server[1]);
    std::ostringstream errors;
    // Run blocks until the input ends, so it gets a thread of its own and the main thread is free
    // to print while it serves.
    std::thread server([&] {
      ZktMcpServer::Run({"--allow", a_}, to_server[0], STDOUT_FILENO, errors, "1", std::nullopt);
    });
    char c = 0;
    // Waits until the parent has read the first answer, which proves that the takeover is in place
    // before anything is printed.
    if (::read(go[0], &c, 1) == 1) {
      std::printf("stray printf\n");
      std::cout << "stray cout" << std::endl;
      // Pushes the buffered prints out during serving. Together with the raw write below, this
      // covers the C stream, the iostream and the descriptor itself.
      std::fflush(stdout);
      (void)!::write(STDOUT_FILENO, "stray write\n", 12);
      (void)!::write(ack[1], "k", 1);
    }
    // The join returns once Run has ended and restored descriptor 1, so the next print must reach
    // the parent again.
    server.join();
    std::printf("after\n");
    // _exit does not flush the C streams, so without this the last line would be lost.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(from_server[1]);
  ::close(to_server[0]);
  // Reads one byte at a time so that nothing after the first newline is consumed; the rest is left
  // for the final read.
  auto read_line = [&] {
    std::string line;
    char c;
    while (::read(from_server[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  test_support::WriteAllTo(to_server[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  EXPECT_EQ(read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  (void)!::write(go[1], "g", 1);
  char c = 0;
  // The second request is sent only after the stray prints, so leaked text would show up ahead of
  // the second answer.
  EXPECT_EQ(::read(ack[0], &c, 1), 1);
  test_support::WriteAllTo(to_server[1], R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  ::close(to_server[1]);
  // Reads until the child has exited. This needs the parent's own writing end closed, as done
  // after the fork, or the read would never end.
  std::string rest = test_support::ReadAllFrom(from_server[0]);
  EXPECT_EQ(rest, R"({"jsonrpc":"2.0","id":2,"result":{}})" "\nafter\n");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {from_server[0], go[0], go[1], ack[0], ack[1]}) ::close(fd);
}

TEST_F(ServerEntry, AClosedOutputEndsTheServerWithExitCode2) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  // The short request fits in the pipe's buffer, so it can be written and the pipe closed before
  // the server starts reading.
  test_support::WriteAllTo(in[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ::close(in[1]);
  std::ostringstream errors;
  // With no reader left, writing the answer fails. Run ignores SIGPIPE, so the failure arrives as
  // an error and the test process is not killed.
  EXPECT_EQ(ZktMcpServer::Run({"--allow", a_}, in[0], out[1], errors, "1"), 2);
  EXPECT_EQ(errors.str().rfind("zkt mcp: cannot write the answer: ", 0), 0u) << errors.str();
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace tarnik::qor::mcp
