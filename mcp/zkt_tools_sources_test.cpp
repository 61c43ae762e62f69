/*
 * Tests that build a scratch folder tree, call the tools on it and compare the JSON answers with
 * what the tree holds. The fixture makes an allowed and an outside folder and hands tests a tool
 * set confined to the allowed one. Test bodies lay out containers, links and pipes first, then
 * call `zkt_sources`, and follow the returned cursors through `zkt_next` where an answer is cut.
 * Two tests also call `zkt_search`, to show that a search refuses links which the listing leaves
 * out. The listing's order, paging, stale marks and confinement to its folders are pinned this
 * way, often down to the exact text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "container/format/sidecar_test_support.h"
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

// Keeps the order of the answer, so comparing with a vector checks the walk order as well as the
// set of containers.
std::vector<std::string> Paths(const Json& answer) {
  std::vector<std::string> paths;
  for (const Json& s : answer["sources"]) paths.push_back(s["path"].get<std::string>());
  return paths;
}

// Sets a file's modification time to `seconds` after the epoch.
void Touch(const std::string& path, time_t seconds) {
  // Access and modification time both get the value. With AT_SYMLINK_NOFOLLOW a link would be
  // dated itself rather than the file it leads to.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The base of the tests here: a new scratch tree for each test, with `outside_` beside `allowed_`
// so that a link can lead out of the permitted folder.
class Listing : public ::testing::Test {
 protected:
  // Call it after the tree is laid out or before, but pass a small `max_bytes` to force a page to
  // end on size; the default of 65,536 is the figure quoted in the paging notice. Without
  // `samples` no sample folder is configured.
  ZktTools Tools(std::optional<std::string> samples = std::nullopt, int32_t max_bytes = 65536) {
    return ZktTools(ZktSandbox::Create({allowed_}), ZktLimits{10000, max_bytes}, samples, 0);
  }
  // Must stay the first member: the initializers of the two paths below call it, and members are
  // initialized in order of declaration.
  ScratchDir dir_;
  // Resolved through RealPath because tests build expected paths by appending to this string; a
  // link in the path of the scratch folder would otherwise make them differ from resolved ones.
  std::string allowed_ = *ZktSandbox::RealPath(dir_.Mkdir("allowed"));
  std::string outside_ = *ZktSandbox::RealPath(dir_.Mkdir("outside"));
};

TEST_F(Listing, AnEmptyFolderListsNothing) {
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_sources", Json::object());
  // The whole text is compared, so the order of the keys and the absence of further keys are
  // checked too.
  EXPECT_EQ(SerializeJson(answer), R"({"zkt":"1","tool":"zkt_sources","status":"ok","allowedFolders":[")" + allowed_ +
                                       R"("],"sources":[],"offset":0,"returned":0,"outputTruncated":false})");
  EXPECT_EQ(ZktTools::Summarize(answer), ".tnkz 0 個（許可フォルダ）・サンプル 0 個。");
}

TEST_F(Listing, DescribesContainersInWalkOrder) {
  std::string app = BuildContainer(allowed_ + "/app.log", "one\ntwo\nthree\n");
  BuildContainer(allowed_ + "/sub/b.log", "b\n");
  BuildContainer(allowed_ + "/sub/deeper/c.log", "c\n");
  BuildContainer(allowed_ + "/.hidden/h.log", "h\n");
  BuildContainer(allowed_ + "/Z/z.log", "z\n");
  BuildContainer(outside_ + "/o.log", "o\n");
  // A link to a folder is not walked: b.log.tnkz and c.log.tnkz appear once below, under `sub`,
  // and not again under `sublink`.
  fs::create_symlink(allowed_ + "/sub", allowed_ + "/sublink");
  // These two links differ in where they lead. The one to the outside folder is left out of the
  // listing, while the relative one that stays inside is listed under its own name.
  fs::create_symlink(outside_ + "/o.log.tnkz", allowed_ + "/out.tnkz");
  fs::create_symlink("sub/b.log.tnkz", allowed_ + "/in.tnkz");
  dir_.Write("allowed/old.tnkz", "TNKZ\x04\0\0\0 an older container");
  dir_.Write("allowed/.x.tnkz", "");
  dir_.Write("allowed/a.tnkz.txt", "not a container");
  ::mkfifo((allowed_ + "/pipe.tnkz").c_str(), 0600);
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_sources", Json::object());
  // A folder's own files come before its subfolders, and names sort so that `Z` precedes `sub`.
  // The hidden file .x.tnkz is listed, but nothing from the folder .hidden is; a.tnkz.txt is
  // missing because its name does not end in .tnkz.
  EXPECT_EQ(Paths(answer), (std::vector<std::string>{
                               allowed_ + "/.x.tnkz", allowed_ + "/app.log.tnkz", allowed_ + "/in.tnkz",
                               allowed_ + "/old.tnkz", allowed_ + "/pipe.tnkz", allowed_ + "/Z/z.log.tnkz",
                               allowed_ + "/sub/b.log.tnkz", allowed_ + "/sub/deeper/c.log.tnkz"}));
  const Json& first = answer["sources"][1];
  struct stat st{};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(app);
  ASSERT_TRUE(metadata);
  // The counts describe the text, not the container: "one\n", "two\n" and "three\n" are 4 + 4 + 6
  // = 14 bytes in 3 lines, while the outer `bytes` is the container's size on disk.
  EXPECT_EQ(SerializeJson(first), R"({"path":")" + app + R"(","sample":false,"bytes":)" + std::to_string(st.st_size) +
                                      R"(,"readable":true,"createdAt":")" + metadata->CreatedAt() +
                                      R"(","fileCount":1,"fileBytes":14,"fileLines":3,"filesReturned":1,)"
                                      R"("filesTruncated":false,"files":[{"name":"app.log","bytes":14,"lines":3}],"stale":false})");
  // A link inside is listed where it was found and read where it leads.
  EXPECT_EQ(answer["sources"][2]["files"][0]["name"], "b.log");
  const Json& old = answer["sources"][3];
  EXPECT_EQ(old["readable"], false);
  EXPECT_EQ(old["notice"], "古い形式か壊れていて読めません（利用者に作り直してもらってください）");
  EXPECT_EQ(old["fileCount"], 0);
  // Entry 4 is the pipe. It is reported as unreadable, and the call has to return even though
  // nothing writes to the pipe; a plain blocking open for reading would wait for a writer.
  EXPECT_EQ(answer["sources"][4]["readable"], false);
  EXPECT_EQ(answer["returned"], 8);
  EXPECT_FALSE(answer.contains("nextCursor"));

  // A relative folder is taken from the allowed folder, and the paths in the answer stay absolute.
  Json narrowed = tools.Call("zkt_sources", Json::parse(R"({"folder":"sub"})"));
  EXPECT_EQ(Paths(narrowed), (std::vector<std::string>{allowed_ + "/sub/b.log.tnkz", allowed_ + "/sub/deeper/c.log.tnkz"}));
}

TEST_F(Listing, StaleWhenTheSourceIsNewer) {
  std::string fresh = BuildContainer(allowed_ + "/fresh.log", "x\n");
  std::string changed = BuildContainer(allowed_ + "/changed.log", "x\n");
  std::string gone = BuildContainer(allowed_ + "/gone.log", "x\n");
  // Far ahead of the present time that fresh.log got when it was written, so this container is the
  // newer of the two.
  Touch(fresh, 2'000'000'000);
  Touch(changed, 1'000'000'000);
  // One second later than its container is enough to make it stale.
  Touch(allowed_ + "/changed.log", 1'000'000'001);
  // A source that is gone has no time to compare; the expected mark is false, not null.
  fs::remove(allowed_ + "/gone.log");
  WriteContainer(allowed_ + "/elsewhere.tnkz", "x\n", {Src("plain", outside_ + "/x.log", 2)});
  dir_.Write("outside/x.log", "x\n");
  // An archive member is judged by its archive; a link to outside is not examined.
  WriteContainer(allowed_ + "/member.tnkz", "x\n", {Src("zipEntry", "arch.zip!in/x.log", 2)});
  // The archive keeps its present time while the container is dated far back below, so the member
  // counts as stale.
  dir_.Write("allowed/arch.zip", "zip");
  Touch(allowed_ + "/member.tnkz", 1'000'000'000);
  WriteContainer(allowed_ + "/linked.tnkz", "x\n", {Src("plain", "link.log", 2)});
  fs::create_symlink(outside_ + "/x.log", allowed_ + "/link.log");
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_sources", Json::object());
  // Keyed by file name so the checks don't depend on order. Looking up an absent name yields a
  // null value, so for the two outside cases it is the `staleNote` check that proves the container
  // was listed.
  std::map<std::string, Json> stale;
  for (const Json& s : answer["sources"]) stale[fs::path(s["path"].get<std::string>()).filename()] = s;
  EXPECT_EQ(stale["fresh.log.tnkz"]["stale"], false);
  EXPECT_EQ(stale["changed.log.tnkz"]["stale"], true);
  EXPECT_EQ(stale["gone.log.tnkz"]["stale"], false);
  EXPECT_EQ(stale["member.tnkz"]["stale"], true);
  for (const char* name : {"elsewhere.tnkz", "linked.tnkz"}) {
    EXPECT_TRUE(stale[name]["stale"].is_null()) << name;
    EXPECT_EQ(stale[name]["staleNote"], "元ファイルが許可フォルダの外にあるので、.tnkz より新しいかは調べていません");
  }
  EXPECT_FALSE(stale["fresh.log.tnkz"].contains("staleNote"));
  EXPECT_NE(ZktTools::Summarize(answer).find("stale: true のものは元ファイルの方が新しい"), std::string::npos);
}

TEST_F(Listing, MembersOfAMergedContainerCountTheirOwnLines) {
  WriteContainer(allowed_ + "/both.tnkz", "a1\na2\nb1\nb2\nb3\n",
                 {Src("plain", "logs/a.log", 6, {}, {}, 6, 0, 6, 0), Src("plain", "logs/b.log", 9, {}, {}, 9, 6, 9, 2)});
  ZktTools tools = Tools();
  Json answer = tools.Call("zkt_sources", Json::object());
  const Json& both = answer["sources"][0];
  EXPECT_EQ(SerializeJson(both["files"]),
            R"([{"name":"logs/a.log","bytes":6,"lines":2},{"name":"logs/b.log","bytes":9,"lines":3}])");
  EXPECT_EQ(both["fileLines"], 5);
  EXPECT_EQ(both["fileBytes"], 15);
  // The source files do not exist, but their paths lie inside the allowed folder, so the mark is a
  // boolean rather than null.
  EXPECT_TRUE(both["stale"].is_boolean());
}

TEST_F(Listing, PagesOfTwoHundredContainers) {
  // One more than a page holds. The zero-padded numbers make name order equal to numeric order,
  // which leaves c200 for the second page; the files are not valid containers and still count.
  for (int i = 0; i < 201; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "allowed/c%03d.tnkz", i);
    dir_.Write(name, "x");
  }
  ZktTools tools = Tools();
  Json first = tools.Call("zkt_sources", Json::object());
  EXPECT_EQ(first["returned"], 200);
  EXPECT_EQ(first["outputTruncated"], true);
  EXPECT_EQ(first["nextOffset"], 200);
  // The page ends between two containers, so there is no position inside one to resume from.
  EXPECT_FALSE(first.contains("nextFileOffset"));
  EXPECT_EQ(first["notice"], ".tnkz が多いので 200 個ずつ返します。続きは nextCursor を zkt_next に渡してください（folder で絞ることもできます）");
  // The cursor carries the tool and its position; an extra argument does not make the call fail.
  Json next = tools.Call("zkt_next", Json{{"cursor", first["nextCursor"]}, {"ignored", 1}});
  EXPECT_EQ(next["tool"], "zkt_sources");
  EXPECT_EQ(next["offset"], 200);
  EXPECT_EQ(Paths(next), std::vector<std::string>{allowed_ + "/c200.tnkz"});
  EXPECT_EQ(next["outputTruncated"], false);
  EXPECT_FALSE(next.contains("nextCursor"));
}

TEST_F(Listing, PagesThroughTheMembersOfALargeContainer) {
  std::vector<SidecarSource> sources;
  // Three bytes per member give the total of 15,000 that is expected even on a page that lists
  // 1,000 of them.
  for (int i = 0; i < 5000; ++i) sources.push_back(Src("plain", "f" + std::to_string(i) + ".log", 0, {}, {}, 3));
  WriteContainer(allowed_ + "/many.tnkz", "x\n", sources);
  WriteContainer(allowed_ + "/next.tnkz", "x\n", {Src("plain", "n.log", 0, {}, {}, 1)});
  ZktTools tools = Tools();
  Json first = tools.Call("zkt_sources", Json::object());
  ASSERT_EQ(first["returned"], 1);
  const Json& many = first["sources"][0];
  EXPECT_EQ(many["fileCount"], 5000);
  EXPECT_EQ(many["fileBytes"], 15000);
  EXPECT_EQ(many["filesReturned"], 1000);
  EXPECT_EQ(many["filesTruncated"], true);
  EXPECT_EQ(many["files"][999]["name"], "f999.log");
  // Still 0 because the same container continues on the next page; the file offset alone moves on.
  EXPECT_EQ(first["nextOffset"], 0);
  EXPECT_EQ(first["nextFileOffset"], 1000);
  EXPECT_EQ(first["notice"], "収録ファイルが多いので、1 回に 1,000 本・65,536 バイトまでを返します（fileCount・fileBytes・fileLines は全部の値）。"
                             "続きは nextCursor を zkt_next に渡してください（nextOffset を offset に・nextFileOffset を fileOffset に入れても同じ）");
  EXPECT_EQ(ZktTools::Summarize(first),
            ".tnkz 1 個（許可フォルダ）・サンプル 0 個。many.tnkz は収録ファイル 5,000 本のうち 1〜1,000 本目を返しました。"
            "続きは nextCursor を zkt_next に。");
  std::optional<McpCursor::Decoded> cursor = McpCursor::Decode(first["nextCursor"].get<std::string>());
  ASSERT_TRUE(cursor);
  EXPECT_EQ(SerializeJson(cursor->Args), R"({"offset":0,"fileOffset":1000})");

  // Paging on to the end: every member once, then the next container.
  std::vector<std::string> names;
  for (const Json& f : many["files"]) names.push_back(f["name"]);
  // A copy, so that reassigning it in the loop leaves `first`, into which `many` refers,
  // untouched.
  Json page = first;
  int pages = 1;
  while (page.contains("nextCursor")) {
    page = tools.Call("zkt_next", Json{{"cursor", page["nextCursor"]}});
    ASSERT_EQ(page["status"], "ok");
    for (const Json& s : page["sources"]) {
      if (s["path"] == allowed_ + "/many.tnkz") {
        // `pages` counts the answers received so far, so the second answer must start at 1,000 and
        // the third at 2,000.
        EXPECT_EQ(s["fileOffset"], 1000 * pages);
        for (const Json& f : s["files"]) names.push_back(f["name"]);
      }
    }
    ++pages;
  }
  EXPECT_EQ(names.size(), 5000u);
  EXPECT_EQ(names[4999], "f4999.log");
  EXPECT_EQ(page["sources"].back()["path"], allowed_ + "/next.tnkz");
}

TEST_F(Listing, AContainerWhoseFirstMemberNoLongerFitsWaitsForTheNextPage) {
  std::vector<SidecarSource> small;
  // Starting at 10 keeps the names equally long. An entry such as
  // {"name":"a10.log","bytes":1,"lines":1} takes about 38 bytes, so twenty take some 760, and the
  // 300-byte name in b.tnkz no longer fits within 1,024.
  for (int i = 0; i < 20; ++i) small.push_back(Src("plain", "a" + std::to_string(10 + i) + ".log", 0, {}, {}, 1));
  WriteContainer(allowed_ + "/a.tnkz", "x\n", small);
  WriteContainer(allowed_ + "/b.tnkz", "x\n", {Src("plain", std::string(300, 'b'), 0, {}, {}, 1)});
  ZktTools tools = Tools(std::nullopt, 1024);
  Json first = tools.Call("zkt_sources", Json::object());
  EXPECT_EQ(Paths(first), std::vector<std::string>{allowed_ + "/a.tnkz"});
  EXPECT_EQ(first["sources"][0]["filesTruncated"], false);
  // b.tnkz is put off whole instead of being listed with no files, so the next page starts at
  // container 1 with no file offset.
  EXPECT_EQ(first["nextOffset"], 1);
  EXPECT_FALSE(first.contains("nextFileOffset"));
  Json second = tools.Call("zkt_next", Json{{"cursor", first["nextCursor"]}});
  EXPECT_EQ(Paths(second), std::vector<std::string>{allowed_ + "/b.tnkz"});
  // The first member of a page is always listed, however long.
  EXPECT_EQ(second["sources"][0]["filesReturned"], 1);
  EXPECT_FALSE(second.contains("nextCursor"));
}

// A container link into a chain of links that doubles at every level (b0 ->
// ., bi -> b(i-1)/b(i-1)) is refused at once, not walked 2^30 times.
TEST_F(Listing, ALinkThatMultipliesIsRefusedAtOnce) {
  BuildContainer(allowed_ + "/app.log", "a\n");
  const std::string bomb = dir_.Mkdir("allowed/bomb");
  fs::create_symlink(".", bomb + "/b0");
  for (int i = 1; i <= 30; ++i) {
    std::string below = "b" + std::to_string(i - 1);
    fs::create_symlink(below + "/" + below, bomb + "/b" + std::to_string(i));
  }
  fs::create_symlink("bomb/b30/app.log.tnkz", allowed_ + "/boom.tnkz");
  ZktTools tools = Tools();
  int64_t lookups = 0;
  // Counts path lookups and throws past 100,000, which turns an endless walk into a failure
  // instead of a hang.
  ZktSandbox::ObserveLookupsForTesting([&](const std::string&) {
    if (++lookups > 100'000) throw std::runtime_error("the walk does not end");
  });
  Json listing = tools.Call("zkt_sources", Json::object());
  Json search = tools.Call("zkt_search", Json::parse(R"({"source":"boom.tnkz","stages":[{"grep":"a"}]})"));
  // Removed before the test ends, since the callback refers to the local `lookups`.
  ZktSandbox::ObserveLookupsForTesting({});
  EXPECT_EQ(listing["status"], "ok") << listing;
  // The refused link is left out and the listing still succeeds; one bad entry does not spoil the
  // answer.
  EXPECT_EQ(Paths(listing), std::vector<std::string>{allowed_ + "/app.log.tnkz"});
  EXPECT_EQ(search["status"], "invalid_input") << search;
  EXPECT_EQ(search["error"], "zkt_search: 許可フォルダの外なので使えません: boom.tnkz。許可フォルダ: " + allowed_);
}

// A writer swaps, inside the allowed folder, a folder for a link to an
// outside folder and a pipe named like a container for a link to an outside
// container, while listings run: no outside name, size or time is listed.
TEST_F(Listing, SwappingInLinksListsNothingOutside) {
  for (int i = 0; i < 20; ++i) dir_.Write("outside/deep/secret-" + std::to_string(i) + ".tnkz", "s");
  // Its unusual size marks a leak: reached through the swapped name f.tnkz, this file would show
  // an inside path, and the size alone would give it away.
  dir_.Write("outside/big.tnkz", std::string(77'777, 'b'));
  dir_.Write("allowed/sw/inside.tnkz", "i");
  fs::create_symlink(outside_ + "/deep", allowed_ + "/sw-other");
  ASSERT_EQ(::mkfifo((allowed_ + "/f.tnkz").c_str(), 0600), 0);
  fs::create_symlink(outside_ + "/big.tnkz", allowed_ + "/f-other");
  // Names after the swapped ones keep the walk busy between its look at an
  // entry and its use of it.
  for (int i = 0; i < 300; ++i) dir_.Write("allowed/t" + std::to_string(1000 + i), "");
  ZktTools tools = Tools();
  int64_t calls = 0;
  int64_t leaks = 0;
  {
    // Both swappers live in this block, so they are destroyed before the final count is checked.
    test_support::NameSwapper folders(allowed_ + "/sw", allowed_ + "/sw-other");
    test_support::NameSwapper files(allowed_ + "/f.tnkz", allowed_ + "/f-other");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Ends after 400 listings or two seconds, whichever comes first, as the race has no natural
    // end.
    while (calls < 400 && std::chrono::steady_clock::now() < until) {
      ++calls;
      Json answer = tools.Call("zkt_sources", Json::object());
      ASSERT_EQ(answer["status"], "ok") << answer;
      for (const Json& source : answer["sources"]) {
        bool leak = source["path"].get<std::string>().find("secret") != std::string::npos || source["bytes"] == 77'777;
        if (leak) ADD_FAILURE() << source;
        leaks += leak ? 1 : 0;
      }
      // A few failures are enough to show the problem; stopping keeps the output short.
      if (leaks > 5) break;
    }
  }
  EXPECT_EQ(leaks, 0) << "in " << calls << " listings";
}

TEST_F(Listing, SamplesComeLastUnlessAFolderIsAsked) {
  // A sibling of the allowed folder, so its containers can appear only because it is passed to
  // `Tools` as the sample folder.
  std::string samples = *ZktSandbox::RealPath(dir_.Mkdir("samples"));
  BuildContainer(samples + "/demo.log", "d\n");
  fs::create_symlink(outside_, samples + "/outlink");
  dir_.Write("outside/o.tnkz", "o");
  // Neither this link nor `outlink` may bring anything from the outside folder into the listing.
  fs::create_symlink(outside_ + "/o.tnkz", samples + "/o.tnkz");
  BuildContainer(allowed_ + "/z.log", "z\n");
  ZktTools tools = Tools(samples);
  Json all = tools.Call("zkt_sources", Json::object());
  EXPECT_EQ(Paths(all), (std::vector<std::string>{allowed_ + "/z.log.tnkz", samples + "/demo.log.tnkz"}));
  EXPECT_EQ(all["sources"][1]["sample"], true);
  EXPECT_EQ(all["sources"][1]["stale"], false);
  EXPECT_EQ(ZktTools::Summarize(all), ".tnkz 1 個（許可フォルダ）・サンプル 1 個。");
  // "." is the allowed folder itself: the same containers as before, but naming a folder drops the
  // samples.
  Json folder = tools.Call("zkt_sources", Json::parse(R"({"folder":"."})"));
  EXPECT_EQ(Paths(folder), std::vector<std::string>{allowed_ + "/z.log.tnkz"});
  // Samples may be searched, but only the samples.
  Json outside = tools.Call("zkt_search", Json::parse(R"({"source":")" + samples + R"(/o.tnkz","stages":[{"grep":"o"}]})"));
  EXPECT_EQ(outside["status"], "invalid_input");
}

}  // namespace
}  // namespace tarnik::qor::mcp
