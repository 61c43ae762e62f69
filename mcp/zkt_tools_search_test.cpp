/*
 * Runs the search, count, paging and listing tools through ZktTools::Call on real containers in a
 * scratch folder, and checks the JSON that comes back. The fixture builds one container from a
 * generated log whose pattern fixes the expected line numbers and counts, and some tests add
 * containers of their own. A ZktTools object holds the remembered results, so tests of caching and
 * cursors make their calls on the same object. Other tests change the container, its name or its
 * lock between or during calls, to see what an answer then contains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "container/container_lock.h"
#include "container/format/sidecar_test_support.h"
#include "core/search/regex.h"
#include "mcp/mcp_cursor.h"
#include "mcp/mcp_test_support.h"
#include "mcp/zkt_tools.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::mcp {
namespace {

namespace fs = std::filesystem;
using qor::test_support::Src;
using test_support::BuildContainer;
using test_support::WriteContainer;

// 40 log lines: an ERROR every fourth line, jobs that start and end, a
// client address and a mail address on every line.
std::string LogText() {
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    // Gives 10 ERROR lines, 4, 8 and so on up to 40, and 30 INFO lines. Many expected totals below
    // rest on this split.
    std::string level = i % 4 == 0 ? "ERROR" : "INFO";
    // Among the ERROR lines j1 falls on 4, 16, 28 and 40, j0 on 12, 24 and 36, and j2 on 8, 20 and
    // 32.
    std::string job = "job=j" + std::to_string(i % 3);
    std::string event = i % 10 == 1 ? "job start" : i % 10 == 5 ? "job end" : "step";
    text += "2024-05-01 " + level + " " + event + " " + job + " from 10.0.0." + std::to_string(i) + " user" +
            std::to_string(i % 5) + "@example.com n=" + std::to_string(i) + "\n";
  }
  return text;
}

// The numbers are those within the member, in the order of the hits, so a comparison checks the
// order as well.
std::vector<int64_t> LinesOf(const Json& answer) {
  std::vector<int64_t> lines;
  for (const Json& hit : answer["hits"]) lines.push_back(hit["line"].get<int64_t>());
  return lines;
}

// The members depend on their order of declaration: allowed_ is made inside dir_, and the
// constructor body builds the container in allowed_ once both exist.
class ToolBodies : public ::testing::Test {
 protected:
  ToolBodies() { container_ = BuildContainer(allowed_ + "/app.log", LogText()); }
  // Each call makes a new object with nothing remembered, so the first search on it is expected to
  // report cached as false. limits, hits and configuration let a test tighten one bound at a time.
  ZktTools Tools(ZktLimits limits = {}, int32_t hits = 0, const app::RunConfiguration& configuration = {}) {
    return ZktTools(ZktSandbox::Create({allowed_}), limits, std::nullopt, hits, configuration);
  }
  // more is raw JSON placed after the source and a comma. It has to begin with a member, without
  // the outer braces; further members can follow after commas.
  Json Search(ZktTools& tools, const std::string& more) {
    return tools.Call("zkt_search", Json::parse(R"({"source":"app.log.tnkz",)" + more + "}"));
  }

  ScratchDir dir_;
  // Answers give resolved paths. Resolving the folder here keeps the comparisons with container_
  // true even where the scratch folder is reached through a link.
  std::string allowed_ = *ZktSandbox::RealPath(dir_.Mkdir("allowed"));
  std::string container_;
};

TEST_F(ToolBodies, SearchReturnsHitsWithTheirFileAndLine) {
  ZktTools tools = Tools();
  // The second grep narrows the first: of the ten ERROR lines, the four with j1 remain.
  Json answer = Search(tools, R"("stages":[{"grep":"ERROR"},{"grep":"j1"}])");
  ASSERT_EQ(answer["status"], "ok") << answer;
  EXPECT_EQ(answer["source"], container_);
  EXPECT_EQ(answer["shape"], "lines");
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(LinesOf(answer), (std::vector<int64_t>{4, 16, 28, 40}));
  // Compared as serialized text, so the order of the members is checked along with their values.
  EXPECT_EQ(SerializeJson(answer["hits"][0]),
            R"({"file":"app.log","line":4,"text":"2024-05-01 ERROR step job=j1 from 10.0.0.4 user4@example.com n=4"})");
  EXPECT_EQ(answer["resultStatus"], "complete");
  EXPECT_EQ(answer["outputTruncated"], false);
  EXPECT_FALSE(answer.contains("nextCursor"));
  EXPECT_FALSE(answer.contains("notices"));
  EXPECT_FALSE(answer.contains("countOnly"));
  EXPECT_EQ(answer["cached"], false);
  EXPECT_EQ(ZktTools::Summarize(answer), "4 行のうち 1〜4 件目を返しました。");
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Fixes the names and the order of the members of a plain, complete answer. Optional ones such
  // as notices, nextCursor and countOnly must not show up in it.
  EXPECT_EQ(keys, (std::vector<std::string>{"zkt", "tool", "status", "source", "shape", "total", "offset", "returned", "hits",
                                            "searchTruncated", "outputTruncated", "resultStatus", "masked", "cached",
                                            "elapsedMs"}));
}

TEST_F(ToolBodies, PresentationArgumentsReuseTheRememberedResult) {
  ZktTools tools = Tools();
  const std::string stages = R"("stages":[{"grep":"ERROR"}])";
  EXPECT_EQ(Search(tools, stages)["cached"], false);
  // Each string starts with a comma because it is appended to the stages. None of these arguments
  // changes which lines are found, so the first search serves them all.
  for (const char* more : {R"(,"limit":3)", R"(,"context":1)", R"(,"mask":["ipv4"])", R"(,"offset":2)", R"(,"maxBytes":2000)"}) {
    EXPECT_EQ(Search(tools, stages + more)["cached"], true) << more;
  }
  // Members in another order make another key.
  EXPECT_EQ(Search(tools, R"("stages":[{"ignoreCase":false,"grep":"ERROR"}])")["cached"], false);
  // The two most recent results are kept; a third evicts the oldest.
  EXPECT_EQ(Search(tools, R"("stages":[{"grep":"INFO"}])")["cached"], false);
  // By now the reordered ERROR search and the INFO search are held, so this one runs again and
  // pushes out the reordered one. INFO is still there for the next line.
  EXPECT_EQ(Search(tools, stages)["cached"], false);
  EXPECT_EQ(Search(tools, R"("stages":[{"grep":"INFO"}])")["cached"], true);
}

TEST_F(ToolBodies, AReplacedContainerIsSearchedAgain) {
  ZktTools tools = Tools();
  const std::string stages = R"("stages":[{"grep":"ERROR"}])";
  EXPECT_EQ(Search(tools, stages)["cached"], false);
  // The same bytes and times under a new inode, moved over the old one.
  struct stat before{};
  ASSERT_EQ(::stat(container_.c_str(), &before), 0);
  fs::copy_file(container_, container_ + ".new");
  // With the times copied to the nanosecond, the path, length, modification time and device all
  // match the remembered key. The inode is left to tell the files apart, and it must differ
  // because both files exist until the rename.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (container_ + ".new").c_str(), times, 0), 0);
  fs::rename(container_ + ".new", container_);
  EXPECT_EQ(Search(tools, stages)["cached"], false);
}

// While an append rewrites a container in place (it holds the container's
// exclusive lock), a call waits for it; one whose wait ends first is
// answered as a failure, and the listing says why the container cannot be
// read now. Once the append lets go, the container is read again.
TEST_F(ToolBodies, AContainerBeingAppendedToInPlaceIsWaitedFor) {
  // Two tries at the lock, so that the test need not wait the full time.
  app::RunConfiguration brief;
  brief.LockAttempts = 2;
  ZktTools tools = Tools({}, 0, brief);
  const std::string stages = R"("stages":[{"grep":"ERROR"}])";
  PosixFile appender(::open(container_.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(ContainerLock::WriteThrough(appender, 1));
  // Both calls are made while the lock is held; their answers are checked afterwards.
  Json waited = Search(tools, stages);
  Json listed = tools.Call("zkt_sources", Json::object());
  EXPECT_EQ(waited["status"], "failed") << waited;
  EXPECT_EQ(waited["error"], "この .tnkz はまだ別の zkt が書いています: " + container_ +
                                 "。しばらくしてからもう一度試してください");
  ASSERT_EQ(listed["sources"].size(), 1u) << listed;
  EXPECT_EQ(listed["sources"][0]["readable"], false);
  EXPECT_EQ(listed["sources"][0]["notice"], "別の zkt が書いている最中で読めません（しばらくしてからもう一度）");
  ContainerLock::Unlock(appender);
  // The same tools object now finds all ten lines, so the failed call left nothing behind that a
  // later search would pick up.
  EXPECT_EQ(LinesOf(Search(tools, stages)), (std::vector<int64_t>{4, 8, 12, 16, 20, 24, 28, 32, 36, 40}));
}

TEST_F(ToolBodies, PagesThroughCursorsToTheEnd) {
  ZktTools tools = Tools();
  // 30 hits at 7 a page make five pages, the last with two hits.
  Json page = Search(tools, R"("stages":[{"grep":"INFO"}],"limit":7)");
  EXPECT_EQ(page["total"], 30);
  EXPECT_EQ(page["nextOffset"], 7);
  EXPECT_EQ(page["resultStatus"], "outputTruncated");
  EXPECT_EQ(page["notices"], JsonStrings({"返す量の上限で切りました。続きは nextCursor を zkt_next に渡すと取れます（nextOffset を offset に入れても同じ）"}));
  EXPECT_EQ(ZktTools::Summarize(page), "30 行のうち 1〜7 件目を返しました。続きは offset=7。");
  std::vector<int64_t> all = LinesOf(page);
  while (page.contains("nextCursor")) {
    page = tools.Call("zkt_next", Json{{"cursor", page["nextCursor"]}});
    ASSERT_EQ(page["status"], "ok");
    EXPECT_EQ(page["tool"], "zkt_search");
    // The cursor carries the original stages, so following pages come from the remembered result
    // without another search.
    EXPECT_EQ(page["cached"], true);
    for (int64_t line : LinesOf(page)) all.push_back(line);
  }
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(all.back(), 39);
  // The status describes the page at hand: earlier pages said outputTruncated, and the last one
  // has nothing left to offer.
  EXPECT_EQ(page["resultStatus"], "complete");
}

// A ".." in a source, a folder or a forged cursor is text: whether the
// outside name it passes over exists decides nothing, and nothing outside
// the allowed folder is looked up on the way.
TEST_F(ToolBodies, OutsideNamesDecideNothing) {
  const std::string root = fs::path(allowed_).parent_path().string();
  dir_.Write("outside/file", "like a system file");
  ZktTools tools = Tools();
  std::vector<std::string> looked;
  // The observer writes into a local vector, so it has to be removed before the test returns. The
  // checks up to that point are EXPECTs, which carry on after a failure; an ASSERT would leave the
  // function with the observer still set.
  ZktSandbox::ObserveLookupsForTesting([&](const std::string& path) { looked.push_back(path); });
  // One name exists as a plain file and the other does not. The system would refuse to step
  // through either with "..", each with its own error, so equal answers show that the path was
  // resolved as text.
  for (const char* name : {"file", "nofile"}) {
    SCOPED_TRACE(name);
    // Read as text, outside/file/../../allowed drops "file" and "outside" in turn and arrives at
    // the allowed folder.
    const std::string via = root + "/outside/" + name + "/../../allowed";
    const Json args{{"source", via + "/app.log.tnkz"}, {"stages", Json::parse(R"([{"grep":"ERROR"}])")}, {"limit", 0}};
    Json search = tools.Call("zkt_search", args);
    EXPECT_EQ(search["status"], "ok") << search;
    EXPECT_EQ(search["total"], 10);
    // This cursor is encoded by hand instead of being taken from an answer, so the path inside it
    // has to pass the same check as a direct argument.
    Json followed = tools.Call("zkt_next", Json{{"cursor", McpCursor::Encode("zkt_search", args)}});
    EXPECT_EQ(followed["status"], "ok") << followed;
    Json listing = tools.Call("zkt_sources", Json{{"folder", via}});
    EXPECT_EQ(listing["status"], "ok") << listing;
    EXPECT_EQ(listing["returned"], 1);
  }
  ZktSandbox::ObserveLookupsForTesting({});
  for (const std::string& path : looked) EXPECT_TRUE(ZktSandbox::IsUnder(path, allowed_)) << path;
}

// A writer swaps the name of a container between a hard link of an inside
// container and a link to an outside one of the same text while the tools
// read it: every read of a call goes through the one file opened when the
// call began, so no member name of the outside container shows anywhere.
TEST_F(ToolBodies, SwappingAContainerForALinkShowsNothingOutside) {
  const std::string outside = *ZktSandbox::RealPath(dir_.Mkdir("outside"));
  // The text is the same as inside; the member name is what differs. The word "secret" in an
  // answer therefore points to the outside container.
  BuildContainer(outside + "/secret-app.log", LogText());
  ASSERT_EQ(::link(container_.c_str(), (allowed_ + "/x.tnkz").c_str()), 0);
  // The link's own name does not contain "secret", so a listing that merely shows the name cannot
  // set off the check.
  fs::create_symlink(outside + "/secret-app.log.tnkz", allowed_ + "/x-other");
  ZktTools tools = Tools();
  const Json search = Json::parse(R"({"source":"x.tnkz","stages":[{"grep":"ERROR"}],"limit":2})");
  // The delimiter J is needed because the key ends in a parenthesis followed by a quote, which
  // would close a plain raw string. The doubled backslash is JSON's escape for one.
  const Json count = Json::parse(R"J({"source":"x.tnkz","stages":[{"grep":"ERROR"}],"key":"(job=\\w+)"})J");
  int64_t calls = 0;
  int64_t leaks = 0;
  {
    // The swapper lives inside these braces, so the swapping is over before the final check.
    test_support::NameSwapper swapper(allowed_ + "/x.tnkz", allowed_ + "/x-other");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Ends after about 1500 calls, two seconds or five leaks, whichever comes first. Each round
    // makes three calls.
    while (calls < 1500 && std::chrono::steady_clock::now() < until && leaks < 5) {
      for (const auto& [tool, args] : {std::pair{"zkt_search", search}, std::pair{"zkt_count", count},
                                       std::pair{"zkt_sources", Json::object()}}) {
        ++calls;
        // The status is not checked, because a call may meet the name while it is the link and be
        // refused. What counts is the text of the answer, including error texts.
        const std::string answer = SerializeJson(tools.Call(tool, args));
        if (answer.find("secret") != std::string::npos) {
          ADD_FAILURE() << answer;
          ++leaks;
        }
      }
    }
  }
  EXPECT_EQ(leaks, 0) << "in " << calls << " calls";
}

TEST_F(ToolBodies, CountOnlyAndOffsetsBeyondTheEnd) {
  ZktTools tools = Tools();
  Json count = Search(tools, R"("stages":[{"grep":"ERROR"}],"limit":0)");
  EXPECT_EQ(count["countOnly"], true);
  EXPECT_EQ(count["returned"], 0);
  // A count-only answer still has hits, as an empty array, so a reader of the answer need not test
  // for the member.
  EXPECT_EQ(count["hits"], Json::array());
  EXPECT_FALSE(count.contains("nextCursor"));
  EXPECT_EQ(ZktTools::Summarize(count), "10 行です（limit: 0＝件数だけ。行は返していません）。");
  // Only ten hits exist, so the page is empty. It must not offer a cursor, which would lead
  // nowhere.
  Json beyond = Search(tools, R"("stages":[{"grep":"ERROR"}],"offset":1234)");
  EXPECT_EQ(beyond["returned"], 0);
  EXPECT_FALSE(beyond.contains("nextCursor"));
  EXPECT_EQ(ZktTools::Summarize(beyond), "10 行です（offset=1,234 より後ろはありません）。");
  Json none = Search(tools, R"("stages":[{"grep":"nothing like this"}])");
  EXPECT_EQ(ZktTools::Summarize(none), "当たりはありません。");
}

TEST_F(ToolBodies, ALongFirstHitIsCutAtWholeCharacters) {
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "あ";
  // Three hits of 3004, 1804 and 9 bytes. The first two are each longer than the budget of 1024.
  BuildContainer(allowed_ + "/long.log", std::string(3000, 'x') + " one\n" + wide + " one\nshort one\n");
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_search", Json::parse(R"({"source":"long.log.tnkz","stages":[{"grep":"one"}],"maxBytes":1024})"));
  ASSERT_EQ(answer["returned"], 1) << answer;
  EXPECT_EQ(answer["hits"][0]["textTruncated"], true);
  EXPECT_EQ(answer["hits"][0]["text"].get<std::string>(), std::string(1024, 'x'));
  EXPECT_EQ(answer["nextOffset"], 1);
  Json next = tools.Call("zkt_next", Json{{"cursor", answer["nextCursor"]}});
  std::string cut = next["hits"][0]["text"];
  // A 342nd character would need 1026 bytes. The cut falls back to a character boundary instead of
  // leaving a broken character at the end.
  EXPECT_EQ(cut.size(), 1023u);  // 341 whole characters of three bytes
  EXPECT_EQ(next["returned"], 1);
  // Just one byte of the 1024 is left after the cut text, too little for "short one", so that hit
  // waits for a third page.
  EXPECT_EQ(next["nextOffset"], 2);
}

TEST_F(ToolBodies, ContextStaysInsideTheHitsMember) {
  WriteContainer(allowed_ + "/both.tnkz", "a1\na2 hit\na3\nb1\nb2 hit\nb3\nb4\n",
                 {Src("plain", "a.log", 13, {}, {}, 13, 0, 13, 0), Src("plain", "b.log", 19, {}, {}, 19, 13, 19, 3)});
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_search", Json::parse(R"({"source":"both.tnkz","stages":[{"grep":"hit"}],"context":2})"));
  ASSERT_EQ(answer["returned"], 2) << answer;
  EXPECT_EQ(SerializeJson(answer["hits"][1]),
            R"({"file":"b.log","line":2,"text":"b2 hit","context":{"before":[{"line":1,"text":"b1"}],"after":[{"line":3,"text":"b3"},{"line":4,"text":"b4"}]}})");
  // The same holds at the other end: the window stops at a3 and does not take in b1.
  EXPECT_EQ(SerializeJson(answer["hits"][0]["context"]),
            R"({"before":[{"line":1,"text":"a1"}],"after":[{"line":3,"text":"a3"}]})");
  // Only the member asked for, named by its last component or whole.
  Json only_b = tools.Call("zkt_search", Json::parse(R"({"source":"both.tnkz","files":["b.log"],"stages":[{"grep":"hit"}]})"));
  EXPECT_EQ(only_b["total"], 1);
  EXPECT_EQ(only_b["hits"][0]["file"], "b.log");
  Json unknown = tools.Call("zkt_search", Json::parse(R"({"source":"both.tnkz","files":["c.log"],"stages":[{"grep":"hit"}]})"));
  EXPECT_EQ(unknown["status"], "invalid_input");
  EXPECT_EQ(unknown["error"], "zkt_search: files の c.log は、この .tnkz の収録ファイルにありません（収録: a.log・b.log）");
}

TEST_F(ToolBodies, SequencesAndBlocks) {
  ZktTools tools = Tools(ZktLimits{5, 65536});
  // Four sequences have eight steps in all, yet they fit a limit of five lines, because a sequence
  // is charged as one line.
  Json sequences = Search(tools, R"("stages":[{"seq":["job start","job end"]}])");
  ASSERT_EQ(sequences["shape"], "sequences") << sequences;
  EXPECT_EQ(sequences["total"], 4);
  EXPECT_EQ(sequences["hits"][0]["line"], 1);
  EXPECT_EQ(sequences["hits"][0]["steps"][1]["line"], 5);
  EXPECT_EQ(sequences["hits"][0]["steps"][1]["word"], "job end");
  EXPECT_EQ(ZktTools::Summarize(sequences), "4 流れのうち 1〜4 件目を返しました。");

  // Blocks of five lines each, cut at the server's five lines an answer.
  Json blocks = Search(tools, R"("stages":[{"seq":["job start","job end"],"range":true}],"limit":3)");
  ASSERT_EQ(blocks["shape"], "blocks") << blocks;
  EXPECT_EQ(blocks["total"], 4);
  EXPECT_EQ(blocks["returned"], 1);
  EXPECT_EQ(SerializeJson(blocks["hits"][0]["block"]["lineCount"]), "5");
  EXPECT_EQ(blocks["hits"][0]["block"]["linesTruncated"], true);
  EXPECT_EQ(blocks["hits"][0]["block"]["lines"].size(), 3u);
  EXPECT_EQ(blocks["outputTruncated"], true);
  EXPECT_EQ(blocks["nextOffset"], 1);
  EXPECT_EQ(blocks["notices"].back(), "ブロックが長いので途中までを返しました（linesTruncated）。maxLines を小さくするか、grep の段で絞ってください");
  Json next = tools.Call("zkt_next", Json{{"cursor", blocks["nextCursor"]}});
  EXPECT_EQ(next["offset"], 1);
  EXPECT_EQ(next["hits"][0]["block"]["startLine"], 11);
}

TEST_F(ToolBodies, TheFirstSequenceOfAPageIsAlwaysReturned) {
  BuildContainer(allowed_ + "/seq.log", "start " + std::string(3000, 'x') + "\nmid\nend\nstart\nend\n");
  ZktTools tools = Tools();
  Json first = tools.Call("zkt_search", Json::parse(R"({"source":"seq.log.tnkz","stages":[{"seq":["start","end"]}],"maxBytes":1024})"));
  ASSERT_EQ(first["returned"], 1) << first;
  const Json& steps = first["hits"][0]["steps"];
  EXPECT_EQ(steps[0]["text"].get<std::string>().size(), 1024u);
  EXPECT_EQ(steps[0]["textTruncated"], true);
  // The first step used up all 1024 bytes. The second is still listed, with its line and word but
  // without text, so the sequence keeps its full number of steps. The mark comes after word.
  EXPECT_EQ(SerializeJson(steps[1]), R"({"line":3,"text":"","word":"end","textTruncated":true})");
  EXPECT_EQ(first["nextOffset"], 1);
  Json second = tools.Call("zkt_next", Json{{"cursor", first["nextCursor"]}});
  EXPECT_EQ(second["returned"], 1);
  EXPECT_EQ(second["hits"][0]["line"], 4);
  EXPECT_FALSE(second.contains("nextCursor"));
}

TEST_F(ToolBodies, MasksChangeOnlyWhatIsReturned) {
  ZktTools tools = Tools();
  Json answer = Search(tools, R"("stages":[{"grep":"10.0.0.4 "}],"mask":["ipv4","email"])");
  ASSERT_EQ(answer["total"], 1) << answer;
  EXPECT_EQ(answer["hits"][0]["text"], "2024-05-01 ERROR step job=j1 from <ipv4> <email> n=4");
  EXPECT_EQ(answer["masked"], true);
  EXPECT_EQ(ZktTools::Summarize(answer), "1 行のうち 1〜1 件目を返しました。伏せ字を当ててあります。");
}

TEST_F(ToolBodies, HitLimitStopsTheSearch) {
  // Ten lines would match, but the search stops at two hits.
  ZktTools tools = Tools({}, 2);
  Json answer = Search(tools, R"("stages":[{"grep":"ERROR"}])");
  EXPECT_EQ(answer["searchTruncated"], true);
  EXPECT_EQ(answer["resultStatus"], "searchTruncated");
  // Engine notices come before this one, so finding it at index 0 also shows that the engine added
  // none of its own.
  EXPECT_EQ(answer["notices"][0],
            "検索が当たりの数の上限（2 件）に達したので打ち切りました。件数は全部ではなく、上限より先は続きでも取れません。"
            "stages で絞るか、zkt mcp を --max-hits を大きくして起動し直してください");
}

TEST_F(ToolBodies, BrokenAndSlowRunsAreAnsweredAsFailures) {
  dir_.Write("allowed/old.tnkz", "TNKZ\x04\0\0\0 older");
  app::RunConfiguration impatient;
  impatient.RegexTimeout = std::chrono::milliseconds(50);
  ZktTools tools = Tools({}, 0, impatient);
  Json old = tools.Call("zkt_search", Json::parse(R"({"source":"old.tnkz","stages":[{"grep":"x"}]})"));
  EXPECT_EQ(old["status"], "failed");
  EXPECT_EQ(old["error"], "この .tnkz は古い形式か壊れていて読めません: " + allowed_ +
                              "/old.tnkz。利用者に RuvEzad の画面か zkt convert で作り直してもらってください");
  // The final "!" makes a match impossible. A backtracking matcher then tries the ways of
  // splitting 40 letters into ones and twos, more than 165 million of them, which goes far beyond
  // the 50 ms allowed.
  BuildContainer(allowed_ + "/slow.log", std::string(40, 'a') + "!\n");
  Json slow = tools.Call("zkt_search", Json::parse(R"({"source":"slow.log.tnkz","stages":[{"grep":"^(a|aa)+$","regex":true}]})"));
  EXPECT_EQ(slow["status"], "failed") << slow;
  std::string error = slow["error"];
  // The beginning and the end are compared; the part between them is left open.
  EXPECT_TRUE(error.starts_with("正規表現の一致に時間がかかりすぎたので打ち切りました（1 行の一致に ")) << error;
  EXPECT_TRUE(error.ends_with("式を簡単にしてください")) << error;
}

TEST_F(ToolBodies, CountRanksValuesWithTheirFirstOccurrence) {
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_count", Json::parse(R"J({"source":"app.log.tnkz","stages":[{"grep":"ERROR"}],"key":"job=(\\w+)"})J"));
  ASSERT_EQ(answer["status"], "ok") << answer;
  EXPECT_EQ(SerializeJson(answer["items"]),
            R"([{"value":"j1","count":4,"first":{"file":"app.log","line":4}},{"value":"j0","count":3,"first":{"file":"app.log","line":12}},{"value":"j2","count":3,"first":{"file":"app.log","line":8}}])");
  EXPECT_EQ(answer["distinct"], 3);
  EXPECT_EQ(answer["counted"], 10);
  EXPECT_EQ(answer["matches"], 10);
  EXPECT_EQ(answer["unit"], "lines");
  EXPECT_EQ(answer["resultStatus"], "complete");
  EXPECT_EQ(ZktTools::Summarize(answer), "3 種類。上位: j1=4、j0=3、j2=3。");

  Json by_value = tools.Call("zkt_count", Json::parse(R"J({"source":"app.log.tnkz","stages":[{"grep":"ERROR"}],"key":"job=(\\w+)","sort":"value","top":2})J"));
  // sort and top are not part of the cache key, so the earlier count is ranked anew without
  // another search.
  EXPECT_EQ(by_value["cached"], true);
  EXPECT_EQ(by_value["items"][0]["value"], "j0");
  EXPECT_EQ(by_value["items"][1]["value"], "j1");
  EXPECT_EQ(by_value["resultStatus"], "topOnly");
  EXPECT_EQ(by_value["nextOffset"], 2);
  Json rest = tools.Call("zkt_next", Json{{"cursor", by_value["nextCursor"]}});
  EXPECT_EQ(rest["tool"], "zkt_count");
  // The cursor kept sort and top as well: in order of value, j2 is what remains after j0 and j1.
  EXPECT_EQ(rest["items"][0]["value"], "j2");
  EXPECT_FALSE(rest.contains("nextCursor"));

  // Masked values that become equal are one value with the counts added.
  Json mails = tools.Call("zkt_count", Json::parse(R"J({"source":"app.log.tnkz","stages":[{"grep":"INFO"}],"key":"(\\S+@\\S+)","mask":["email"]})J"));
  ASSERT_EQ(mails["items"].size(), 1u) << mails;
  // Five different addresses with six INFO lines each are merged into one value with 30. The line
  // shown is the smallest of their first lines.
  EXPECT_EQ(SerializeJson(mails["items"][0]), R"({"value":"<email>","count":30,"first":{"file":"app.log","line":1}})");
  EXPECT_EQ(mails["distinct"], 1);

  ZktTools narrow = Tools(ZktLimits{2, 65536});
  // All 40 lines carry a different number, so there are 40 values. The request for 100 is lowered
  // to the two lines this server allows, while distinct still gives the full number.
  Json capped = narrow.Call("zkt_count", Json::parse(R"J({"source":"app.log.tnkz","stages":[{"grep":"n="}],"key":"n=(\\d+)","top":100})J"));
  EXPECT_EQ(capped["returned"], 2);
  EXPECT_EQ(capped["distinct"], 40);
  EXPECT_EQ(capped["resultStatus"], "topOnly");
  EXPECT_EQ(ZktTools::Summarize(capped).ends_with("全部を数えたうえで上位だけを返しています。"), true);

  Json bad_key = tools.Call("zkt_count", Json::parse(R"({"source":"app.log.tnkz","stages":[{"grep":"x"}],"key":"("})"));
  EXPECT_EQ(bad_key["status"], "invalid_input");
  EXPECT_TRUE(bad_key["error"].get<std::string>().starts_with("zkt_count: key: ")) << bad_key;
  // The message ends with the key as it was given, so the caller can see which expression was
  // refused.
  EXPECT_TRUE(bad_key["error"].get<std::string>().ends_with("（(）")) << bad_key;
}

TEST_F(ToolBodies, CountOverBlocksCountsTheirLines) {
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_count", Json::parse(R"J({"source":"app.log.tnkz","stages":[{"seq":["job start","job end"],"range":true}],"key":"(ERROR|INFO)"})J"));
  ASSERT_EQ(answer["status"], "ok") << answer;
  EXPECT_EQ(answer["unit"], "blockLines");
  // Four blocks of five lines. The count is of the lines inside the blocks, not of the blocks.
  EXPECT_EQ(answer["counted"], 20);
  // Each block holds one ERROR line, on 4, 12, 24 and 32, which leaves 16 of the 20 lines for
  // INFO.
  EXPECT_EQ(SerializeJson(answer["items"][0]), R"({"value":"INFO","count":16,"first":{"file":"app.log","line":1}})");
}

}  // namespace
}  // namespace tarnik::qor::mcp
