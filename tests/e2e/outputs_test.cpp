// Output files of the built zkt when things go wrong: a disk that fills up
// while a compressed output is written, an output that names an input, a
// file replaced with --force, a folder that is not there, and Ctrl+C while
// the output is written. Every road that writes -out is tried, in every
// output format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kFormats[] = {"txt", "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "zip"};

// Lines that compress poorly, so that every format's output is large: an
// INFO line with random hexadecimal digits, and a RARE line now and then.
std::string NoisyLog(int lines) {
  std::mt19937 rng(41);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += i % 2000 == 0 ? "RARE " : "INFO ";
    for (int j = 0; j < 40; ++j) out += digits[rng() % 16];
    out += "\n";
  }
  return out;
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// One way of writing -out: the arguments before "-out <name>", and the
// environment that chooses the road.
struct Road {
  std::string name;
  std::vector<std::string> args;
  bool pipeline = false;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

const std::vector<Road>& Roads() {
  static const std::vector<Road> roads = {
      {"StreamedSearch", {"big.log", "INFO"}},
      {"PipelineSearch", {"big.log", "INFO"}, true},
      {"Cat", {"cat", "big.log"}},
      {"Replace", {"big.log", "INFO", "-replace", "NOTE"}},
      {"Extract", {"big.log.tnkz", "-extract"}},
  };
  return roads;
}

std::vector<std::string> WithOut(const Road& road, const std::string& out, bool force = false) {
  std::vector<std::string> args = road.args;
  args.insert(args.end(), {"-out", out});
  if (force) args.push_back("--force");
  return args;
}

ZktRunOptions OptionsFor(const Road& road) {
  ZktRunOptions options;
  if (road.pipeline) options.Env["ZKQ_NO_STREAM"] = "1";
  return options;
}

class Outputs : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    zkt_.Write("big.log", NoisyLog(8'000));
    // The container first: the runs below read it and write their output only.
    ASSERT_EQ(zkt_.Run({"convert", "big.log"}).Code, 0);
    before_ = Listing(zkt_.Work());
  }
  ZktRunner zkt_;
  std::set<std::string> before_;
};

INSTANTIATE_TEST_SUITE_P(EveryRoad, Outputs, ::testing::ValuesIn(Roads()),
                         [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

// A disk that fills up under any output: one line that names the output and
// why, exit code 2, and neither the output nor its temporary file is left
// (the compressors once crashed finishing data whose input was gone).
TEST_P(Outputs, AFullDiskEndsTheRunCleanly) {
  const Road& road = GetParam();
  for (const char* format : kFormats) {
    const std::string out = std::string("r.") + format;
    SCOPED_TRACE("-out " + out);
    ZktRunOptions options = OptionsFor(road);
    options.FileSizeLimit = 64 << 10;
    EXPECT_EQ(zkt_.Run(WithOut(road, out), options),
              (ZktResult{"", "zkt: cannot write: " + out + " (File too large)\n", 2}));
    EXPECT_EQ(Listing(zkt_.Work()), before_);
  }
}

// Ctrl+C pressed when the output's first bytes reach the disk, be that in the
// middle of the output or while it is finished: the run stops with
// "Cancelled" and keeps no file.
TEST_P(Outputs, InterruptWhileWritingKeepsNothing) {
  std::vector<Road> variants = {GetParam()};
  if (variants[0].args.size() == 2 && variants[0].args[1] == "INFO") {
    // Few hits: the first bytes reach the disk only when the output is finished.
    variants.push_back(variants[0]);
    variants[1].args[1] = "RARE";
  }
  for (const Road& road : variants) {
    for (const char* format : kFormats) {
      const std::string out = std::string("i.") + format;
      SCOPED_TRACE(road.args[1] + " -out " + out);
      ZktRunOptions options = OptionsFor(road);
      options.InterruptOnWrite = "/" + out + ".tmp-";
      EXPECT_EQ(zkt_.Run(WithOut(road, out), options), (ZktResult{"", "zkt: Cancelled\n", 2}));
      EXPECT_EQ(Listing(zkt_.Work()), before_);
    }
  }
}

// A folder that is not there, or one that cannot be written: the message
// names the output as written, not the temporary file behind it.
TEST_P(Outputs, AnUnwritableFolderIsNamedAsWritten) {
  const Road& road = GetParam();
  EXPECT_EQ(zkt_.Run(WithOut(road, "nodir/x.gz"), OptionsFor(road)),
            (ZktResult{"", "zkt: cannot write: nodir/x.gz (No such file or directory)\n", 2}));
  EXPECT_EQ(Listing(zkt_.Work()), before_);
  if (::geteuid() == 0) return;  // root writes anywhere
  fs::create_directory(zkt_.Work("locked"));
  fs::permissions(zkt_.Work("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(zkt_.Run(WithOut(road, "locked/x.txt"), OptionsFor(road)),
            (ZktResult{"", "zkt: cannot write: locked/x.txt (Permission denied)\n", 2}));
  fs::permissions(zkt_.Work("locked"), fs::perms::owner_all);
}

// --force replaces the output but keeps who may read it, as editors do.
TEST_P(Outputs, ForceKeepsThePermissionBits) {
  const Road& road = GetParam();
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string out = zkt_.Write("kept.txt", "old\n");
    fs::permissions(out, mode);
    EXPECT_EQ(zkt_.Run(WithOut(road, "kept.txt", true), OptionsFor(road)).Code, 0);
    EXPECT_NE(ScratchDir::Read(out), "old\n");
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, mode);
  }
}

// A device, a named pipe or a descriptor named by -out is written into as a
// shell redirection would, with or without --force: what reaches it is what
// a file would have got, and the node itself is never replaced.
TEST_P(Outputs, ADeviceOrAPipeIsWrittenIntoAndNeverReplaced) {
  const Road& road = GetParam();
  ASSERT_EQ(zkt_.Run(WithOut(road, "ref.txt"), OptionsFor(road)).Code, 0);
  const std::string expected = ScratchDir::Read(zkt_.Work("ref.txt"));
  fs::remove(zkt_.Work("ref.txt"));
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(::mkfifo(zkt_.Work("pipe").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  // A character device of the user's own (root only: mknod).
  const bool device = root && ::mknod(zkt_.Work("mynull").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  const std::set<std::string> listed = Listing(zkt_.Work());
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    // The reader is there before zkt starts and reads until zkt has closed
    // its end; a zkt that never opens the pipe ends the wait after a minute.
    const int read_end = ::open(zkt_.Work("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_end, 0);
    std::string piped;
    std::thread reader([&] {
      char buffer[65536];
      for (pollfd ready{read_end, POLLIN, 0}; ::poll(&ready, 1, 60'000) > 0;) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) piped.append(buffer, static_cast<size_t>(n));
      }
    });
    const ZktResult into_pipe = zkt_.Run(WithOut(road, "pipe", force), OptionsFor(road));
    reader.join();
    ::close(read_end);
    EXPECT_EQ(into_pipe.Code, 0) << into_pipe;
    EXPECT_TRUE(piped == expected) << piped.size() << " bytes, not " << expected.size();
    EXPECT_TRUE(fs::is_fifo(zkt_.Work("pipe")));

    // The system's own /dev/null only without --force: a zkt that wrongly
    // replaced its output would then refuse instead of taking the machine's
    // /dev/null with it. The device of the user's own below takes --force.
    if (!force) {
      const ZktResult to_null = zkt_.Run(WithOut(road, "/dev/null", force), OptionsFor(road));
      EXPECT_EQ(to_null.Code, 0) << to_null;
      EXPECT_EQ(to_null.Out, "");
      EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    for (const char* out : {"/dev/stdout", "/dev/fd/1"}) {
      SCOPED_TRACE(out);
      const ZktResult to_stdout = zkt_.Run(WithOut(road, out, force), OptionsFor(road));
      EXPECT_EQ(to_stdout.Code, 0) << to_stdout;
      EXPECT_TRUE(to_stdout.Out == expected) << to_stdout.Out.size() << " bytes, not " << expected.size();
    }
    if (device) {
      EXPECT_EQ(zkt_.Run(WithOut(road, "mynull", force), OptionsFor(road)).Code, 0);
      EXPECT_TRUE(fs::is_character_file(zkt_.Work("mynull")));
    }
    EXPECT_EQ(Listing(zkt_.Work()), listed);
  }
  if (!device) GTEST_SKIP() << "a character device of one's own needs root (mknod)";
}

// A folder, a socket or a block device is no output: refused by name, with
// --force too, and left as it is.
TEST_P(Outputs, AFolderASocketOrABlockDeviceIsRefused) {
  const Road& road = GetParam();
  fs::create_directory(zkt_.Work("dir"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = zkt_.Work("sock");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::pair<std::string, std::string>> refused = {{"dir", "a folder"}, {"sock", "a socket"}};
  // A block device node (root only: mknod); nothing is ever written to it.
  if (::geteuid() == 0 && ::mknod(zkt_.Work("blk").c_str(), S_IFBLK | 0600, ::makedev(7, 250)) == 0) {
    refused.emplace_back("blk", "a block device");
  }
  const std::set<std::string> listed = Listing(zkt_.Work());
  for (const auto& [name, what] : refused) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(name + (force ? " --force" : ""));
      EXPECT_EQ(zkt_.Run(WithOut(road, name, force), OptionsFor(road)),
                (ZktResult{"", "zkt: cannot write: " + name + " (" + what + ")\n", 2}));
    }
  }
  EXPECT_TRUE(fs::is_directory(zkt_.Work("dir")));
  EXPECT_TRUE(fs::is_socket(zkt_.Work("sock")));
  EXPECT_EQ(Listing(zkt_.Work()), listed);
  ::close(sock);
  if (refused.size() < 3) GTEST_SKIP() << "a block device node needs root (mknod)";
}

// Ctrl+C while zkt waits for a reader of the pipe it is to write: the wait
// ends with "Cancelled", and the pipe stays a pipe.
TEST_P(Outputs, InterruptWhileWaitingForAPipesReader) {
  const Road& road = GetParam();
  ASSERT_EQ(::mkfifo(zkt_.Work("lonely").c_str(), 0600), 0);
  const std::set<std::string> listed = Listing(zkt_.Work());
  ZktRunOptions options = OptionsFor(road);
  options.InterruptOnPipeWait = "lonely";
  options.DeadlineSeconds = 120;
  EXPECT_EQ(zkt_.Run(WithOut(road, "lonely"), options), (ZktResult{"", "zkt: Cancelled\n", 2}));
  EXPECT_TRUE(fs::is_fifo(zkt_.Work("lonely")));
  EXPECT_EQ(Listing(zkt_.Work()), listed);
}

// The issue's own runs: Ctrl+C while a streamed search of a large log
// compresses its hits, once while the scan is far ahead of the compressor,
// once while a threaded xz encoder finishes its block.
TEST(Interrupt, WhileALargeOutputIsCompressed) {
  ZktRunner zkt;
  zkt.Write("big.log", NoisyLog(60'000));
  ASSERT_EQ(zkt.Run({"convert", "big.log"}).Code, 0);
  const std::set<std::string> before = Listing(zkt.Work());
  for (const char* out : {"sx.gz", "big.xz"}) {
    SCOPED_TRACE(out);
    ZktRunOptions options;
    options.InterruptOnWrite = std::string("/") + out + ".tmp-";
    EXPECT_EQ(zkt.Run({"big.log", "INFO", "-out", out}, options), (ZktResult{"", "zkt: Cancelled\n", 2}));
    EXPECT_EQ(Listing(zkt.Work()), before);
  }
}

// An output that is any file the run reads is refused, with --force too,
// however it is spelled: the run would replace its own input.
TEST(OutputNamesAnInput, IsRefusedUnderEverySpelling) {
  ZktRunner zkt;
  const std::string app = "2024 ERROR one\n2024 INFO two\n";
  const std::string a = "a ERROR 1\n";
  const std::string b = "b ERROR 2\n";
  const std::string sjis = "\x93\xfa\x96\x7b ERROR\n";  // Shift_JIS
  zkt.Write("app.log", app);
  zkt.Write("a.log", a);
  zkt.Write("b.log", b);
  zkt.Write("s.log", sjis);
  zkt.Dir().Mkdir("work/sub");
  zkt.Dir().Write("work/logs.zip", Zip({{"m.log", "m ERROR\n"}}));
  fs::create_symlink("app.log", zkt.Work("link.log"));
  fs::create_hard_link(zkt.Work("app.log"), zkt.Work("hard.log"));
  // Containers exist, as after earlier runs.
  for (const char* input : {"app.log", "s.log", "a.log,b.log", "logs.zip!m.log"}) {
    ASSERT_EQ(zkt.Run({input, "ERROR"}).Code, 0) << input;
  }
  const std::string bundle = "zq-a.log%cb.log.tnkz";
  ASSERT_TRUE(fs::exists(zkt.Work(bundle)));
  const std::set<std::string> files = Listing(zkt.Work());
  auto contents = [&] {
    std::vector<std::string> all;
    for (const std::string& name : files) {
      if (fs::is_regular_file(zkt.Work(name))) all.push_back(ScratchDir::Read(zkt.Work(name)));
    }
    return all;
  };
  const std::vector<std::string> unchanged = contents();

  const std::vector<std::vector<std::string>> runs = {
      {"app.log", "ERROR", "-out", "app.log"},
      {"app.log", "ERROR", "-out", "./app.log"},
      {"app.log", "ERROR", "-out", zkt.Work("app.log")},
      {"app.log", "ERROR", "-out", "sub/../app.log"},
      {"app.log", "ERROR", "-out", "link.log"},
      {"app.log", "ERROR", "-out", "hard.log"},
      {"link.log", "ERROR", "-out", "app.log"},
      {"app.log", "ERROR", "-out", "app.log.tnkz"},
      {"app.log", "ERROR", "-head", "1", "-out", "app.log"},
      {"app.log.tnkz", "ERROR", "-out", "app.log.tnkz"},
      {"cat", "s.log", "-out", "s.log"},
      {"cat", "app.log", "-out", "hard.log"},
      {"a.log,b.log", "ERROR", "-replace", "X", "-out", "a.log"},
      {"a.log,b.log", "ERROR", "-replace", "X", "-out", "./b.log"},
      {"*.log", "ERROR", "-out", "b.log"},
      {"a.log,b.log", "ERROR", "-out", bundle},
      {"logs.zip!m.log", "ERROR", "-out", "logs.zip"},
      {"app.log.tnkz", "-extract", "-out", "app.log.tnkz"},
      {"convert", "a.log,b.log", "-out", "a.log"},
  };
  for (std::vector<std::string> args : runs) {
    args.push_back("--force");
    std::string shown;
    for (const std::string& word : args) shown += word + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(zkt.Run(args), (ZktResult{"", "zkt: -out cannot be the file being read. Choose another name.\n", 2}));
  }
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"app.log", "ERROR", "-out", "app.log", "--force"}),
            (ZktResult{"", "zkt: -out に読んでいるファイル自身は指定できません。別の名前にしてください\n", 2}));
  EXPECT_EQ(Listing(zkt.Work()), files);
  EXPECT_TRUE(contents() == unchanged) << "an input was changed";

  // A file that is not read is replaced as asked.
  zkt.SetJapanese(false);
  EXPECT_EQ(zkt.Run({"a.log", "ERROR", "-out", "b.log", "--force"}).Code, 0);
  EXPECT_EQ(ScratchDir::Read(zkt.Work("b.log")), "1\ta ERROR 1\n");
}

}  // namespace
}  // namespace tarnik::e2e

namespace tarnik::e2e {
namespace {

// Runs `args` held at `step` while someone else writes copy.tnkz, then
// checks that the folder holds what it held before plus that one file.
ZktResult RunWhileACopyAppears(ZktRunner& zkt, const std::vector<std::string>& args, const char* step) {
  const std::set<std::string> before = Listing(zkt.Work());
  ZktHold hold(zkt.Dir(), step);
  ZktProcess run = zkt.Start(args, WithEnv(hold.Env()));
  EXPECT_TRUE(hold.Reached());
  zkt.Write("copy.tnkz", "someone else's file\n");
  hold.Release();
  const ZktResult result = run.Wait();
  std::set<std::string> after = before;
  after.insert("copy.tnkz");
  EXPECT_EQ(Listing(zkt.Work()), after);
  return result;
}

// convert -out copies the container under a temporary name and moves it to
// the name asked for: a file that appears at that name meanwhile is
// replaced only with --force, and no temporary file stays either way.
TEST(ConvertOutput, AFileThatAppearsMeanwhileIsReplacedOnlyWithForce) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    ZktRunner zkt;
    zkt.Write("app.log", NoisyLog(2'000));
    ASSERT_EQ(zkt.Run({"convert", "app.log"}).Code, 0);
    const std::string container = ScratchDir::Read(zkt.Work("app.log.tnkz"));
    std::vector<std::string> args = {"convert", "app.log", "-out", "copy.tnkz"};
    if (force) args.push_back("--force");
    // Held once the copy's temporary file exists, after the check that the
    // name is free.
    const ZktResult result = RunWhileACopyAppears(zkt, args, "temporary-made");
    if (force) {
      EXPECT_EQ(result, (ZktResult{"copy.tnkz\n", "", 0}));
      EXPECT_TRUE(ScratchDir::Read(zkt.Work("copy.tnkz")) == container);
    } else {
      EXPECT_EQ(result, (ZktResult{"", "zkt: cannot write copy.tnkz: File exists\n", 2}));
      EXPECT_EQ(ScratchDir::Read(zkt.Work("copy.tnkz")), "someone else's file\n");
    }
  }
}

// A convert whose input has no current container beside it builds the
// container right at the path -out names, under a temporary name: a file
// that appears at that path during the build is replaced only with --force,
// and the refusal is worded as the copy's, whichever builder made the
// container (a plain file, a compressed one, several files as one bundle).
TEST(ConvertOutput, AContainerBuiltAtTheOutputReplacesAFileThatAppearedOnlyWithForce) {
  struct Road {
    const char* name;
    std::vector<std::string> inputs;
    std::string input;
  };
  const Road roads[] = {
      {"plain", {"app.log"}, "app.log"},
      {"compressed", {"app.log.gz"}, "app.log.gz"},
      {"bundle", {"a.log", "b.log"}, "a.log,b.log"},
  };
  for (const Road& road : roads) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (force ? " --force" : " without --force"));
      ZktRunner zkt;
      for (const std::string& name : road.inputs) {
        zkt.Write(name, name.ends_with(".gz") ? Packed(NoisyLog(2'000)) : NoisyLog(2'000));
      }
      std::vector<std::string> args = {"convert", road.input, "-out", "copy.tnkz"};
      if (force) args.push_back("--force");
      // Held once the container is complete under its temporary name, after
      // the check that the name is free.
      const ZktResult result = RunWhileACopyAppears(zkt, args, "container-complete");
      EXPECT_EQ(result.Code, force ? 0 : 2) << result;
      if (force) {
        EXPECT_EQ(result.Out, zkt.Work("copy.tnkz") + "\n");
        EXPECT_EQ(zkt.Run({"copy.tnkz", "RARE", "--json"}).Code, 0) << "a container that reads";
      } else {
        EXPECT_EQ(result.Out, "");
        EXPECT_TRUE(result.Err.ends_with("zkt: cannot write copy.tnkz: File exists\n")) << result.Err;
        EXPECT_EQ(ScratchDir::Read(zkt.Work("copy.tnkz")), "someone else's file\n");
      }
    }
  }
}

}  // namespace
}  // namespace tarnik::e2e
