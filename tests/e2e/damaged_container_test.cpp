// Containers with a block that fails its checksum: the run that meets one
// builds it again from its source once, says so, and still answers whole
// (also when it had already written part of the answer); without a source
// it names the container and the block; another run's new container met
// meanwhile is used, not built again; --rebuild builds single inputs anew.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "container/format/tnkz_layout.h"
#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::pair<std::string, std::string>>;

std::string Stable(const std::string& text) {
  static const std::regex stages(R"(\b[0-9][0-9.]*/[0-9][0-9.]*s\b)");
  static const std::regex seconds(R"(\b[0-9][0-9.]*s\b)");
  static const std::regex byo("[0-9][0-9.]* 秒");
  return std::regex_replace(std::regex_replace(std::regex_replace(text, stages, "#s/#s"), seconds, "#s"), byo, "# 秒");
}

// Lines of `tag`, one in 97 holding "RARE": every container block holds some.
std::string Log(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += tag + " " + std::to_string(i) + (i % 97 == 13 ? " RARE mark " : " plain line ") +
            std::to_string(i * 7919 % 10007) + "\n";
  }
  return text;
}


std::string Results(const std::string& out, const std::string& container_was) {
  std::string count = std::to_string(std::count(out.begin(), out.end(), '\n'));
  for (int i = static_cast<int>(count.size()) - 3; i > 0; i -= 3) count.insert(static_cast<size_t>(i), ",");
  return "zkt: " + count + " results (#s, .tnkz " + container_was + ")\n";
}

// Flips one byte in the middle of block `block`'s compressed bytes.
void Damage(const std::string& container, int32_t block) {
  const std::optional<qor::TnkzLayout> layout = qor::TnkzLayout::Read(container);
  ASSERT_TRUE(layout.has_value()) << container;
  ASSERT_LT(block, layout->BlockCount);
  const auto at = static_cast<std::streamoff>((layout->Offsets[static_cast<size_t>(block)] +
                                               layout->Offsets[static_cast<size_t>(block) + 1]) / 2);
  std::fstream file(container, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(at);
  const char byte = static_cast<char>(file.get());
  file.seekp(at);
  file.put(static_cast<char>(byte ^ 0x5a));
}

std::string Bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Rebuilding(const std::string& container, int32_t block) {
  return "zkt: " + container + " is damaged (block " + std::to_string(block) +
         " does not match its checksum); rebuilding it from its source\n";
}

struct Road {
  const char* name;
  Texts texts;            // files written (name as zkt shows it for bundles)
  std::vector<std::string> files;  // what is written on disk, parallel to texts
  std::vector<std::string> args;
  std::string container;
  int32_t block;
  std::string creating;   // the notes of the rebuild
  bool names;             // hits named by file
  std::string needle = "RARE";
  std::map<std::string, std::optional<std::string>> env = {};
  // The answer is the last lines only (a -tail stage).
  size_t tail = 0;
  // The run that builds the container, when not `args`.
  std::vector<std::string> build = {};
};

std::vector<Road> Roads() {
  const std::string big = Log("app", 240'000);  // about 6 MiB: two chunks of a one-thread stream
  const std::string small = Log("zip", 80'000);
  return {
      // One thread streams chunk after chunk: the first chunk's hits are out
      // before the damaged block in the second chunk is met.
      {"a plain file, streamed in order", {{"app.log", big}}, {"app.log"}, {"app.log", "RARE"}, "app.log.tnkz", 20,
       "zkt: creating app.log.tnkz …\nzkt: created app.log.tnkz in #s\n", false, "RARE",
       {{"ZKQ_MAX_THREADS", "1"}}},
      {"a plain file, on many threads", {{"app.log", big}}, {"app.log"}, {"app.log", "RARE"}, "app.log.tnkz", 20,
       "zkt: creating app.log.tnkz …\nzkt: created app.log.tnkz in #s\n", false},
      {"a plain file, collected", {{"app.log", big}}, {"app.log"}, {"app.log", "RARE", "-tail", "5"},
       "app.log.tnkz", 20, "zkt: creating app.log.tnkz …\nzkt: created app.log.tnkz in #s\n", false, "RARE", {}, 5},
      {"a gzip file", {{"packed.log.gz", small}}, {"packed.log.gz"}, {"packed.log.gz", "RARE"}, "packed.log.gz.tnkz",
       4, "zkt: creating packed.log.gz.tnkz from packed.log.gz …\nzkt: created packed.log.gz.tnkz in #s\n", false},
      // The head of the text is read while the container is opened: it is
      // built again before the search, which then runs while it is built.
      {"a gzip file whose head is damaged", {{"packed.log.gz", small}}, {"packed.log.gz"}, {"packed.log.gz", "RARE"},
       "packed.log.gz.tnkz", 0,
       "zkt: creating packed.log.gz.tnkz from packed.log.gz while searching …\n"
       "zkt: created packed.log.gz.tnkz in #s\n",
       false},
      {"a container named by its own path, its head damaged", {{"packed.log.gz", small}}, {"packed.log.gz"},
       {"packed.log.gz.tnkz", "RARE"}, "packed.log.gz.tnkz", 0,
       "zkt: creating packed.log.gz.tnkz from packed.log.gz …\nzkt: created packed.log.gz.tnkz in #s\n", false,
       "RARE", {}, 0, {"packed.log.gz", "RARE"}},
      {"a bundle",
       {{"logs/a.log", Log("a", 40'000)}, {"logs/b.log", Log("b", 40'000)}},
       {"logs/a.log", "logs/b.log"},
       {"logs/*.log", "RARE"},
       "zq-logs%s%a.log.tnkz",
       4,
       "zkt: creating zq-logs%s%a.log.tnkz from 2 files …\nzkt: created zq-logs%s%a.log.tnkz in #s\n",
       true},
  };
}

void WriteRoad(const ZktRunner& zkt, const Road& road) {
  for (size_t i = 0; i < road.files.size(); ++i) {
    const std::string& text = road.texts[i].second;
    zkt.Write(road.files[i], road.files[i].ends_with(".gz") ? Packed(text) : text);
  }
}

std::string ExpectedOf(const Road& road) {
  std::string expected = GrepReference(road.texts, road.needle, road.names);
  if (road.tail == 0) return expected;
  size_t cut = expected.size();
  for (size_t i = 0; i <= road.tail && cut > 0; ++i) cut = expected.rfind('\n', cut - 1);
  return expected.substr(cut + 1);
}

// The run that meets the damaged block builds the container again from its
// source, with a note that names it, and answers exactly what a run over a
// sound container answers; the next run reuses the rebuilt container.
TEST(DamagedContainer, IsRebuiltFromItsSourceAndTheRunAnswersWhole) {
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    ZktRunner zkt;
    WriteRoad(zkt, road);
    const std::string expected = ExpectedOf(road);
    ZktResult built = zkt.Run(road.build.empty() ? road.args : road.build, WithEnv(road.env));
    ASSERT_EQ(built.Code, 0) << built;
    ASSERT_EQ(built.Out, expected);
    const std::string container = zkt.Work(road.container);
    Damage(container, road.block);
    const ino_t damaged = Inode(container);

    ZktResult healed = zkt.Run(road.args, WithEnv(road.env));
    EXPECT_EQ(healed.Out, expected);
    const std::string summary = road.tail > 0 ? "zkt: " + std::to_string(road.tail) +
                                                    " results (#s, .tnkz created; stages #s/#s)\n"
                                              : Results(expected, "created");
    EXPECT_EQ(Stable(healed.Err), Rebuilding(road.container, road.block) + road.creating + summary);
    EXPECT_EQ(healed.Code, 0);
    EXPECT_NE(Inode(container), damaged);

    ZktResult next = zkt.Run(road.args, WithEnv(road.env));
    EXPECT_EQ(next.Out, expected);
    EXPECT_EQ(next.Code, 0);
    EXPECT_EQ(Stable(next.Err).find("damaged"), std::string::npos) << next;
  }
}

// A run made again after the heal writes into a descriptor or a pipe that
// -out names what the first attempt had not sent yet, as it does for its
// standard output: nothing twice, nothing missing.
TEST(DamagedContainer, AnOutputWrittenIntoDirectlyGetsEachLineOnce) {
  // Every line a hit: what comes before the damaged block is more than an
  // output buffer, so part of it has reached the output when the block is met.
  Road road = Roads().front();
  road.needle = "app ";
  road.args = {"app.log", road.needle};
  for (const std::string out : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(out);
    ZktRunner zkt;
    WriteRoad(zkt, road);
    const std::string expected = ExpectedOf(road);
    ASSERT_EQ(zkt.Run(road.args, WithEnv(road.env)).Out, expected);
    Damage(zkt.Work(road.container), road.block);
    std::vector<std::string> args = road.args;
    args.insert(args.end(), {"-out", out});
    const ZktResult healed = zkt.Run(args, WithEnv(road.env));
    // Compared whole, without printing a diff of some hundred thousand lines.
    EXPECT_EQ(std::count(healed.Out.begin(), healed.Out.end(), '\n'), 240'000);
    EXPECT_TRUE(healed.Out == expected);
    EXPECT_EQ(healed.Code, 0) << healed.Err;
    EXPECT_NE(healed.Err.find("rebuilding it from its source"), std::string::npos) << healed.Err;
  }
}

TEST(DamagedContainer, TheNoteIsInTheRunsLanguage) {
  ZktRunner zkt;
  zkt.SetJapanese(true);
  const std::string text = Log("app", 60'000);
  zkt.Write("app.log", text);
  ASSERT_EQ(zkt.Run({"app.log", "RARE"}).Code, 0);
  Damage(zkt.Work("app.log.tnkz"), 2);
  ZktResult healed = zkt.Run({"app.log", "RARE"});
  EXPECT_EQ(healed.Out, GrepReference({{"app.log", text}}, "RARE", false));
  EXPECT_EQ(Stable(healed.Err),
            "zkt: app.log.tnkz が壊れています（ブロック 2 のチェックサムが合いません）。元のファイルから作り直します\n"
            "zkt: creating app.log.tnkz …\nzkt: created app.log.tnkz in #s\nzkt: 619 件（# 秒・.tnkz 作成）\n");
}

// Without the source, nothing can be built: the run ends with an error that
// names the container and the block, and the container stays as it is.
TEST(DamagedContainer, WithoutASourceTheErrorNamesTheContainerAndTheBlock) {
  struct Case {
    const char* name;
    bool japanese;
    std::vector<std::string> args;  // after the inputs are gone
    std::string container;          // as the message names it, "@" for the working folder
    int32_t block;
    std::string error;
    std::string notes = "";         // what the opening says before
  } cases[] = {
      {"a container named by its own path", false, {"app.log.tnkz", "RARE"}, "app.log.tnkz", 2,
       " is damaged (block 2 does not match its checksum), and there is no source to rebuild it from\n"},
      {"the same in Japanese", true, {"app.log.tnkz", "RARE"}, "app.log.tnkz", 2,
       " が壊れています（ブロック 2 のチェックサムが合いません）。作り直す元のファイルがありません\n"},
      // Met while the container is opened, before the search.
      {"a container whose head is damaged", false, {"app.log.tnkz", "RARE"}, "app.log.tnkz", 0,
       " is damaged (block 0 does not match its checksum), and there is no source to rebuild it from\n"},
      {"a bundle whose files are gone", false, {"logs/*.log", "RARE"}, "@/zq-logs%s%a.log.tnkz", 2,
       " is damaged (block 2 does not match its checksum), and there is no source to rebuild it from\n",
       // Said once, although the run opens the bundle again.
       "zkt: 2 file(s) are missing; using the index as it is (it still holds the contents of the missing "
       "files). Add --rebuild to rebuild it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZktRunner zkt;
    zkt.SetJapanese(c.japanese);
    const bool bundle = c.args[0] == "logs/*.log";
    zkt.Write(bundle ? "logs/a.log" : "app.log", Log("app", 60'000));
    if (bundle) zkt.Write("logs/b.log", Log("b", 100));
    ASSERT_EQ(zkt.Run({bundle ? "logs/*.log" : "app.log", "RARE"}).Code, 0);
    const std::string container = zkt.Work(bundle ? "zq-logs%s%a.log.tnkz" : "app.log.tnkz");
    fs::remove_all(zkt.Work(bundle ? "logs" : "app.log"));
    Damage(container, c.block);
    const std::string before = Bytes(container);

    ZktResult failed = zkt.Run(c.args);
    EXPECT_EQ(failed.Out, "");
    const std::string named = c.container[0] == '@' ? zkt.Work(c.container.substr(2)) : c.container;
    EXPECT_EQ(failed.Err, c.notes + "zkt: " + named + c.error);
    EXPECT_EQ(failed.Code, 2);
    EXPECT_EQ(Bytes(container), before);
  }
}

// A run that meets a damaged block after another run has already put a new
// container in its place does not build it again: it reads the new one.
TEST(DamagedContainer, OneReplacedMeanwhileIsUsedAsItIs) {
  ZktRunner zkt;
  const std::string text = Log("app", 60'000);
  zkt.Write("app.log", text);
  ASSERT_EQ(zkt.Run({"app.log", "RARE"}).Code, 0);
  const std::string container = zkt.Work("app.log.tnkz");
  const std::string sound = Bytes(container);
  Damage(container, 3);

  ZktHold hold(zkt.Dir(), "container-damaged");
  ZktProcess run = zkt.Start({"app.log", "RARE"}, WithEnv(hold.Env()));
  ASSERT_TRUE(hold.Reached());
  zkt.Write("app.log.tnkz.new", sound);
  fs::rename(container + ".new", container);
  const ino_t replaced = Inode(container);
  hold.Release();
  ZktResult result = run.Wait();

  const std::string expected = GrepReference({{"app.log", text}}, "RARE", false);
  EXPECT_EQ(result.Out, expected);
  EXPECT_EQ(Stable(result.Err), Results(expected, "reused"));
  EXPECT_EQ(result.Code, 0);
  EXPECT_EQ(Inode(container), replaced);
}

// Part of the answer was out when the damaged block was met, and what
// follows cannot complete it: the source changed in a way that changes the
// answer already written, or the container is damaged again once rebuilt.
// The run ends with an error after the part written, nothing in it twice.
TEST(DamagedContainer, AnAnswerThatCannotBeCompletedEndsWithAnError) {
  struct Case {
    const char* name;
    const char* step;
    std::string error;
  } cases[] = {
      {"the source changed", "container-damaged",
       "zkt: app.log.tnkz is damaged (block 20 does not match its checksum), and its source changed after part of "
       "the result was written; search again\n"},
      {"damaged again", "input-reopened",
       "zkt: app.log.tnkz is damaged (block 20 does not match its checksum) again after it was rebuilt; check the "
       "disk it is on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZktRunner zkt;
    const std::string text = Log("app", 240'000);
    zkt.Write("app.log", text);
    // A rarer needle: what one thread writes before it meets block 20 fits
    // the pipe that is read only once the run has ended.
    const std::vector<std::string> args = {"app.log", "RARE mark 1"};
    ASSERT_EQ(zkt.Run(args).Code, 0);
    const std::string container = zkt.Work("app.log.tnkz");
    Damage(container, 20);

    ZktHold hold(zkt.Dir(), c.step);
    std::map<std::string, std::optional<std::string>> env = hold.Env();
    env["ZKQ_MAX_THREADS"] = "1";
    ZktProcess run = zkt.Start(args, WithEnv(env));
    ASSERT_TRUE(hold.Reached());
    if (std::string(c.step) == "container-damaged") {
      zkt.Write("app.log", "a first line that shifts every other one\n" + text);
    } else {
      Damage(container, 20);
    }
    hold.Release();
    ZktResult result = run.Wait();

    const std::string expected = GrepReference({{"app.log", text}}, "RARE mark 1", false);
    EXPECT_FALSE(result.Out.empty());
    EXPECT_LT(result.Out.size(), expected.size());
    EXPECT_EQ(result.Out, expected.substr(0, result.Out.size()));
    EXPECT_EQ(Stable(result.Err), Rebuilding("app.log.tnkz", 20) +
                                      "zkt: creating app.log.tnkz …\nzkt: created app.log.tnkz in #s\n" + c.error);
    EXPECT_EQ(result.Code, 2);
  }
}

// --rebuild builds the container of a single input anew, as it does a
// bundle's, even when the container is current.
TEST(DamagedContainer, RebuildBuildsSingleInputsAnew) {
  struct Case {
    const char* name;
    std::string file;
    std::string creating;
  } cases[] = {
      {"a plain file", "app.log",
       "zkt: creating app.log.tnkz while searching …\nzkt: created app.log.tnkz while searching in #s\n"},
      {"a gzip file", "app.log.gz",
       "zkt: creating app.log.gz.tnkz from app.log.gz while searching …\nzkt: created app.log.gz.tnkz in #s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZktRunner zkt;
    const std::string text = Log("app", 5'000);
    zkt.Write(c.file, c.file.ends_with(".gz") ? Packed(text) : text);
    ASSERT_EQ(zkt.Run({c.file, "RARE"}).Code, 0);
    const std::string container = zkt.Work(c.file + ".tnkz");
    const ino_t current = Inode(container);
    const std::string expected = GrepReference({{c.file, text}}, "RARE", false);

    ZktResult rebuilt = zkt.Run({c.file, "RARE", "--rebuild"});
    EXPECT_EQ(rebuilt.Out, expected);
    EXPECT_EQ(Stable(rebuilt.Err), c.creating + Results(expected, "created"));
    EXPECT_EQ(rebuilt.Code, 0);
    EXPECT_NE(Inode(container), current);

    ZktResult reused = zkt.Run({c.file, "RARE"});
    EXPECT_EQ(Stable(reused.Err), Results(expected, "reused"));
  }
}

}  // namespace
}  // namespace tarnik::e2e
