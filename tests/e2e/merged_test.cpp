// Many files searched as one input through the built zkt: wildcards, lists
// with compressed files and archive members give the hits a grep of each
// file gives, named by file and numbered within it; the merged container is
// built by the first run and reused by the next; where it cannot be saved,
// the run uses one in the temporary folder and leaves nothing there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/text/text_encoding.h"
#include "documents/office/test_support.h"
#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::pair<std::string, std::string>>;  // (name as zkt shows it, text)

// Seconds and the random part of temporary names change from run to run;
// everything else must not.
std::string Stable(const std::string& text) {
  static const std::regex seconds(R"(\b[0-9][0-9.]*s\b)");
  static const std::regex temporary("zkq-[0-9a-f]{8}\\.tnkz");
  return std::regex_replace(std::regex_replace(text, seconds, "#s"), temporary, "zkq-#.tnkz");
}

std::string Gzip(const std::string& text) { return Packed(text); }

std::string Log(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += tag + " " + std::to_string(i) + (i % 9 == 4 ? " ERROR x=" + std::to_string(i) : " info") + "\n";
  }
  return text;
}

// What grep -n finds in each text, one file after the other, written the
// way zkt writes hits of a merged input: name ":" line number TAB text.
std::string GrepEach(const ZktRunner& zkt, const Texts& texts, const std::string& pattern) {
  std::string expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string copy = zkt.Dir().Write("reference/" + std::to_string(i), texts[i].second);
    std::string out;
    if (FILE* pipe = ::popen(("grep -n -e '" + pattern + "' '" + copy + "'").c_str(), "r")) {
      char buffer[65536];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      line[line.find(':')] = '\t';
      expected += texts[i].first + ":" + line + "\n";
      start = end + 1;
    }
  }
  return expected;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The summary line of a run that printed `out`, its count grouped by three.
std::string Summary(const std::string& out, const std::string& container_was) {
  std::string count = std::to_string(Lines(out));
  for (int i = static_cast<int>(count.size()) - 3; i > 0; i -= 3) count.insert(static_cast<size_t>(i), ",");
  return "zkt: " + count + " results (#s, .tnkz " + container_was + ")\n";
}

class Merged : public ::testing::Test {
 protected:
  // The first run creates the container while it searches, the second
  // reuses it; both print what grep prints for each file, on the streaming
  // and on the pipeline road.
  void ExpectBuiltThenReused(const std::string& spec, const std::string& pattern, const Texts& texts,
                             const std::string& container) {
    const std::string expected = GrepEach(zkt_, texts, pattern);
    const std::string n = std::to_string(Lines(expected));
    ASSERT_NE(n, "0");
    const std::string count = std::to_string(texts.size());
    ZktResult first = zkt_.Run({spec, pattern});
    EXPECT_EQ(first.Out, expected);
    EXPECT_EQ(Stable(first.Err), "zkt: creating " + container + " from " + count + " files while searching …\n" +
                                     "zkt: created " + container + " in #s\n" + "zkt: " + n +
                                     " results (#s, .tnkz created)\n");
    EXPECT_EQ(first.Code, 0);
    EXPECT_TRUE(fs::exists(zkt_.Work(container)));
    ZktResult second = zkt_.Run({spec, pattern});
    EXPECT_EQ(second.Out, expected);
    EXPECT_EQ(Stable(second.Err), "zkt: " + n + " results (#s, .tnkz reused)\n");
    EXPECT_EQ(second.Code, 0);
    ZktResult pipeline = zkt_.Run({spec, pattern}, WithEnv({{"ZKQ_NO_STREAM", "1"}}));
    EXPECT_EQ(pipeline.Out, expected);
    EXPECT_EQ(pipeline.Code, 0);
  }

  ZktRunner zkt_;
};

TEST_F(Merged, Wildcard) {
  const Texts texts = {{"logs/a.log", Log("a", 60)}, {"logs/b.log", Log("b", 45)}, {"logs/c.log", Log("c", 30)}};
  for (const auto& [name, text] : texts) zkt_.Write(name, text);
  zkt_.Write("logs/notes.txt", "ERROR not a log\n");
  ExpectBuiltThenReused("logs/*.log", "ERROR", texts, "zq-logs%s%a.log.tnkz");
}

// The usage text's example of a bundle name is the name zkt gives that
// specification, in both languages.
TEST_F(Merged, HelpShowsTheBundleNameZktMakes) {
  zkt_.Write("logs/a.log", Log("a", 20));
  const struct {
    bool japanese;
    const char* example;
  } cases[] = {{false, R"(\((\S+) gives\s+(zq-\S+\.tnkz)\))"}, {true, R"(（(\S+) なら (zq-\S+\.tnkz)）)"}};
  for (const auto& c : cases) {
    zkt_.SetJapanese(c.japanese);
    zkt_.Dir().Write("home/.config/TarnikQor/settings.json", c.japanese ? R"({"Language": "ja"})" : "{}");
    const ZktResult help = zkt_.Run({"--help"});
    std::smatch example;
    ASSERT_TRUE(std::regex_search(help.Out, example, std::regex(c.example))) << help.Out;
    const std::string spec = example[1], name = example[2];
    fs::remove(zkt_.Work(name));
    EXPECT_EQ(zkt_.Run({spec, "ERROR"}).Code, 0);
    EXPECT_TRUE(fs::exists(zkt_.Work(name))) << spec << " -> " << name;
  }
}

// A refusal the opening raises in both languages reaches the user in the
// run's language.
TEST_F(Merged, ARefusalOfTheOpeningIsShownInTheRunsLanguage) {
  zkt_.Write("logs/a.log", Log("a", 20));
  ASSERT_EQ(zkt_.Run({"logs/*.log", "ERROR"}).Code, 0);
  fs::remove(zkt_.Work("logs/a.log"));
  const struct {
    bool japanese;
    std::string err;
  } cases[] = {
      {false, "zkt: no files matched, so the index cannot be rebuilt (zq-logs%s%a.log.tnkz is kept as it is): "
              "logs/*.log\n"},
      {true, "zkt: ファイルが1つも見つからないので作り直せません（zq-logs%s%a.log.tnkz はそのまま残しています）: "
             "logs/*.log\n"},
  };
  for (const auto& c : cases) {
    zkt_.SetJapanese(c.japanese);
    zkt_.Dir().Write("home/.config/TarnikQor/settings.json", c.japanese ? R"({"Language": "ja"})" : "{}");
    const ZktResult refused = zkt_.Run({"logs/*.log", "ERROR", "--rebuild"});
    EXPECT_EQ(refused.Err, c.err);
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(refused.Code, 2);
    EXPECT_TRUE(fs::exists(zkt_.Work("zq-logs%s%a.log.tnkz")));
  }
}

TEST_F(Merged, ListWithACompressedFile) {
  const Texts texts = {{"a.log", Log("plain x", 40)}, {"b.log.gz", Log("packed x", 50)}};
  zkt_.Write("a.log", texts[0].second);
  zkt_.Write("b.log.gz", Gzip(texts[1].second));
  ExpectBuiltThenReused("a.log,b.log.gz", "x=", texts, "zq-a.log%cb.log.gz.tnkz");
}

TEST_F(Merged, ArchiveMembers) {
  zkt_.Write("logs.zip", Zip({{"sub/b.log", Log("b x", 20)}, {"a.log", Log("a x", 30)}, {"c.txt", Log("c x", 9)}}));
  const Texts texts = {{"logs.zip!a.log", Log("a x", 30)}, {"logs.zip!sub/b.log", Log("b x", 20)}};
  ExpectBuiltThenReused("logs.zip!*.log", "x=", texts, "zq-logs.zip!%a.log.tnkz");
}

// UTF-8 with LF and with CRLF, UTF-16 after the first plain file, Shift_JIS
// and three compressed formats in one merge; a file that is no text is
// skipped with its note.
TEST_F(Merged, EncodingsAndCompressedPiecesInOneMerge) {
  const std::string crlf = Log("crlf 障害", 30);
  const Texts texts = {{"in/a.log", Log("lf 障害", 40)},      {"in/b.log", crlf},
                       {"in/c.log", Log("wide 障害", 25)},    {"in/d.log", Log("sjis 障害", 20)},
                       {"in/e.log.gz", Log("gz 障害", 50)},   {"in/f.log.bz2", Log("bz2 障害", 15)},
                       {"in/g.log.zst", Log("zst 障害", 35)}};
  zkt_.Write("in/a.log", texts[0].second);
  zkt_.Write("in/b.log", std::regex_replace(crlf, std::regex("\n"), "\r\n"));
  zkt_.Write("in/c.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(texts[2].second));
  zkt_.Write("in/d.log", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(texts[3].second));
  zkt_.Write("in/e.log.gz", Packed(texts[4].second));
  zkt_.Write("in/f.log.bz2", Packed(texts[5].second, core::CompressedKind::Bzip2));
  zkt_.Write("in/g.log.zst", Packed(texts[6].second, core::CompressedKind::Zstd));
  zkt_.Write("in/h.bin", std::string("\0\1\2 障害 ERROR\n", 18));
  const std::string expected = GrepEach(zkt_, texts, "障害 1");
  const std::string n = std::to_string(Lines(expected));
  ZktResult first = zkt_.Run({"in/*", "障害 1"});
  EXPECT_EQ(first.Out, expected);
  EXPECT_EQ(Stable(first.Err), "zkt: not text, skipped: in/h.bin\n"
                               "zkt: creating zq-in%s%a.tnkz from 7 files while searching …\n"
                               "zkt: created zq-in%s%a.tnkz in #s\n"
                               "zkt: " + n + " results (#s, .tnkz created)\n");
  EXPECT_EQ(first.Code, 0);
  ZktResult second = zkt_.Run({"in/*", "障害 1"});
  EXPECT_EQ(second.Out, expected);
  EXPECT_EQ(Stable(second.Err), "zkt: " + n + " results (#s, .tnkz reused)\n");
  EXPECT_EQ(second.Code, 0);
}

// A real file with "!" in its name is that file, not an archive member; a
// file named twice (by its name and by a wildcard) is searched once.
TEST_F(Merged, ExclamationMarkInANameAndAFileNamedTwice) {
  const Texts texts = {{"a!b.log", Log("bang", 20)}, {"c.log", Log("see", 15)}};
  for (const auto& [name, text] : texts) zkt_.Write(name, text);
  ExpectBuiltThenReused("a!b.log,*.log", "ERROR", texts, "zq-a!b.log%c%a.log.tnkz");
}

// The merged container follows its files from run to run: a new file is
// appended, a deleted one is noted while its lines are still found, a file
// set aside by an ignore rule is left out of the results, and --rebuild
// moves the old container aside.
TEST_F(Merged, TheContainerFollowsItsFiles) {
  // More than one block of text: a container shorter than one block is
  // rebuilt rather than appended to.
  Texts texts = {{"logs/1.log", Log("one", 8000)}, {"logs/2.log", Log("two", 8000)}, {"logs/3.log", Log("three", 8000)}};
  for (const auto& [name, text] : texts) zkt_.Write(name, text);
  const std::string container = "zq-logs%s%a.log.tnkz";
  ASSERT_EQ(zkt_.Run({"logs/*.log", "ERROR"}).Code, 0);

  texts.emplace_back("logs/4.log", Log("four", 50));
  zkt_.Write("logs/4.log", texts.back().second);
  std::string expected = GrepEach(zkt_, texts, "ERROR");
  ZktResult appended = zkt_.Run({"logs/*.log", "ERROR"});
  EXPECT_EQ(appended.Out, expected);
  EXPECT_EQ(Stable(appended.Err), "zkt: added 1 file(s) to " + container + " in #s (existing blocks kept)\n" +
                                      Summary(expected, "reused"));
  EXPECT_EQ(appended.Code, 0);

  zkt_.Write("logs/.ignore", "1.log\n");
  const std::string without_one = GrepEach(zkt_, {texts[1], texts[2], texts[3]}, "ERROR");
  ZktResult aside = zkt_.Run({"logs/*.log", "ERROR"});
  EXPECT_EQ(aside.Out, without_one);
  EXPECT_EQ(Stable(aside.Err), Summary(without_one, "reused"));
  ZktResult head = zkt_.Run({"logs/*.log", "info", "-head", "3"});
  // The first hits of what is left, not of the whole container.
  EXPECT_EQ(head.Out, "logs/2.log:1\ttwo 0 info\nlogs/2.log:2\ttwo 1 info\nlogs/2.log:3\ttwo 2 info\n");
  EXPECT_EQ(head.Code, 0);
  fs::remove(zkt_.Work("logs/.ignore"));

  fs::remove(zkt_.Work("logs/3.log"));
  ZktResult missing = zkt_.Run({"logs/*.log", "ERROR"});
  EXPECT_EQ(missing.Out, expected);
  EXPECT_EQ(Stable(missing.Err),
            "zkt: 1 file(s) are missing; using the index as it is (it still holds the contents of the missing "
            "files). Add --rebuild to rebuild it\n" +
                Summary(expected, "reused"));
  EXPECT_EQ(missing.Code, 0);

  ZktResult rebuilt = zkt_.Run({"logs/*.log", "ERROR", "--rebuild"});
  const std::string without_three = GrepEach(zkt_, {texts[0], texts[1], texts[3]}, "ERROR");
  EXPECT_EQ(rebuilt.Out, without_three);
  EXPECT_TRUE(std::regex_match(Stable(rebuilt.Err),
                               std::regex("zkt: --rebuild: the previous index was moved to zq-logs%s%a\\.log\\.tnkz"
                                          "\\.bak-[0-9]{8}-[0-9]{6}; rebuilding\n"
                                          "zkt: creating zq-logs%s%a\\.log\\.tnkz from 3 files while searching …\n"
                                          "zkt: created zq-logs%s%a\\.log\\.tnkz in #s\n"
                                          "zkt: [0-9,]+ results \\(#s, \\.tnkz created\\)\n")))
      << rebuilt;
  EXPECT_EQ(rebuilt.Code, 0);
}

// A new file listed before the recorded ones is not appended at the end of
// the container: it is built again at once in the listed order, so two runs
// in a row over the same files print the same hits and the second reuses it.
TEST_F(Merged, ANewFileListedFirstRebuildsOnceInTheListedOrder) {
  Texts texts = {{"logs/b.log", Log("bee", 8000)}, {"logs/c.log", Log("see", 8000)}};
  for (const auto& [name, text] : texts) zkt_.Write(name, text);
  ASSERT_EQ(zkt_.Run({"logs/*.log", "ERROR"}).Code, 0);

  texts.insert(texts.begin(), {"logs/a.log", Log("ay", 50)});
  zkt_.Write("logs/a.log", texts.front().second);
  const std::string expected = GrepEach(zkt_, texts, "ERROR");
  ZktResult first = zkt_.Run({"logs/*.log", "ERROR"});
  EXPECT_EQ(first.Out, expected);
  EXPECT_EQ(Stable(first.Err),
            "zkt: the input changed (the order of the files changed); rebuilding the index (0.0GB, about #s)\n"
            "zkt: creating zq-logs%s%a.log.tnkz from 3 files while searching …\n"
            "zkt: created zq-logs%s%a.log.tnkz in #s\n" +
                Summary(expected, "created"));
  EXPECT_EQ(first.Code, 0);
  ZktResult second = zkt_.Run({"logs/*.log", "ERROR"});
  EXPECT_EQ(second.Out, first.Out);
  EXPECT_EQ(Stable(second.Err), Summary(expected, "reused"));
  EXPECT_EQ(second.Code, 0);
}

// A folder the user may read but not write, made so by its permission
// (which does not bind root) and by the preloaded shim (which does).
TEST_F(Merged, ReadOnlyFolderSearchesThroughATemporaryContainer) {
  const Texts texts = {{"a.log", Log("a", 30)}, {"b.log", Log("b", 30)}};
  for (const auto& [name, text] : texts) zkt_.Write(name, text);
  const std::string expected = GrepEach(zkt_, texts, "ERROR");
  for (const bool by_permission : {true, false}) {
    SCOPED_TRACE(by_permission ? "permission" : "shim");
    if (by_permission && ::geteuid() == 0) continue;  // root writes into read-only folders
    ZktRunOptions options;
    if (by_permission) {
      ::chmod(zkt_.Work().c_str(), 0555);
    } else {
      options.ReadOnlyFolder = zkt_.Work();
    }
    ZktResult run = zkt_.Run({"a.log,b.log", "ERROR"}, options);
    ::chmod(zkt_.Work().c_str(), 0755);
    EXPECT_EQ(run.Out, expected);
    const std::string save = "zkt: could not save the index: " + zkt_.Work("zq-a.log%cb.log.tnkz") + " (";
    const std::string err = Stable(run.Err);
    EXPECT_TRUE(err.starts_with("zkt: creating zq-a.log%cb.log.tnkz from 2 files while searching …\n" + save)) << run;
    EXPECT_NE(err.find("; building it in the temporary folder to search\n"
                       "zkt: creating zkq-#.tnkz from 2 files while searching …\n"
                       "zkt: created zkq-#.tnkz in #s\n"
                       "zkt: " + std::to_string(Lines(expected)) + " results (#s, .tnkz created)\n" + save),
              std::string::npos)
        << run;
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(fs::is_empty(zkt_.Dir() / "tmp"));
    EXPECT_FALSE(fs::exists(zkt_.Work("zq-a.log%cb.log.tnkz")));
  }
}

// Converting many files into a container that cannot be written where it
// was asked for: the container made in the temporary folder instead is gone
// when the run ends.
TEST(MergedContainers, SaveFailureUsesTheTemporaryFolderAndCleansUp) {
  ZktRunner zkt;
  zkt.Write("a.log", Log("a", 20));
  zkt.Write("b.log.gz", Gzip(Log("b", 20)));
  zkt.Write("blocked", "a file, not a folder\n");
  ZktResult run = zkt.Run({"convert", "a.log,b.log.gz", "-out", "blocked/x.tnkz"});
  const std::string planned = zkt.Work("blocked/x.tnkz");
  EXPECT_EQ(Stable(run.Err),
            "zkt: creating x.tnkz from 2 files …\n"
            "zkt: could not save the index: " + planned + " (cannot open for writing: " + planned +
                ".tmp-" + run.Err.substr(run.Err.find(".tmp-") + 5, 8) +
                " (Not a directory)); building it in the temporary folder to search\n"
                "zkt: creating zkq-#.tnkz from 2 files …\n"
                "zkt: created zkq-#.tnkz in #s\n"
                "zkt: cannot write blocked/x.tnkz: Not a directory\n")
      << run;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Code, 2);
  EXPECT_TRUE(fs::is_empty(zkt.Dir() / "tmp"));

  // Where it can be written, the merged container is what the convert names.
  ZktResult converted = zkt.Run({"convert", "a.log,b.log.gz", "-out", "merged.tnkz"});
  EXPECT_EQ(Stable(converted.Err), "zkt: creating merged.tnkz from 2 files …\nzkt: created merged.tnkz in #s\n");
  EXPECT_EQ(converted.Out, zkt.Work("merged.tnkz") + "\n");
  EXPECT_EQ(converted.Code, 0);
}

// Inputs that cannot be merged fail the run before any container is
// written.
TEST(MergedContainers, InputsThatCannotBeMerged) {
  ZktRunner zkt;
  zkt.Write("a.log", Log("a", 10));
  zkt.Write("pack.tar.gz", Gzip(std::string(257, '\0') + "ustar" + std::string(250, '\0')));
  zkt.Write("wide.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode("wide\n"));
  EXPECT_EQ(zkt.Run({"a.log,pack.tar.gz", "x"}),
            (ZktResult{"",
                       "zkt: a tar archive cannot be merged; extract it and bundle the files into one .tnkz with zkt: "
                       "pack.tar.gz\n",
                       2}));
  EXPECT_EQ(zkt.Run({"wide.log,a.log", "x"}),
            (ZktResult{"", "zkt: several files can only be merged when the line ending is a single byte: wide.log\n",
                       2}));
  for (const auto& entry : fs::directory_iterator(zkt.Work())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tnkz")) << entry.path();
  }
}

// Documents in a list are what they are when opened alone, whatever their
// bytes: a PDF of plain streams (no NUL byte) is converted and its words
// found, a damaged Word file without a NUL byte is refused and skipped.
TEST(MergedContainers, DocumentsAreToldByNameAndMagic) {
  ZktRunner zkt;
  zkt.Write("a.log", "a log line\nsesame in the log\n");
  zkt.Write("paper.pdf", core::documents::testing::BuildPdf({core::documents::testing::PdfTextLine("open sesame")}));
  zkt.Write("broken.docx", "<w:document>cut short</w:document>\n");
  ZktResult first = zkt.Run({"a.log,paper.pdf,broken.docx", "sesame"});
  EXPECT_EQ(first.Out, "a.log:2\tsesame in the log\npaper.pdf:2\topen sesame\n");
  EXPECT_EQ(Stable(first.Err),
            "zkt: broken.docx is damaged and cannot be read (it is cut short or not in the Word/Excel form), skipped\n"
            "zkt: creating zq-a.log-llp7l2bvctf2.tnkz from 2 files while searching …\n"
            "zkt: created zq-a.log-llp7l2bvctf2.tnkz in #s\n"
            "zkt: 2 results (#s, .tnkz created)\n");
  EXPECT_EQ(first.Code, 0);
  EXPECT_EQ(zkt.Run({"paper.pdf", "sesame"}).Out, "2\topen sesame\n");
}

TEST(MergedContainers, NothingMatched) {
  ZktRunner zkt;
  EXPECT_EQ(zkt.Run({"none*.log,other.log", "x"}),
            (ZktResult{"", "zkt: no files matched: none*.log,other.log\n", 2}));
  zkt.Write("bin.dat", std::string("\0\1\2", 3));
  EXPECT_EQ(zkt.Run({"bin.dat,*.dat", "x"}),
            (ZktResult{"", "zkt: not text, skipped: bin.dat\nzkt: no text to merge: bin.dat,*.dat\n", 2}));
}

}  // namespace
}  // namespace tarnik::e2e
