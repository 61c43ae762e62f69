// Hand-offs of the built zkt to the viewer program: "-open" written last
// (the request with the pipeline and the result file), "-open" written
// first (the request alone), a missing viewer or one that cannot start, and
// the whole run of a heavy expression over a large input. The tool runs as
// an installed copy inside the test's folder, beside a fake viewer that
// records how it was started. The fake viewer reads what it was given from
// /proc, so these tests need Linux.
#if defined(__linux__)
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/fake_viewer_test_support.h"
#include "runtime/base64.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;
using qor::cli::testing::FakeViewer;
using qor::cli::testing::FakeViewerRecord;

// Checks what the tool passes to a viewer and what it leaves to its own search. The Viewer fixture
// puts a copy of the tool in app, Install places a fake viewer beside it, and Run waits for every
// started viewer so that its record is complete before a test reads it. Bytes builds the expected
// result file, and WholeRun adds large inputs whose refusal message shows that the tool did the
// search itself. This function masks durations that vary between runs, so that "in 0.12s" becomes
// "in #s".
std::string WithoutTimes(const std::string& text) {
  static const std::regex seconds(R"([0-9][0-9./]*s\b)");
  return std::regex_replace(text, seconds, "#s");
}

// Little-endian fields of the result file, for expected contents.
class Bytes {
 public:
  Bytes& I8(uint8_t v) { return Put(v, 1); }
  Bytes& I32(int32_t v) { return Put(static_cast<uint32_t>(v), 4); }
  Bytes& I64(int64_t v) { return Put(static_cast<uint64_t>(v), 8); }
  // One length byte and then the text, so "alpha" becomes 05 and five letters. The text must stay
  // within 255 bytes, or the length would wrap.
  Bytes& Text(const std::string& text) {
    I8(static_cast<uint8_t>(text.size()));
    bytes_ += text;
    return *this;
  }
  // The count is written once and serves both lists, so hits and lines must be equally long. All
  // hit offsets come before all line numbers: two hits take 1 + 4 + 16 + 16 = 37 bytes.
  Bytes& Stage(bool truncated, const std::vector<int64_t>& hits, const std::vector<int64_t>& lines) {
    I8(truncated ? 1 : 0).I32(static_cast<int32_t>(hits.size()));
    for (int64_t h : hits) I64(h);
    for (int64_t l : lines) I64(l);
    return *this;
  }
  const std::string& Str() const { return bytes_; }

 private:
  // Shifting the value out lowest byte first gives the same bytes on any host: I32(1) is 01 00 00
  // 00.
  Bytes& Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

// alpha ERROR one / beta ok / gamma error two / delta ERROR three: lines
// start at 0, 16, 24 and 40; 58 bytes.
const char kLog[] = "alpha ERROR one\nbeta ok\ngamma error two\ndelta ERROR three\n";

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A viewer outlives the zkt that started it; as the nearest reaper of
    // orphans this test can wait for it instead of guessing how long it takes.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    zkt_.Dir().Mkdir("app");
    program_ = zkt_.Dir() / "app/zkt";
    std::error_code ec;
    // A hard link costs no copying but fails across file systems, hence the copy as a second try.
    // A symbolic link would not do: the tool looks for the viewer beside the link's target, which
    // would be the build folder.
    fs::create_hard_link(ZKT_BINARY, program_, ec);
    if (ec) fs::copy_file(ZKT_BINARY, program_, ec);
    ASSERT_FALSE(ec) << ec.message();
    zkt_.Write("a.log", kLog);
    // The viewer's recorded folder has its links resolved, so the expected path must be resolved
    // too, or the two could differ when the temporary folder is reached through a link.
    work_ = fs::canonical(zkt_.Work()).string();
  }
  // Covers tests that start the tool without Run and those that end early; the viewers must be
  // gone before zkt_ is destroyed.
  void TearDown() override { WaitForViewers(); }

  // Runs the installed copy and then waits for every viewer it started.
  ZktResult Run(const std::vector<std::string>& args, ZktRunOptions options = {}) {
    // Overrides any program the caller chose, so a test that needs another path has to call
    // zkt_.Run directly.
    options.Program = program_;
    ZktResult result = zkt_.Run(args, options);
    WaitForViewers();
    return result;
  }
  static void WaitForViewers() {
    int status = 0;
    // Reaps children of any kind until waitpid fails because none is left; a call interrupted by a
    // signal is repeated. It blocks for as long as a viewer is running.
    while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
  }
  FakeViewer Install(const std::string& name = "RuvEzad", int exit_code = 0, const std::string& print = {}) {
    return FakeViewer(zkt_.Dir() / ("app/" + name), zkt_.Dir() / ("record-" + name), exit_code, print);
  }
  // The environment every run of the runner gets.
  std::map<std::string, std::string> RunnerEnv() const {
    // Compared as a whole map with the viewer's environment, so a variable that the tool adds or
    // drops is noticed.
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", zkt_.Home()},
            {"TMPDIR", zkt_.Dir() / "tmp"},
            {"LANG", "en_US.UTF-8"}};
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(zkt_.Dir() / "tmp")) names.push_back(entry.path().string());
    return names;
  }
  // The request JSON of a recorded "--zkq-pipeline" argument.
  static std::string Request(const FakeViewerRecord& record) {
    // Stopping one short of the end keeps the lookup of the value in range when the flag is the
    // last argument. A missing flag gives an empty string, and a value that cannot be decoded
    // gives a text that equals no expected request.
    for (size_t i = 0; i + 1 < record.Args.size(); ++i) {
      if (record.Args[i] == "--zkq-pipeline") return Base64Decode(record.Args[i + 1]).value_or("not base64");
    }
    return {};
  }
  static std::string Grep(const std::string& pattern, bool ignore_case) {
    // The pattern goes in as it is, so it must need no JSON escaping. Requests are compared as
    // text, which makes the order of the members matter.
    return R"({"type":"grep","pattern":")" + pattern + R"(","ignoreCase":)" + (ignore_case ? "true" : "false") +
           R"(,"regex":false,"word":false,"invert":false,"context":0})";
  }

  ZktRunner zkt_;
  std::string program_;
  std::string work_;
};

TEST_F(Viewer, OpenWrittenLastHandsThePipelineAndTheResultFile) {
  FakeViewer viewer = Install();
  struct Case {
    std::vector<std::string> args;
    std::string stages;  // JSON
    std::string limit;   // JSON member or empty
    Bytes after_header;  // stage count onwards
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({{"a.log", "ERROR", "-i", "-head", "2", "-open"},
                   Grep("ERROR", true) + R"(,{"type":"head","count":2})", "",
                   Bytes().I32(2).Stage(false, {0, 24, 40}, {0, 2, 3}).Stage(false, {0, 24}, {0, 2}).I8(0).I8(0), 0});
  cases.push_back({{"a.log", "ERROR", "-uniq", "(\\w+) ERROR", "-open"},
                   Grep("ERROR", false) + R"(,{"type":"uniq","key":"(\\w+) ERROR"})", "",
                   Bytes()
                       .I32(1)
                       .Stage(false, {0, 40}, {0, 3})
                       .I8(1)
                       .I64(2).I64(2).I32(2).I64(0).I8(0).I64(0)  // totals
                       .I32(2).Text("alpha").I64(1).Text("delta").I64(1)
                       .I8(0),
                   0});
  cases.push_back({{"a.log", "ERROR", "-i", "-sort", "^(\\w)", "-open"},
                   Grep("ERROR", true) + R"j(,{"type":"sort","key":"^(\\w)"})j", "",
                   Bytes()
                       .I32(1)
                       .Stage(false, {0, 24, 40}, {0, 2, 3})
                       .I8(0)
                       .I8(1).I32(3).I64(0).I64(0).I64(40).I64(3).I64(24).I64(2),
                   0});
  // Cut off by the limit: the viewer still gets the run, marked truncated.
  cases.push_back({{"a.log", "ERROR", "-i", "-limit", "2", "-open"}, Grep("ERROR", true), R"(,"limit":2)",
                   Bytes().I32(1).Stage(true, {0, 24}, {0, 2}).I8(0).I8(0), 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    // The result file stays after the viewer has ended, so the one from the previous case has to
    // go before exactly one can be expected below.
    for (const std::string& old : TempFiles()) fs::remove(old);
    const ZktResult result = Run(c.args);
    EXPECT_EQ(result.Out, "");
    // The exit code is that of the search, not of the viewer: 2 for the run cut off by the limit,
    // although the hand-off worked.
    EXPECT_EQ(result.Code, c.code) << result;
    EXPECT_EQ(result.Err.find("RuvEzad"), std::string::npos) << result;
    ASSERT_TRUE(viewer.Started());

    const FakeViewerRecord r = viewer.Record();
    ASSERT_EQ(r.Args.size(), 4u);
    EXPECT_EQ(r.Args[0], "--zkq-open");
    EXPECT_EQ(r.Args[1], "--zkq-pipeline");
    // The viewer is given the log itself, by absolute path, and not the container made from it.
    EXPECT_EQ(r.Args[3], work_ + "/a.log");
    const std::vector<std::string> files = TempFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string& file = files[0];
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex("zkq-open-[0-9a-f]{32}\\.zkqh")));
    EXPECT_EQ(Request(r), R"({"version":1,"stages":[)" + c.stages + "]" + c.limit + R"(,"result":")" + file + "\"}");

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask keeps the permission bits together with the set-id and sticky bits, so the file
    // must be readable and writable by its owner and nothing more.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string bytes = ScratchDir::Read(file);
    // Has to be fatal: the byte loop and the substr at 32 below need a complete header.
    ASSERT_GE(bytes.size(), 32u);
    // Four letters, a 4-byte 1, then the size and the line count of kLog as 8-byte values make 24
    // bytes; the elapsed time fills bytes 24 to 31.
    EXPECT_EQ(bytes.substr(0, 24), Bytes().I8('Z').I8('K').I8('Q').I8('H').I32(1).I64(58).I64(4).Str());
    int64_t elapsed = 0;
    // Goes from the highest byte down, because the field is little-endian. Its value differs in
    // every run, so only a range is checked.
    for (int i = 7; i >= 0; --i) elapsed = elapsed * 256 + static_cast<uint8_t>(bytes[24 + i]);
    EXPECT_GT(elapsed, 0);
    EXPECT_LT(elapsed, int64_t{600} * 10'000'000);
    EXPECT_EQ(bytes.substr(32), c.after_header.Str());
  }

  // How the viewer was started: on its own, in zkt's folder, told about it.
  const FakeViewerRecord r = viewer.Record();
  std::map<std::string, std::string> env = RunnerEnv();
  env["ZK_LAUNCH_DIR"] = work_;
  EXPECT_EQ(r.Env, env);
  EXPECT_EQ(r.Cwd, work_);
  EXPECT_EQ(r.Stdin, "/dev/null");
  EXPECT_EQ(r.Stdout, "/dev/null");
  // A session id equal to the process id means that the viewer leads a session of its own, apart
  // from the terminal zkt was started from.
  EXPECT_EQ(r.Session, r.Pid);
  // Signal n is bit n - 1 of the mask. An ignored signal stays ignored across exec, so the viewer
  // would inherit SIGPIPE that way if it were not reset before the start.
  EXPECT_EQ(r.IgnoredSignals & (uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST_F(Viewer, OpenWrittenLastAfterAPipelineTheViewerReplaysItselfGivesNoResultFile) {
  FakeViewer viewer = Install();
  const ZktResult result = Run({"a.log", "ERROR", "-mask", "ERROR", "#", "-open"});
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Code, 0) << result;
  const FakeViewerRecord r = viewer.Record();
  EXPECT_EQ(r.Args.size(), 4u);
  // The request closes right after the stages, with no result member, which agrees with the empty
  // temporary folder checked below.
  EXPECT_EQ(Request(r), R"({"version":1,"stages":[)" + Grep("ERROR", false) +
                            R"(,{"type":"mask","pattern":"ERROR","replacement":"#"}]})");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Viewer, OpenWrittenFirstStartsTheViewerWithoutSearching) {
  FakeViewer viewer = Install();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> viewer_args;
  };
  const Case cases[] = {
      {{"-open"}, {"--zkq-open"}},
      {{"-open", "a.log"}, {"--zkq-open", work_ + "/a.log"}},
      {{"-open", "./sub/../a.log"}, {"--zkq-open", work_ + "/a.log"}},
      {{"-open", "a.log", "ERROR", "-i"},
       {"--zkq-open", "--zkq-pipeline", Base64Encode(R"({"version":1,"stages":[)" + Grep("ERROR", true) + "]}"),
        work_ + "/a.log"}},
  };
  // The folder must exist for ./sub/../a.log to name a file; the viewer then gets the path without
  // the detour.
  zkt_.Dir().Mkdir("work/sub");
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), (ZktResult{"", "", 0}));
    EXPECT_EQ(viewer.Record().Args, c.viewer_args);
  }
  // No container was made, so the log was neither converted nor searched on the way to the viewer.
  EXPECT_FALSE(fs::exists(zkt_.Work("a.log.tnkz")));
  EXPECT_TRUE(TempFiles().empty());
  // The tool looks for the file before it starts a viewer, and the message repeats the name as it
  // was typed.
  EXPECT_EQ(Run({"-open", "missing.log"}), (ZktResult{"", "zkt: File not found: missing.log\n", 2}));
  EXPECT_EQ(Run({"-open", "missing.zip!app.log"}), (ZktResult{"", "zkt: File not found: missing.zip!app.log\n", 2}));
}

TEST_F(Viewer, OpenWrittenFirstTakesArchiveEntries) {
  FakeViewer viewer = Install();
  {
    int error = 0;
    zip_t* archive = zip_open(zkt_.Work("logs.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // The size leaves out the terminating null, so the entry equals the log of the other tests.
    // The last 0 tells libzip not to free the buffer, which it reads only in zip_close; kLog is
    // static and lives long enough.
    zip_file_add(archive, "app.log", zip_source_buffer(archive, kLog, sizeof kLog - 1, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  // The member's merged container is built first and handed over; nothing
  // is searched or printed.
  const ZktResult result = Run({"-open", "logs.zip!app.log", "ERROR"});
  EXPECT_EQ(WithoutTimes(result.Err),
            "zkt: creating zq-logs.zip!app.log.tnkz from 1 files …\n"
            "zkt: created zq-logs.zip!app.log.tnkz in #s\n");
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Code, 0) << result;
  const FakeViewerRecord r = viewer.Record();
  ASSERT_EQ(r.Args.size(), 4u) << result;
  // The path argument is the container, while the source member of the request still names the
  // archive entry it came from.
  EXPECT_EQ(r.Args[3], work_ + "/zq-logs.zip!app.log.tnkz");
  EXPECT_TRUE(fs::exists(r.Args[3])) << r.Args[3];
  EXPECT_EQ(Request(r), R"({"version":1,"stages":[)" + Grep("ERROR", false) + R"(],"source":"logs.zip!app.log"})");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Viewer, NoViewerSaysSoAndLeavesNothingBehind) {
  const std::string missing = "zkt: RuvEzad (the app) was not found. Check that it is installed.\n";
  // The search runs to its end and keeps its container; only the hand-off fails, which turns the
  // exit code into 2 and leaves no result file.
  ZktResult result = Run({"a.log", "ERROR", "-i", "-head", "2", "-open"});
  EXPECT_EQ(WithoutTimes(result.Err),
            "zkt: creating a.log.tnkz while searching …\n"
            "zkt: created a.log.tnkz while searching in #s\n"
            "zkt: 2 results (#s, .tnkz created; stages #s)\n" +
                missing);
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Code, 2);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Run({"-open", "a.log"}), (ZktResult{"", missing, 2}));
  EXPECT_EQ(Run({"-open"}), (ZktResult{"", missing, 2}));
  zkt_.SetJapanese(true);
  EXPECT_EQ(Run({"-open", "a.log", "ERROR"}),
            (ZktResult{"", "zkt: RuvEzad（GUI）が見つかりません。インストールされているか確認してください\n", 2}));
  EXPECT_TRUE(TempFiles().empty());
  // Files that cannot be run under the viewer's names are no viewer.
  zkt_.Dir().Mkdir("app/RuvEzad");
  // Written without execute permission, while the other name is taken by a folder; both must be
  // passed over as if nothing were there.
  zkt_.Dir().Write("app/TarnikQor-view", "#!/bin/sh\n");
  zkt_.SetJapanese(false);
  EXPECT_EQ(Run({"-open"}), (ZktResult{"", missing, 2}));
}

TEST_F(Viewer, AViewerThatCannotStartSaysWhy) {
  const std::string viewer = zkt_.Dir() / "app/RuvEzad";
  // The script exists and is executable, but exec fails with "No such file or directory" because
  // its interpreter is missing. This tells a viewer that fails to start from one that is not
  // found.
  zkt_.Dir().Write("app/RuvEzad", "#!/nonexistent/interpreter\n");
  fs::permissions(viewer, fs::perms::owner_all);
  const std::string line = "zkt: RuvEzad (the app) could not be started: " + viewer + " (No such file or directory)\n";
  ZktResult result = Run({"a.log", "ERROR", "-open"});
  // Fatal, because the substr below subtracts the length of this line. The line is cut off before
  // the times are masked, so its path is compared unchanged.
  ASSERT_TRUE(result.Err.ends_with(line)) << result;
  result.Err = WithoutTimes(result.Err.substr(0, result.Err.size() - line.size()));
  EXPECT_EQ(result, (ZktResult{"",
                               "zkt: creating a.log.tnkz while searching …\n"
                               "zkt: created a.log.tnkz while searching in #s\n"
                               "zkt: 2 results (#s, .tnkz created)\n",
                               2}));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Run({"-open", "a.log"}), (ZktResult{"", line, 2}));
  zkt_.SetJapanese(true);
  EXPECT_EQ(Run({"-open"}),
            (ZktResult{"", "zkt: RuvEzad（GUI）を起動できませんでした: " + viewer + "（No such file or directory）\n", 2}));
}

TEST_F(Viewer, TheToolReachedThroughALinkFindsTheViewerBesideItsTarget) {
  FakeViewer installed = Install();
  zkt_.Dir().Mkdir("bin");
  // A decoy: it would be started if the tool searched beside the link instead of beside the file
  // the link points to.
  FakeViewer beside_link(zkt_.Dir() / "bin/RuvEzad", zkt_.Dir() / "record-link");
  fs::create_symlink(program_, zkt_.Dir() / "bin/zkt");
  ZktRunOptions options;
  options.Program = zkt_.Dir() / "bin/zkt";
  // Bypasses the fixture's Run, which would put program_ back in place of the link, so the wait
  // for the viewer has to be made here.
  EXPECT_EQ(zkt_.Run({"-open"}, options), (ZktResult{"", "", 0}));
  WaitForViewers();
  EXPECT_TRUE(installed.Started());
  EXPECT_FALSE(beside_link.Started());
}

// A heavy expression over a large input: the sparse file claims 300 MB and
// starts like UTF-32, which the tool itself refuses at once.
class WholeRun : public Viewer {
 protected:
  void SetUp() override {
    // Must come first, since it prepares the folders and the copy of the tool that these tests
    // use.
    Viewer::SetUp();
    // The sizes lie on either side of the point where a heavy search is handed over: 300 MB goes
    // to the viewer, 200 MB stays with the tool.
    Sparse("u.log", 300 * 1000 * 1000);
    Sparse("small.log", 200 * 1000 * 1000);
  }
  void Sparse(const std::string& name, int64_t length) {
    // FF FE 00 00 is the little-endian UTF-32 byte order mark. The explicit length 4 is needed
    // because the string would otherwise end at its first null byte.
    const std::string path = zkt_.Write(name, std::string("\xFF\xFE\x00\x00", 4));
    // Growing the file adds zero bytes that take up no disk space where the file system supports
    // holes.
    fs::resize_file(path, static_cast<uintmax_t>(length));
  }
  static std::string Refused(const std::string& name) {
    // Both languages stand in one line whatever the setting. Seeing this text means that the tool
    // opened the file itself.
    return "zkt: UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): " + name +
           " / UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: " + name +
           "\n";
  }
  const std::vector<std::string> heavy_ = {"u.log", "^\\d+$", "-E"};
};

TEST_F(WholeRun, TheViewerRunsItAndItsExitCodeIsTheRuns) {
  for (int code : {0, 1, 2, 7}) {
    FakeViewer viewer = Install("RuvEzad", code, "viewer ran");
    // The viewer's output and exit code come through unchanged, even 7, which is none of the
    // tool's own codes.
    EXPECT_EQ(Run(heavy_), (ZktResult{"viewer ran\n", "", code}));
    const FakeViewerRecord r = viewer.Record();
    // Unlike with -open, the arguments follow --zkq exactly as typed, and u.log stays a relative
    // name.
    EXPECT_EQ(r.Args, (std::vector<std::string>{"--zkq", "u.log", "^\\d+$", "-E"}));
    EXPECT_EQ(r.Env, RunnerEnv());
    EXPECT_EQ(r.Cwd, work_);
    // Here the viewer stays in the session of the caller, in contrast to the detached one that
    // -open starts.
    EXPECT_EQ(r.Session, ::getsid(0));
    EXPECT_NE(r.Stdout, "/dev/null");
    EXPECT_EQ(r.IgnoredSignals & ((uint64_t{1} << (SIGPIPE - 1)) | (uint64_t{1} << (SIGINT - 1))), 0u);
  }
}

TEST_F(WholeRun, OnlyHeavySearchesOverLargeInputsAndOnlyWhenAllowed) {
  FakeViewer viewer = Install("RuvEzad", 0, "viewer ran");
  const ZktResult handed{"viewer ran\n", "", 0};
  const ZktResult refused{"", Refused("u.log"), 2};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    ZktResult expected;
  };
  // Only the value 1 forbids the hand-off; yes and 0 do not. The last three cases each lack one
  // condition: a large enough input, a heavy expression, or a regular expression at all.
  const Case cases[] = {
      {heavy_, {{"ZKQ_NO_HANDOFF", "1"}}, refused},
      {heavy_, {{"ZKQ_NO_HANDOFF", "yes"}}, handed},
      {heavy_, {{"ZKQ_NO_HANDOFF", "0"}}, handed},
      {{"small.log", "^\\d+$", "-E"}, {}, {"", Refused("small.log"), 2}},
      {{"u.log", "ERROR \\d+", "-E"}, {}, refused},
      {{"u.log", "ERROR"}, {}, refused},
  };
  for (const Case& c : cases) {
    // Without this, the record of an earlier case would make Started true for a run that never
    // reached the viewer.
    fs::remove_all(zkt_.Dir() / "record-RuvEzad");
    ZktRunOptions options;
    options.Env = c.env;
    EXPECT_EQ(Run(c.args, options), c.expected) << c.args[1];
    EXPECT_EQ(viewer.Started(), c.expected == handed) << c.args[1];
  }
  // A replace writes; it is never handed over, whatever its expression.
  fs::remove_all(zkt_.Dir() / "record-RuvEzad");
  ZktRunOptions no_handoff;
  no_handoff.Env = {{"ZKQ_NO_HANDOFF", "1"}};
  const std::vector<std::string> replace = {"u.log", "^\\d+$", "-E", "-replace", "x", "-out", "out.log"};
  // The same command with hand-off forbidden serves as the reference, so the test need not spell
  // out what the tool says.
  const ZktResult itself = Run(replace, no_handoff);
  EXPECT_EQ(Run(replace), itself);
  EXPECT_FALSE(viewer.Started());
}

TEST_F(WholeRun, TracedHandOff) {
  FakeViewer viewer = Install("RuvEzad", 0, "viewer ran");
  const std::string gui = zkt_.Dir() / "app/RuvEzad";
  ZktRunOptions traced;
  traced.Env = {{"ZK_TRACE", "1"}};
  ZktResult result = Run(heavy_, traced);
  EXPECT_EQ(result.Out, "viewer ran\n");
  EXPECT_TRUE(std::regex_match(result.Err, std::regex("zk_trace: zkt handoff=yes gui=" + gui +
                                                      " t_total=[0-9]+\\.[0-9]{3}\n")))
      << result;
  // Taken before the loop below, whose runs start the viewer again and are recorded in the same
  // place.
  FakeViewerRecord r = viewer.Record();
  ASSERT_TRUE(r.Env.contains("ZK_TRACE_SPAWN_AT"));
  EXPECT_TRUE(std::regex_match(r.Env.at("ZK_TRACE_SPAWN_AT"), std::regex("[1-9][0-9]{17}")));
  // Tracing is switched on by exactly 1; with other values there is neither a trace line nor the
  // extra variable.
  for (const char* value : {"true", "2"}) {
    ZktRunOptions other;
    other.Env = {{"ZK_TRACE", value}};
    EXPECT_EQ(Run(heavy_, other), (ZktResult{"viewer ran\n", "", 0}));
    EXPECT_FALSE(viewer.Record().Env.contains("ZK_TRACE_SPAWN_AT"));
  }
}

TEST_F(WholeRun, AViewerThatCannotStartEndsTheRun) {
  const std::string viewer = zkt_.Dir() / "app/RuvEzad";
  zkt_.Dir().Write("app/RuvEzad", "#!/nonexistent/interpreter\n");
  fs::permissions(viewer, fs::perms::owner_all);
  // An installed viewer that fails to start is an error, and the tool does not fall back to its
  // own search, which would have printed the UTF-32 refusal instead.
  EXPECT_EQ(Run(heavy_),
            (ZktResult{"", "zkt: RuvEzad (the app) could not be started: " + viewer + " (No such file or directory)\n",
                       2}));
  // Without a viewer the tool runs the search itself.
  fs::remove(viewer);
  EXPECT_EQ(Run(heavy_), (ZktResult{"", Refused("u.log"), 2}));
}

}  // namespace
}  // namespace tarnik::e2e

#endif  // defined(__linux__)
