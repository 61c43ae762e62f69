// Containers that several runs share, and containers whose writer was
// killed: a run caught at a given step of its work (the test hold) by
// another run, or killed there, never leaves a container that later runs
// misread, refuse or rebuild on every run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/format/tnkz_layout.h"
#include "core/text/test_files.h"
#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;

std::string Stable(const std::string& text) {
  static const std::regex seconds(R"(\b[0-9][0-9.]*s\b)");
  return std::regex_replace(text, seconds, "#s");
}

// Lines of `tag`, one in 97 holding "RARE".
std::string Log(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += tag + " " + std::to_string(i) + (i % 97 == 13 ? " RARE mark " : " plain line ") +
            std::to_string(i * 7919 % 10007) + "\n";
  }
  return text;
}


std::string Results(const std::string& out, const std::string& container_was) {
  const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  return "zkt: " + std::to_string(lines) + " results (#s, .tnkz " + container_was + ")\n";
}

// The container cut back to the end of its tail: everything its writer adds
// after the tail (metadata, sections) is gone.
void StripMetadata(const std::string& container) {
  const std::optional<qor::TnkzLayout> layout = qor::TnkzLayout::Read(container);
  ASSERT_TRUE(layout.has_value());
  const int64_t offsets_pos = layout->Offsets.back();
  const int64_t tail_end = offsets_pos + 16 * static_cast<int64_t>(layout->BlockCount) + 8 + 32 +
                           8 * static_cast<int64_t>(layout->Checkpoints.size());
  fs::resize_file(container, static_cast<uintmax_t>(tail_end));
}

// A run killed right after its new container took its name leaves a
// container that says where it comes from: the next run reuses it and the
// info command describes it.
TEST(KilledWriters, RightAfterTheMoveIntoPlace) {
  struct Road {
    const char* name;
    std::vector<std::string> args;
  } roads[] = {{"first search", {"app.log", "RARE"}}, {"convert", {"convert", "app.log"}}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ZktRunner zkt;
    const std::string text = Log("app", 3000);
    zkt.Write("app.log", text);
    ZktHold hold(zkt.Dir(), "container-moved");
    ZktProcess killed = zkt.Start(road.args, WithEnv(hold.Env()));
    ASSERT_TRUE(hold.Reached());
    killed.Kill();
    EXPECT_EQ(killed.Wait().Code, 128 + 9);
    ASSERT_TRUE(fs::exists(zkt.Work("app.log.tnkz")));

    const std::string expected = GrepReference({{"app.log", text}}, "RARE", false);
    ZktResult next = zkt.Run({"app.log", "RARE"});
    EXPECT_EQ(next.Out, expected);
    EXPECT_EQ(Stable(next.Err), Results(expected, "reused"));
    ZktResult info = zkt.Run({"app.log", "--info"});
    EXPECT_EQ(info.Code, 0) << info;
    EXPECT_TRUE(info.Out.ends_with("\tapp.log\n")) << info;
  }
}

// A container without metadata, whatever left it so, is built again once;
// the run after that reuses it.
TEST(KilledWriters, AContainerWithoutMetadataIsRebuiltOnce) {
  ZktRunner zkt;
  const std::string a = Log("a", 3000);
  const std::string b = Log("b", 2000);
  zkt.Write("app.log", a);
  zkt.Write("logs/a.log", a);
  zkt.Write("logs/b.log", b);
  zkt.Write("packed.log.gz", Packed(b));
  struct Target {
    std::string spec;
    std::string container;
    std::string expected;
    std::string creating;
  } targets[] = {
      {"app.log", "app.log.tnkz", GrepReference({{"app.log", a}}, "RARE", false),
       "zkt: creating app.log.tnkz while searching …\nzkt: created app.log.tnkz while searching in #s\n"},
      {"packed.log.gz", "packed.log.gz.tnkz", GrepReference({{"packed.log.gz", b}}, "RARE", false),
       "zkt: creating packed.log.gz.tnkz from packed.log.gz while searching …\n"
       "zkt: created packed.log.gz.tnkz in #s\n"},
      {"logs/*.log", "zq-logs%s%a.log.tnkz", GrepReference({{"logs/a.log", a}, {"logs/b.log", b}}, "RARE"),
       "zkt: the input changed (the index has no provenance); rebuilding the index (0.0GB, about #s)\n"
       "zkt: creating zq-logs%s%a.log.tnkz from 2 files while searching …\n"
       "zkt: created zq-logs%s%a.log.tnkz in #s\n"},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.spec);
    ASSERT_EQ(zkt.Run({target.spec, "RARE"}).Code, 0);
    StripMetadata(zkt.Work(target.container));
    ZktResult rebuilt = zkt.Run({target.spec, "RARE"});
    EXPECT_EQ(rebuilt.Out, target.expected);
    EXPECT_EQ(Stable(rebuilt.Err), target.creating + Results(target.expected, "created"));
    ZktResult reused = zkt.Run({target.spec, "RARE"});
    EXPECT_EQ(reused.Out, target.expected);
    EXPECT_EQ(Stable(reused.Err), Results(target.expected, "reused"));
    EXPECT_EQ(zkt.Run({target.container, "--info"}).Code, 0);
  }
}

// While one run appends the extra sections to a bundle it has just built,
// another run searches the bundle: it finds the bundle's map (every hit
// named by its file) and uses the bundle as it is. When the appending run
// is killed there, the bundle still has its metadata.
TEST(SharedBundle, ReadWhileItsSectionsAreAppendedAndAfterThatWriterIsKilled) {
  ZktRunner zkt;
  const std::vector<std::pair<std::string, std::string>> texts = {{"logs/app1.log", Log("one", 20000)},
                                                                  {"logs/app2.log", Log("two", 20000)}};
  for (const auto& [name, text] : texts) zkt.Write(name, text);
  const std::string expected = GrepReference(texts, "RARE");
  ZktHold hold(zkt.Dir(), "sections-appending");
  ZktProcess writer = zkt.Start({"logs/*.log", "RARE"}, WithEnv(hold.Env()));
  ASSERT_TRUE(hold.Reached());

  ZktResult reader = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(reader.Out, expected);
  EXPECT_EQ(Stable(reader.Err), Results(expected, "reused"));
  EXPECT_EQ(reader.Code, 0);

  writer.Kill();
  EXPECT_EQ(writer.Wait().Code, 128 + 9);
  ZktResult after = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(after.Out, expected);
  EXPECT_EQ(Stable(after.Err), Results(expected, "reused"));
  ZktResult info = zkt.Run({"zq-logs%s%a.log.tnkz", "--info"});
  EXPECT_EQ(info.Code, 0) << info;
  EXPECT_NE(info.Out.find("\ncontents: 2 file(s), "), std::string::npos) << info;
}

using Texts = std::vector<std::pair<std::string, std::string>>;

void WriteAll(const ZktRunner& zkt, const Texts& texts) {
  for (const auto& [name, text] : texts) zkt.Write(name, text);
}

// Two runs over the same files that both find new files: the one that gets
// the bundle's lock second decides again, finds the files appended by the
// first and appends nothing. A third run that had the bundle open before the
// append, and keeps it past the append's wait, reads it to the end as it
// was.
TEST(SharedBundle, NewFilesFoundByTwoRunsAreAppendedOnce) {
  ZktRunner zkt;
  const Texts old_texts = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}, {"logs/app4.log", Log("four", 300)}};
  WriteAll(zkt, old_texts);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  const std::string before = GrepReference(old_texts, "RARE");
  const std::string expected = GrepReference(all, "RARE");

  ZktHold opened(zkt.Dir(), "input-opened");
  ZktProcess reader = zkt.Start({"logs/*.log", "RARE"}, WithEnv(opened.Env()));
  ASSERT_TRUE(opened.Reached());
  WriteAll(zkt, new_texts);
  ZktHold planned(zkt.Dir(), "bundle-planned");
  ZktProcess late = zkt.Start({"logs/*.log", "RARE"}, WithEnv(planned.Env()));
  ASSERT_TRUE(planned.Reached());

  // The reader keeps the bundle past the wait: the new files go into a new
  // bundle written beside the one it reads.
  ZktResult first = zkt.Run({"logs/*.log", "RARE"}, WithEnv({{"ZKT_TEST_LOCK_ATTEMPTS", "25"}}));
  EXPECT_EQ(first.Out, expected);
  EXPECT_EQ(Stable(first.Err), "zkt: waiting for another zkt that is reading zq-logs%s%a.log.tnkz …\n"
                               "zkt: added 2 file(s) to zq-logs%s%a.log.tnkz in #s (existing blocks kept)\n" +
                                   Results(expected, "reused"));
  planned.Release();
  ZktResult second = late.Wait();
  EXPECT_EQ(second.Out, expected);
  EXPECT_EQ(Stable(second.Err), Results(expected, "reused"));
  EXPECT_EQ(second.Code, 0);
  ZktResult info = zkt.Run({"zq-logs%s%a.log.tnkz", "--info"});
  EXPECT_NE(info.Out.find("\ncontents: 4 file(s), "), std::string::npos) << info;

  opened.Release();
  ZktResult old = reader.Wait();
  EXPECT_EQ(old.Out, before);
  EXPECT_EQ(Stable(old.Err), Results(before, "reused"));
  EXPECT_EQ(old.Code, 0);
}

// A run reads the bundle's record while it lists the files; when another
// run appends to the bundle before this one looks at it, that record is
// out of date: read again, it sets the new file aside (it is not listed by
// this run), where the old record would put its lines down to another file.
TEST(SharedBundle, ARecordReadWhileListingIsReadAgainWhenTheBundleChanged) {
  ZktRunner zkt;
  const Texts old_texts = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}};
  WriteAll(zkt, old_texts);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  const std::string before = GrepReference(old_texts, "RARE");

  ZktHold ahead(zkt.Dir(), "bundle-read-ahead");
  ZktProcess late = zkt.Start({"logs/*.log", "RARE"}, WithEnv(ahead.Env()));
  ASSERT_TRUE(ahead.Reached());
  WriteAll(zkt, new_texts);
  ZktResult appending = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(appending.Out, GrepReference(all, "RARE"));
  EXPECT_EQ(Stable(appending.Err), "zkt: added 1 file(s) to zq-logs%s%a.log.tnkz in #s (existing blocks kept)\n" +
                                       Results(GrepReference(all, "RARE"), "reused"));
  ahead.Release();
  ZktResult result = late.Wait();
  EXPECT_EQ(result.Out, before);
  EXPECT_EQ(Stable(result.Err), Results(before, "reused"));
  EXPECT_EQ(result.Code, 0);
}

// The identity of the file a path names: an append in place keeps it, one
// written beside a reader gives the name a new file.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A run that finds new files while another run reads the bundle waits for
// that reader; when the reader lets go, the append works in place (the
// bundle stays the same file), and the reader has read the old bundle whole.
TEST(SharedBundle, AnAppendWaitsForItsReaderAndThenWorksInPlace) {
  ZktRunner zkt;
  const Texts old_texts = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}};
  WriteAll(zkt, old_texts);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  const std::string bundle = zkt.Work("zq-logs%s%a.log.tnkz");
  const ino_t inode = InodeOf(bundle);
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  const std::string before = GrepReference(old_texts, "RARE");
  const std::string expected = GrepReference(all, "RARE");

  ZktHold opened(zkt.Dir(), "input-opened");
  ZktProcess reader = zkt.Start({"logs/*.log", "RARE"}, WithEnv(opened.Env()));
  ASSERT_TRUE(opened.Reached());
  WriteAll(zkt, new_texts);
  ZktHold waiting(zkt.Dir(), "append-waiting");
  ZktProcess appender = zkt.Start({"logs/*.log", "RARE"}, WithEnv(waiting.Env()));
  ASSERT_TRUE(waiting.Reached());

  opened.Release();
  ZktResult old = reader.Wait();
  EXPECT_EQ(old.Out, before);
  EXPECT_EQ(Stable(old.Err), Results(before, "reused"));
  waiting.Release();
  ZktResult appended = appender.Wait();
  EXPECT_EQ(appended.Out, expected);
  EXPECT_EQ(Stable(appended.Err), "zkt: added 1 file(s) to zq-logs%s%a.log.tnkz in #s (existing blocks kept)\n" +
                                      Results(expected, "reused"));
  EXPECT_EQ(InodeOf(bundle), inode) << "not appended in place";

  ZktResult again = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(again.Out, expected);
  EXPECT_EQ(Stable(again.Err), Results(expected, "reused"));
}

// Runs that arrive while an append rewrites the bundle in place wait for it:
// one that gets the bundle within its wait reads the appended bundle; one
// whose wait ends first says so after a second and searches a container of
// its own in the temporary folder, as when another run builds the bundle.
TEST(SharedBundle, ReadersArrivingDuringAnAppendInPlaceWaitForIt) {
  ZktRunner zkt;
  const Texts old_texts = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}, {"logs/app4.log", Log("four", 300)}};
  WriteAll(zkt, old_texts);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  WriteAll(zkt, new_texts);
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  const std::string expected = GrepReference(all, "RARE");

  ZktHold in_place(zkt.Dir(), "append-in-place");
  ZktProcess appender = zkt.Start({"logs/*.log", "RARE"}, WithEnv(in_place.Env()));
  ASSERT_TRUE(in_place.Reached());
  ZktHold waiting(zkt.Dir(), "container-read-waiting");
  ZktProcess reader = zkt.Start({"logs/*.log", "RARE"}, WithEnv(waiting.Env()));
  ASSERT_TRUE(waiting.Reached());

  ZktResult gave_up = zkt.Run({"logs/*.log", "RARE"}, WithEnv({{"ZKT_TEST_LOCK_ATTEMPTS", "25"}}));
  EXPECT_EQ(gave_up.Out, expected);
  EXPECT_EQ(std::regex_replace(Stable(gave_up.Err), std::regex("zkq-[0-9a-f]{8}"), "zkq-#"),
            "zkt: waiting for another zkt that is building zq-logs%s%a.log.tnkz …\n"
            "zkt: zq-logs%s%a.log.tnkz is still being built by another zkt; building it in the temporary folder "
            "to search\n"
            "zkt: creating zkq-#.tnkz from 4 files while searching …\n"
            "zkt: created zkq-#.tnkz in #s\n" +
                Results(expected, "created"));
  EXPECT_TRUE(fs::is_empty(zkt.Dir() / "tmp"));

  in_place.Release();
  ZktResult appended = appender.Wait();
  EXPECT_EQ(appended.Out, expected);
  EXPECT_EQ(Stable(appended.Err), "zkt: added 2 file(s) to zq-logs%s%a.log.tnkz in #s (existing blocks kept)\n" +
                                      Results(expected, "reused"));
  waiting.Release();
  ZktResult read = reader.Wait();
  EXPECT_EQ(read.Out, expected);
  EXPECT_EQ(Stable(read.Err), Results(expected, "reused"));
  EXPECT_EQ(read.Code, 0);
}

// The summary line of a run in Japanese, its seconds made "#".
std::string ResultsJa(const std::string& out, const std::string& container_was) {
  const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  return "zkt: " + std::to_string(lines) + " 件（# 秒・.tnkz " + container_was + "）\n";
}

// A run that needs to write a bundle while another zkt holds its lock says
// after a second, in the run's language, what it waits for; when the wait
// ends without the lock it writes nothing at the bundle's place (no new
// bundle, no append to the one there) and searches a container of its own
// in the temporary folder, which is gone when it ends.
TEST(SharedBundle, ARunNeverWritesWhileAnotherHoldsTheLock) {
  const Texts old_texts = {{"logs/app1.log", Log("one", 3000)}, {"logs/app2.log", Log("two", 3000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}, {"logs/app4.log", Log("four", 300)}};
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  struct Case {
    const char* name;
    // The bundle is there before, and the holder appends the new files to it.
    bool append;
    bool japanese;
    std::string notes;
  } cases[] = {
      {"a new bundle", false, false,
       "zkt: waiting for another zkt that is building zq-logs%s%a.log.tnkz …\n"
       "zkt: zq-logs%s%a.log.tnkz is still being built by another zkt; building it in the temporary folder "
       "to search\n"
       "zkt: creating zkq-#.tnkz from 2 files while searching …\n"
       "zkt: created zkq-#.tnkz in #s\n"},
      {"an append, in Japanese", true, true,
       "zkt: zq-logs%s%a.log.tnkz を作っている別の zkt を待っています …\n"
       "zkt: zq-logs%s%a.log.tnkz はまだ別の zkt が作っています。一時フォルダーに作って探します\n"
       "zkt: creating zkq-#.tnkz from 4 files while searching …\n"
       "zkt: created zkq-#.tnkz in #s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZktRunner zkt;
    WriteAll(zkt, old_texts);
    const std::string bundle = zkt.Work("zq-logs%s%a.log.tnkz");
    std::optional<std::string> before;
    if (c.append) {
      ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
      WriteAll(zkt, new_texts);
      before = core::test_files::ReadFile(bundle);
    }
    const std::string expected = GrepReference(c.append ? all : old_texts, "RARE");
    ZktHold locked(zkt.Dir(), "bundle-locked");
    ZktProcess holder = zkt.Start({"logs/*.log", "RARE"}, WithEnv(locked.Env()));
    ASSERT_TRUE(locked.Reached());

    zkt.SetJapanese(c.japanese);
    ZktResult waiting = zkt.Run({"logs/*.log", "RARE"}, WithEnv({{"ZKT_TEST_LOCK_ATTEMPTS", "30"}}));
    zkt.SetJapanese(false);
    EXPECT_EQ(waiting.Out, expected);
    std::string err = std::regex_replace(Stable(waiting.Err), std::regex("zkq-[0-9a-f]{8}"), "zkq-#");
    err = std::regex_replace(err, std::regex("[0-9][0-9.]* 秒"), "# 秒");
    EXPECT_EQ(err, c.notes + (c.japanese ? ResultsJa(expected, "作成") : Results(expected, "created")));
    EXPECT_EQ(waiting.Code, 0);
    if (before) {
      EXPECT_EQ(core::test_files::ReadFile(bundle), *before) << "the bundle was written under another run's lock";
    } else {
      EXPECT_FALSE(fs::exists(bundle));
    }
    EXPECT_TRUE(fs::is_empty(zkt.Dir() / "tmp"));

    locked.Release();
    ZktResult built = holder.Wait();
    EXPECT_EQ(built.Out, expected);
    EXPECT_EQ(built.Code, 0);
    ZktResult reused = zkt.Run({"logs/*.log", "RARE"});
    EXPECT_EQ(reused.Out, expected);
    EXPECT_EQ(Stable(reused.Err), Results(expected, "reused"));
  }
}

// A single file in a folder the user may read but not write (as /var/log
// is for most users) is searched through a container in the temporary
// folder, with the note and exit code of many files in such a folder; the
// temporary container is gone when the run ends and nothing is written
// beside the file. The shim makes the folder read-only for root too.
TEST(UnwritableFolder, ASingleFileIsSearchedThroughATemporaryContainer) {
  const std::string text = Log("app", 3000);
  struct Case {
    std::string name;
    std::string bytes;
    std::string creating;
    std::string temporary;
  } cases[] = {
      {"app.log", text, "zkt: creating app.log.tnkz …\n", "zkt: creating zkq-#.tnkz …\n"},
      {"app.log.gz", Packed(text), "zkt: creating app.log.gz.tnkz from app.log.gz while searching …\n",
       "zkt: creating zkq-#.tnkz from app.log.gz while searching …\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZktRunner zkt;
    zkt.Write("logs/" + c.name, c.bytes);
    ZktRunOptions options;
    options.ReadOnlyFolder = zkt.Work("logs");
    ZktResult run = zkt.Run({"logs/" + c.name, "RARE"}, options);
    const std::string expected = GrepReference({{c.name, text}}, "RARE", false);
    EXPECT_EQ(run.Out, expected);
    const std::string err = std::regex_replace(
        std::regex_replace(Stable(run.Err), std::regex("zkq-[0-9a-f]{8}"), "zkq-#"),
        std::regex("\\.tnkz(\\.[0-9a-f]{8}\\.building|\\.tmp-[0-9a-f]{8})"), ".tnkz.#");
    const std::string save = "zkt: could not save the index: logs/" + c.name +
                             ".tnkz (cannot open for writing: logs/" + c.name + ".tnkz.# (Permission denied))";
    EXPECT_EQ(err, c.creating + save + "; building it in the temporary folder to search\n" + c.temporary +
                       "zkt: created zkq-#.tnkz in #s\n" + Results(expected, "created") + save + "\n");
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(fs::is_empty(zkt.Dir() / "tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(zkt.Work("logs")), fs::directory_iterator()), 1);
  }
}

// A run killed while it appends to a bundle in place leaves a file that no
// reader takes for a container: the bundle named as a target is refused,
// and the next run over the files builds the bundle anew, once.
TEST(KilledWriters, AnAppendKilledInPlaceLeavesNoContainerAReaderTakes) {
  ZktRunner zkt;
  const Texts old_texts = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  const Texts new_texts = {{"logs/app3.log", Log("three", 300)}};
  WriteAll(zkt, old_texts);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  WriteAll(zkt, new_texts);
  Texts all = old_texts;
  all.insert(all.end(), new_texts.begin(), new_texts.end());
  const std::string expected = GrepReference(all, "RARE");
  const std::string bundle = zkt.Work("zq-logs%s%a.log.tnkz");

  ZktHold in_place(zkt.Dir(), "append-in-place");
  ZktProcess appender = zkt.Start({"logs/*.log", "RARE"}, WithEnv(in_place.Env()));
  ASSERT_TRUE(in_place.Reached());
  appender.Kill();
  EXPECT_EQ(appender.Wait().Code, 128 + 9);

  EXPECT_FALSE(qor::TnkzLayout::IsCurrentVersion(bundle));
  EXPECT_FALSE(qor::TnkzLayout::Read(bundle).has_value());
  ZktResult named = zkt.Run({"zq-logs%s%a.log.tnkz", "RARE"});
  EXPECT_EQ(named.Out, "");
  EXPECT_EQ(named.Code, 2) << named;

  ZktResult rebuilt = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(rebuilt.Out, expected);
  EXPECT_EQ(Stable(rebuilt.Err),
            "zkt: the input changed (the index is damaged); rebuilding the index (0.0GB, about #s)\n"
            "zkt: creating zq-logs%s%a.log.tnkz from 3 files while searching …\n"
            "zkt: created zq-logs%s%a.log.tnkz in #s\n" +
                Results(expected, "created"));
  ZktResult reused = zkt.Run({"logs/*.log", "RARE"});
  EXPECT_EQ(reused.Out, expected);
  EXPECT_EQ(Stable(reused.Err), Results(expected, "reused"));
}

using core::test_files::Listing;

// The names of a listing with their random parts made "#".
std::set<std::string> Shapes(const std::set<std::string>& names) {
  std::set<std::string> shapes;
  for (const std::string& name : names) {
    shapes.insert(std::regex_replace(name, std::regex("[0-9a-f]{8,}"), "#"));
  }
  return shapes;
}

// Runs killed while they write leave temporary files behind; the next run
// that builds the same target removes them, while a file that a live run is
// still writing stays and that run ends well.
TEST(KilledWriters, LeftoversOfKilledRunsGoLiveRunsKeepTheirs) {
  ZktRunner zkt;
  const std::string text = Log("app", 3000);
  zkt.Write("app.log", text);
  zkt.Write("packed.log.gz", Packed(text));
  const Texts bundle = {{"logs/app1.log", Log("one", 20000)}, {"logs/app2.log", Log("two", 20000)}};
  WriteAll(zkt, bundle);
  ASSERT_EQ(zkt.Run({"logs/*.log", "RARE"}).Code, 0);
  // A run reading the bundle all the while: the append then writes beside
  // it (at once: a single attempt at the bundle's exclusive lock) instead of
  // in place, and leaves its file when killed.
  ZktHold reading(zkt.Dir(), "input-opened");
  ZktProcess reader = zkt.Start({"logs/*.log", "RARE"}, WithEnv(reading.Env()));
  ASSERT_TRUE(reading.Reached());
  zkt.Write("logs/app3.log", Log("three", 300));
  zkt.Write("ready.log", Log("ready", 300));
  ASSERT_EQ(zkt.Run({"ready.log", "RARE"}).Code, 0);
  const std::set<std::string> before = Listing(zkt.Work());

  // Each killed where it has just made its temporary file.
  const std::vector<std::vector<std::string>> killed_runs = {
      {"app.log", "RARE"}, {"app.log", "RARE"}, {"packed.log.gz", "RARE"}, {"logs/*.log", "RARE"},
      {"ready.log", "RARE", "-out", "out.txt"}};
  for (const auto& args : killed_runs) {
    ZktHold hold(zkt.Dir(), "temporary-made");
    auto env = hold.Env();
    env["ZKT_TEST_LOCK_ATTEMPTS"] = "1";
    ZktProcess run = zkt.Start(args, WithEnv(env));
    ASSERT_TRUE(hold.Reached()) << args[0];
    run.Kill();
    EXPECT_EQ(run.Wait().Code, 128 + 9);
    fs::remove_all(zkt.Dir() / ("hold-temporary-made"));
  }
  reading.Release();
  EXPECT_EQ(reader.Wait().Code, 0);
  fs::remove_all(zkt.Dir() / ("hold-input-opened"));
  std::set<std::string> left = Listing(zkt.Work());
  for (const std::string& name : before) left.erase(name);
  // The lock file of the killed append stays too, held by nobody: the next
  // run that takes the lock takes it over.
  EXPECT_EQ(Shapes(left), (std::set<std::string>{"app.log.tnkz.#.building", "packed.log.gz.tnkz.tmp-#",
                                                 "zq-logs%s%a.log.tnkz.#.building", "zq-logs%s%a.log.tnkz.x.lock",
                                                 "out.txt.tmp-#"}));
  // The second killed first search of app.log removed what the first left.
  EXPECT_EQ(left.size(), 5u);

  // A live run that is writing app.log's container when the next run builds it.
  zkt.Write("app.log", text + "one more RARE line\n");
  ZktHold hold(zkt.Dir(), "temporary-made");
  ZktProcess live = zkt.Start({"app.log", "RARE"}, WithEnv(hold.Env()));
  ASSERT_TRUE(hold.Reached());
  std::set<std::string> live_files = Listing(zkt.Work());
  for (const std::string& name : before) live_files.erase(name);
  for (const std::string& name : left) live_files.erase(name);
  ASSERT_EQ(live_files.size(), 1u);

  for (const auto& args : killed_runs) {
    if (args[0] == "app.log" && &args != &killed_runs[0]) continue;
    EXPECT_EQ(zkt.Run(args).Code, 0) << args[0];
  }
  std::set<std::string> after = Listing(zkt.Work());
  for (const std::string& name : before) after.erase(name);
  EXPECT_EQ(Shapes(after),
            (std::set<std::string>{"app.log.tnkz", "app.log.tnkz.#.building", "packed.log.gz.tnkz", "out.txt"}));
  EXPECT_TRUE(after.contains(*live_files.begin())) << "the live run's file was taken";

  hold.Release();
  ZktResult finished = live.Wait();
  EXPECT_EQ(finished.Code, 0) << finished;
  EXPECT_EQ(finished.Out, GrepReference({{"app.log", text + "one more RARE line\n"}}, "RARE", false));
  EXPECT_FALSE(fs::exists(zkt.Work(*live_files.begin())));
}

}  // namespace
}  // namespace tarnik::e2e
