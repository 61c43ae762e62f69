// The search roads of the built zkt: the first search builds the container
// while it collects hits, later ones stream from it; hits are compared with
// grep's, the pipe notation with the option form, and every exit code and
// summary line with what a user must see.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/compression/packed_test_support.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

// Seconds change from run to run; everything else must not.
std::string WithoutTimes(const std::string& text) {
  static const std::regex seconds(R"([0-9][0-9./]*s\b)");
  static const std::regex seconds_ja("[0-9][0-9./]* 秒");
  return std::regex_replace(std::regex_replace(text, seconds, "#s"), seconds_ja, "# 秒");
}

// A log of `lines` lines: every 50th an ERROR with a code, every 7th a
// WARN, mixed case and words so that -i, -w and -v matter.
std::string MakeLog(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "2024-01-01T00:00:" + std::to_string(i % 60) + " host" + std::to_string(i % 5) + " ";
    if (i % 50 == 0) {
      out += "ERROR code=" + std::to_string(i % 7) + " user=u" + std::to_string(i % 13);
    } else if (i % 7 == 0) {
      out += "WARN slow disk " + std::to_string(i);
    } else if (i % 97 == 0) {
      out += "error lower case, ERRORS plural";
    } else {
      out += "info ok " + std::to_string(i);
    }
    out += "\n";
  }
  return out;
}

// What grep -n prints, with zkt's tab after the line number.
std::string GrepN(const ZktRunner& zkt, const std::vector<std::string>& grep_args, const std::string& file) {
  std::string command = "cd '" + zkt.Work() + "' && grep -n";
  for (const std::string& a : grep_args) command += " '" + a + "'";
  command += " '" + file + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::string tabbed;
  bool at_line_start = true;
  for (char c : out) {
    if (at_line_start && c == ':') {
      tabbed.push_back('\t');
      at_line_start = false;
      continue;
    }
    tabbed.push_back(c);
    if (c == '\n') at_line_start = true;
  }
  return tabbed;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    zkt_.Write("app.log", MakeLog(20000));
  }
  ZktRunner zkt_;
};

TEST_F(Search, FirstRunCreatesTheContainerSecondReusesIt) {
  const std::string expected = GrepN(zkt_, {"ERROR"}, "app.log");
  const std::string n = std::to_string(Lines(expected));
  ASSERT_EQ(n, "573");
  ZktResult first = zkt_.Run({"app.log", "ERROR"});
  EXPECT_EQ(first.Out, expected);
  EXPECT_EQ(first.Code, 0);
  EXPECT_EQ(WithoutTimes(first.Err),
            "zkt: creating app.log.tnkz while searching …\n"
            "zkt: created app.log.tnkz while searching in #s\n"
            "zkt: " + n + " results (#s, .tnkz created)\n");
  ZktResult second = zkt_.Run({"app.log", "ERROR"});
  EXPECT_EQ(second.Out, expected);
  EXPECT_EQ(second.Code, 0);
  EXPECT_EQ(WithoutTimes(second.Err), "zkt: " + n + " results (#s, .tnkz reused)\n");

  zkt_.SetJapanese(true);
  EXPECT_EQ(WithoutTimes(zkt_.Run({"app.log", "ERROR"}).Err), "zkt: " + n + " 件（# 秒・.tnkz 再利用）\n");
}

// Our hits against grep -n, on the streaming road and on the pipeline road.
TEST_F(Search, HitsEqualGrep) {
  struct Case {
    std::vector<std::string> zkt;
    std::vector<std::string> grep;
  };
  const Case cases[] = {
      {{"ERROR"}, {"ERROR"}},
      {{"error", "-i"}, {"-i", "error"}},
      {{"ERROR", "-w"}, {"-w", "ERROR"}},
      {{"code=[0-3] user=u1[0-2]", "-E"}, {"-E", "code=[0-3] user=u1[0-2]"}},
      {{"disk", "-v"}, {"-v", "disk"}},
      {{"-grep", "-nothing-"}, {"-e", "-nothing-"}},
      {{"host3", "WARN"}, {"host3.*WARN"}},
  };
  zkt_.Run({"app.log", "ERROR"});  // the container exists from here on
  for (const Case& c : cases) {
    const std::string expected = GrepN(zkt_, c.grep, "app.log");
    std::vector<std::string> args = {"app.log"};
    args.insert(args.end(), c.zkt.begin(), c.zkt.end());
    ZktResult streamed = zkt_.Run(args);
    EXPECT_EQ(streamed.Out, expected) << c.zkt[0];
    EXPECT_EQ(streamed.Code, expected.empty() ? 1 : 0) << c.zkt[0];
    ZktResult pipeline = zkt_.Run(args, WithEnv({{"ZKQ_NO_STREAM", "1"}}));
    EXPECT_EQ(pipeline.Out, expected) << c.zkt[0];
    EXPECT_EQ(pipeline.Code, streamed.Code) << c.zkt[0];
  }
}

// A whole pipeline in one quoted argument gives what its stage words give.
TEST_F(Search, PipeNotationEqualsTheOptionForm) {
  struct Case {
    std::string pipe;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ERROR | head 5", {"ERROR", "-head", "5"}},
      {"ERROR | tail 3", {"ERROR", "-tail", "3"}},
      {"ERROR | uniq -c code=(\\d+)", {"ERROR", "-uniq", "code=(\\d+)"}},
      {"ERROR | uniq code=(\\d+) | sort value", {"ERROR", "-uniq", "code=(\\d+)", "-sort", "value"}},
      {"grep /code=[12]/ | grep user=u1 -v | head 4", {"code=[12]", "-E", "user=u1", "-v", "-head", "4"}},
      {"WARN -C 1 | head 3", {"WARN", "-C", "1", "-head", "3"}},
      {"ERROR | mask 'u\\d+' '#'", {"ERROR", "-mask", "u\\d+", "#"}},
      {"code=(\\d) -E | format '$1' --csv", {"code=(\\d)", "-E", "-format", "$1", "--csv"}},
      {"ERROR | seq code=1 code=2", {"ERROR", "-seq", "code=1,code=2"}},
  };
  zkt_.Run({"app.log", "ERROR"});  // both forms find the container made here
  for (const Case& c : cases) {
    std::vector<std::string> words = {"app.log"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ZktResult by_words = zkt_.Run(words);
    ZktResult by_pipe = zkt_.Run({"app.log", c.pipe});
    EXPECT_EQ(by_pipe.Out, by_words.Out) << c.pipe;
    EXPECT_EQ(by_pipe.Code, by_words.Code) << c.pipe;
    EXPECT_EQ(WithoutTimes(by_pipe.Err), WithoutTimes(by_words.Err)) << c.pipe;
    EXPECT_FALSE(by_pipe.Out.empty()) << c.pipe;
  }
}

TEST_F(Search, ExitCodesAndTheirLines) {
  zkt_.Run({"app.log", "ERROR"});
  ZktResult none = zkt_.Run({"app.log", "NO-SUCH-WORD"});
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Code, 1);
  EXPECT_EQ(WithoutTimes(none.Err), "zkt: 0 results (#s, .tnkz reused)\n");

  ZktResult limited = zkt_.Run({"app.log", "ERROR", "-limit", "5"});
  EXPECT_EQ(limited.Code, 2);
  EXPECT_EQ(Lines(limited.Out), 5u);
  EXPECT_EQ(WithoutTimes(limited.Err),
            "zkt: 5 results (#s, .tnkz reused)\n"
            "zkt: The search reached the maximum number of hits (5) and was cut off. The output is incomplete. The "
            "search stops as soon as the limit is reached, so lines stay in order but hits may be missing in between. "
            "Narrow the search, or change the limit with -limit (-limit 0 = unlimited; also in the app settings).\n");
  // A limit above the number of hits cuts nothing.
  EXPECT_EQ(zkt_.Run({"app.log", "ERROR", "-limit", "1,000"}).Code, 0);

  EXPECT_EQ(zkt_.Run({"missing.log", "ERROR"}).Code, 2);
  EXPECT_EQ(zkt_.Run({"missing.log", "ERROR"}).Out, "");
}

TEST_F(Search, DefaultHitLimitFromTheSettings) {
  zkt_.Dir().Write("home/.config/TarnikQor/settings.json", R"({"SearchMaxHits": 7})");
  ZktResult limited = zkt_.Run({"app.log", "ERROR"});
  EXPECT_EQ(limited.Code, 2) << limited;
  EXPECT_EQ(Lines(limited.Out), 7u);
  EXPECT_NE(limited.Err.find("maximum number of hits (7)"), std::string::npos) << limited;
  // -limit 0 lifts it; 1,000,000 in the settings means no choice was made.
  EXPECT_EQ(zkt_.Run({"app.log", "ERROR", "-limit", "0"}).Code, 0);
  zkt_.Dir().Write("home/.config/TarnikQor/settings.json", R"({"SearchMaxHits": 1000000})");
  EXPECT_EQ(zkt_.Run({"app.log", "ERROR"}).Out, GrepN(zkt_, {"ERROR"}, "app.log"));
}

// `zkt app.log x | head`: the reader goes away with what it wanted; the run
// ends quietly with the code of its result, so `set -o pipefail` goes on.
TEST_F(Search, ClosedOutputEndsQuietly) {
  const std::string log = MakeLog(200000);
  zkt_.Write("many.log", log);
  ZktRunOptions options;
  options.CloseOutputAfter = 100;
  ZktResult first = zkt_.Run({"many.log", "host"}, options);  // pipeline road, builds the container
  EXPECT_EQ(first.Err.find("results"), std::string::npos) << first;
  EXPECT_EQ(first.Err.find("Cancelled"), std::string::npos) << first;
  EXPECT_EQ(first.Code, 0) << first;
  ZktResult streamed = zkt_.Run({"many.log", "host"}, options);
  EXPECT_EQ(streamed, (ZktResult{streamed.Out, "", 0}));
  EXPECT_EQ(streamed.Out.size(), 100u);
  EXPECT_EQ(zkt_.Run({"cat", "many.log"}, options), (ZktResult{log.substr(0, 100), "", 0}));
  // A result the hit limit cut off keeps its code.
  ZktResult limited = zkt_.Run({"many.log", "host", "-limit", "50000"}, options);
  EXPECT_EQ(limited, (ZktResult{limited.Out, "", 2}));
}

// A signal that stops a run, Ctrl+C (SIGINT), SIGTERM (kill, timeout) or
// SIGHUP (a closed terminal), arriving while the run writes its container
// or its output file, cancels it: one line, exit 2, and neither the
// temporary file nor a partial result is left behind.
TEST_F(Search, StopSignalsCancelAndLeaveNoDebris) {
  zkt_.Write("many.log", MakeLog(200000));
  const auto leftovers = [this] {
    std::vector<std::string> names;
    for (const char* folder : {"work", "tmp"}) {
      for (const auto& entry : std::filesystem::directory_iterator(zkt_.Dir() / folder)) {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(zkt_.Work("many.log.tnkz"));
    ZktRunOptions building;
    building.StopOnCreate = ".building";
    building.SignalsAtStops = {{signal}};
    ZktResult built = zkt_.Run({"many.log", "host"}, building);
    EXPECT_EQ(built.Code, 2) << built;
    EXPECT_TRUE(built.Err.ends_with("zkt: Cancelled\n")) << built;
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"app.log", "many.log"}));

    ASSERT_EQ(zkt_.Run({"convert", "many.log"}).Code, 0);
    ZktRunOptions writing;
    writing.StopOnCreate = "hits.txt.tmp-";
    writing.SignalsAtStops = {{signal}};
    ZktResult written = zkt_.Run({"many.log", "host", "-out", "hits.txt"}, writing);
    EXPECT_EQ(written.Code, 2) << written;
    EXPECT_TRUE(written.Err.ends_with("zkt: Cancelled\n")) << written;
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"app.log", "many.log", "many.log.tnkz"}));
  }
}

// A second Ctrl+C while the cancelled run removes its temporary file does
// not end the process half way: the run still cleans up.
TEST_F(Search, SecondInterruptDuringCleanup) {
  zkt_.Write("many.log", MakeLog(200000));
  ZktRunOptions options;
  options.StopOnCreate = ".building";
  options.StopOnRemove = ".building";
  options.SignalsAtStops = {{SIGINT}, {SIGINT}};
  ZktResult result = zkt_.Run({"many.log", "host"}, options);
  EXPECT_EQ(result.Code, 2) << result;
  EXPECT_TRUE(result.Err.ends_with("zkt: Cancelled\n")) << result;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(zkt_.Work())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "many.log"}));
}

// A named pipe is no file to search: it is refused like any other file that
// is not a regular one, at once, instead of waiting for a writer.
TEST_F(Search, NamedPipeIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(zkt_.Work("pipe.log").c_str(), 0600), 0);
  ZktRunOptions options;
  options.DeadlineSeconds = 60;
  const std::vector<std::vector<std::string>> runs = {
      {"pipe.log", "ERROR"}, {"cat", "pipe.log"}, {"convert", "pipe.log"}, {"pipe.log", "ERROR", "-replace", "X"}};
  for (const std::vector<std::string>& args : runs) {
    EXPECT_EQ(zkt_.Run(args, options), (ZktResult{"", "zkt: not a regular file: pipe.log\n", 2})) << args[0];
  }
}

// Ctrl+C cancels the run through its token: one line, exit 2.
TEST_F(Search, InterruptCancelsTheRun) {
  zkt_.Write("many.log", MakeLog(200000));
  ZktRunOptions options;
  options.InterruptAfterOutput = true;
  ZktResult result = zkt_.Run({"many.log", "host", "-C", "1"}, options);
  EXPECT_EQ(result.Code, 2) << result.Err;
  EXPECT_TRUE(WithoutTimes(result.Err).ends_with("zkt: Cancelled\n")) << result.Err;
}

TEST_F(Search, OutputFiles) {
  ZktResult written = zkt_.Run({"app.log", "ERROR", "-out", "hits.txt"});
  EXPECT_EQ(written.Out, "");
  EXPECT_EQ(written.Code, 0);
  EXPECT_EQ(ScratchDir::Read(zkt_.Work("hits.txt")), GrepN(zkt_, {"ERROR"}, "app.log"));
  ZktResult again = zkt_.Run({"app.log", "ERROR", "-out", "hits.txt"});
  EXPECT_EQ(again.Code, 2);
  EXPECT_TRUE(again.Err.starts_with("zkt: ")) << again;
  EXPECT_EQ(zkt_.Run({"app.log", "WARN", "-out", "hits.txt", "--force"}).Code, 0);
  EXPECT_EQ(ScratchDir::Read(zkt_.Work("hits.txt")), GrepN(zkt_, {"WARN"}, "app.log"));
}

// A byte-order mark only for CSV records written to a .csv file.
TEST_F(Search, CsvByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::vector<std::string> extra;
    const char* out;
    bool bom;
  };
  const Case cases[] = {
      {{"--csv"}, "r.csv", true},
      {{"--csv", "--no-bom"}, "r2.csv", false},
      {{"--csv"}, "r.txt", false},
      {{}, "r3.csv", false},
  };
  for (bool streaming : {true, false}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"app.log", "code=(\\d)", "-E", "-format", "$1,x"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const std::string out = std::string(streaming ? "s-" : "p-") + c.out;
      args.insert(args.end(), {"-out", out});
      ZktResult result = zkt_.Run(args, streaming ? ZktRunOptions() : WithEnv({{"ZKQ_NO_STREAM", "1"}}));
      EXPECT_EQ(result.Code, 0) << result;
      std::string content = ScratchDir::Read(zkt_.Work(out));
      EXPECT_EQ(content.starts_with(bom), c.bom) << out;
      EXPECT_TRUE(content.ends_with("\n")) << out;
    }
  }
}

// An expression (also -w, and -i with a term that is not plain ASCII)
// matches within a line's first 64 KiB; a run whose expression met longer
// lines ends with one note that says how many, on every road. A literal
// searches whole lines, and -replace holds long lines whole.
TEST(LongLines, AnExpressionSeesTheFirst64KiBAndSaysSo) {
  ZktRunner zkt;
  const std::string long_line = std::string(69'988, 'a') + "NEEDLE café";
  zkt.Write("long.txt", "short NEEDLE café\n" + long_line + "\nlast line\n");
  const std::string note =
      "zkt: 1 line longer than 64 KiB was searched in its first 64 KiB only, so a match further on in it is not "
      "found (-E, -w, and -i with a term that is not plain ASCII match within the first 65,536 bytes of a line)\n";
  // The first search, made while the container is built.
  EXPECT_EQ(WithoutTimes(zkt.Run({"long.txt", "NEEDLE", "-E"}).Err),
            "zkt: creating long.txt.tnkz while searching …\nzkt: created long.txt.tnkz while searching in #s\n"
            "zkt: 1 results (#s, .tnkz created)\n" + note);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool noted;
  } cases[] = {
      {{"long.txt", "NEEDLE"}, "1\tshort NEEDLE café\n2\t" + long_line + "\n", false},
      {{"long.txt", "needle", "-i"}, "1\tshort NEEDLE café\n2\t" + long_line + "\n", false},
      {{"long.txt", "NEEDLE", "-w"}, "1\tshort NEEDLE café\n", true},
      {{"long.txt", "NEEDLE", "-E"}, "1\tshort NEEDLE café\n", true},
      {{"long.txt", "NEEDLE", "-E", "-v"}, "2\t" + long_line + "\n3\tlast line\n", true},
      {{"long.txt", "NEEDLE café", "-i"}, "1\tshort NEEDLE café\n", true},
      {{"long.txt", "NEEDLE", "-E", "-head", "5"}, "1\tshort NEEDLE café\n", true},
      {{"long.txt", "café", "-E"}, "1\tshort NEEDLE café\n", true},
      {{"long.txt", "zzz", "-E"}, "", false},
  };
  for (const Case& c : cases) {
    const ZktResult r = zkt.Run(c.args);
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    EXPECT_TRUE(r.Out == c.out);
    const std::string err = WithoutTimes(r.Err);
    EXPECT_EQ(err.ends_with(note), c.noted) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.noted ? 2 : 1) << err;
  }
  // -replace holds a long line whole and replaces past its first 64 KiB.
  const ZktResult replaced = zkt.Run({"long.txt", "NEEDLE", "-E", "-replace", "X", "-out", "o.txt"});
  EXPECT_EQ(WithoutTimes(replaced.Err), "zkt: replaced 2 matches in 2 lines (#s, .tnkz reused)\n");
  EXPECT_TRUE(ScratchDir::Read(zkt.Work("o.txt")) ==
              "short X café\n" + std::string(69'988, 'a') + "X café\nlast line\n");
  zkt.SetJapanese(true);
  EXPECT_EQ(WithoutTimes(zkt.Run({"long.txt", "NEEDLE", "-w"}).Err),
            "zkt: 1 件（# 秒・.tnkz 再利用）\n"
            "zkt: 64 KiB を超える行 1 行は先頭の 64 KiB だけを探しました。その先にある一致は見つかりません"
            "（-E・-w と、ASCII だけでない語の -i は、行の先頭 65,536 バイトの中だけで照合します）\n");
}

TEST(Containers, ConvertAndInfo) {
  ZktRunner zkt;
  zkt.Write("app.log", MakeLog(2000));
  ZktResult converted = zkt.Run({"convert", "app.log"});
  EXPECT_EQ(converted.Out, "app.log.tnkz\n");
  EXPECT_EQ(converted.Code, 0);
  ZktResult info = zkt.Run({"app.log", "--info"});
  EXPECT_EQ(info.Code, 0);
  EXPECT_TRUE(info.Out.starts_with("index: " + zkt.Work("app.log.tnkz") + " (")) << info;
  EXPECT_NE(info.Out.find("\nspecification: (a single file)\n"), std::string::npos) << info;
  EXPECT_NE(info.Out.find("\ncontents: 1 file(s), "), std::string::npos) << info;
  EXPECT_NE(info.Out.find("\n  plain\t"), std::string::npos) << info;
  EXPECT_TRUE(info.Out.ends_with("\tapp.log\n")) << info;

  EXPECT_EQ(zkt.Run({"convert", "app.log", "-out", "b.txt"}),
            (ZktResult{"", "zkt: convert -out must end with .tnkz\n", 2}));
  zkt.Write("b.TNKZ", "x");
  EXPECT_EQ(zkt.Run({"convert", "app.log", "-out", "b.TNKZ"}),
            (ZktResult{"", "zkt: output already exists: b.TNKZ (use --force)\n", 2}));
  ZktResult copied = zkt.Run({"convert", "app.log", "-out", "copy.tnkz"});
  EXPECT_EQ(copied.Code, 0) << copied;
  EXPECT_TRUE(std::filesystem::exists(zkt.Work("copy.tnkz")));
  // Converting onto the container's own path copies nothing.
  EXPECT_EQ(zkt.Run({"convert", "app.log", "-out", "app.log.tnkz"}).Out, "app.log.tnkz\n");
}

// A gzip file that zlib refuses is refused on the fast road and on the
// built-in decoder alike, in zlib's words, and leaves no container: here a
// sound member followed by one whose only block has an incomplete Huffman
// code and whose trailer of zeros fits the nothing it decodes to.
TEST(Containers, AGzipThatZlibRefusesIsRefusedOnEveryRoad) {
  ZktRunner zkt;
  std::string member;
  // Header with an empty name, then the block; the trailer follows.
  for (const char* hex = "1f8b0808000000000003" "00" "0580810800000080fcad0f"; *hex != '\0'; hex += 2)
    member += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
  member += std::string(8, '\0');
  zkt.Write("bad.gz", core::testing::Packed(MakeLog(200), core::CompressedKind::Gzip) + member);
  const std::string refusal = "zkt: could not read as gzip: invalid literal/lengths set\n";
  for (const char* system_zlib : {"1", "0"}) {
    SCOPED_TRACE(system_zlib);
    const ZktRunOptions env = WithEnv({{"TARNIK_SYSTEM_ZLIB", system_zlib}});
    EXPECT_EQ(zkt.Run({"bad.gz", "ERROR"}, env),
              (ZktResult{"", "zkt: creating bad.gz.tnkz from bad.gz while searching …\n" + refusal, 2}));
    EXPECT_EQ(zkt.Run({"cat", "bad.gz"}, env), (ZktResult{"", "zkt: creating bad.gz.tnkz from bad.gz …\n" + refusal, 2}));
    EXPECT_FALSE(std::filesystem::exists(zkt.Work("bad.gz.tnkz")));
  }
}

TEST(Containers, ViewerRoads) {
  ZktRunner zkt;
  EXPECT_EQ(zkt.Run({"-open", "missing.log"}), (ZktResult{"", "zkt: File not found: missing.log\n", 2}));
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"-open", "missing.log"}), (ZktResult{"", "zkt: ファイルが見つかりません: missing.log\n", 2}));
}

}  // namespace
}  // namespace tarnik::e2e
