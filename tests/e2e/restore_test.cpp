// Giving back whole texts with the built zkt: cat, -extract (a container
// back into its original file, byte for byte or in a named format), -replace
// into a copy, and --tune with its report and --apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/text/text_encoding.h"
#include "runtime/number_format.h"
#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

using core::CompressedKind;

// Seconds change from run to run; everything else must not.
std::string WithoutTimes(const std::string& text) {
  // A time such as "1.25s" becomes "#s". The word boundary after the s keeps a number that runs
  // into a longer word, such as "12sec", as it is. The Japanese form has a blank between number
  // and unit, so it needs its own pattern.
  static const std::regex seconds(R"([0-9][0-9.]*s\b)");
  static const std::regex seconds_ja("[0-9][0-9.]* 秒");
  return std::regex_replace(std::regex_replace(text, seconds, "#s"), seconds_ja, "# 秒");
}

// Only Err is normalized. Out stays byte for byte, so a text written to standard output can still
// be compared exactly.
ZktResult Timeless(ZktResult result) {
  result.Err = WithoutTimes(result.Err);
  return result;
}

std::string Log(int lines, const std::string& end = "\n") {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "2024-05-01T10:00:" + std::to_string(i % 60) + " " + (i % 9 == 0 ? "ERROR" : "INFO") + " 接続 id=" +
            std::to_string(i) + end;
  }
  return text;
}

// Each case is converted, refused while its input is still there, then restored once the input is
// removed. The containers stay in the work folder, and the checks after the loop restore from them
// again.
TEST(Restore, ConvertThenExtractGivesTheOriginalBack) {
  ZktRunner zkt;
  const std::string text = Log(800, "\r\n");
  // With kind None the restored file must equal bytes exactly. With another kind only the unpacked
  // contents are compared, because packing again need not give the same compressed bytes.
  struct Case {
    std::string name;
    std::string bytes;
    CompressedKind kind;
  };
  // The text has CRLF line ends, so a restore that left them folded to LF would fail here. The
  // UTF-16 case puts its byte-order mark in front by hand, and the mark has to come back too. The
  // order matters: cases[1] is used below as the Shift-JIS source.
  const std::vector<Case> cases = {
      {"plain.log", text, CompressedKind::None},
      {"sjis.log", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(text), CompressedKind::None},
      {"wide.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(text),
       CompressedKind::None},
      {"packed.log.gz", Packed(text, CompressedKind::Gzip), CompressedKind::Gzip},
      {"packed.log.bz2", Packed(text, CompressedKind::Bzip2), CompressedKind::Bzip2},
      {"packed.log.xz", Packed(text, CompressedKind::Xz), CompressedKind::Xz},
      {"packed.log.zst", Packed(text, CompressedKind::Zstd), CompressedKind::Zstd},
      {"packed.log.lz4", Packed(text, CompressedKind::Lz4), CompressedKind::Lz4},
      {"packed.log.br", Packed(text, CompressedKind::Brotli), CompressedKind::Brotli},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = zkt.Write(c.name, c.bytes);
    ASSERT_EQ(zkt.Run({"convert", c.name}).Out, c.name + ".tnkz\n");
    // This has to be read before the input is removed further down, since a packed case takes its
    // expected contents from the file on disk.
    const std::string expected = c.kind == CompressedKind::None ? c.bytes : Unpacked(path, c.kind);
    // The input is still there: nothing is overwritten without --force.
    EXPECT_EQ(zkt.Run({c.name + ".tnkz", "-extract"}),
              (ZktResult{"", "zkt: output already exists: " + c.name + "\n", 2}));
    // Without this the next -extract would end in the same "already exists" refusal as the one
    // above.
    std::filesystem::remove(path);
    // The summary counts the bytes of the unpacked contents, not the size of the compressed file.
    // For a plain file that is the encoded size, byte-order mark included.
    const int64_t size = c.kind == CompressedKind::None ? static_cast<int64_t>(c.bytes.size())
                                                        : static_cast<int64_t>(expected.size());
    EXPECT_EQ(Timeless(zkt.Run({c.name + ".tnkz", "-extract"})),
              (ZktResult{"", "zkt: restored to " + c.name + " (" + FormatN0(size) + " bytes, #s)\n", 0}));
    if (c.kind == CompressedKind::None) {
      EXPECT_TRUE(ScratchDir::Read(path) == c.bytes);
    } else {
      EXPECT_TRUE(Unpacked(path, c.kind) == expected);
    }
  }
  // A named format, and an output path whose extension names one.
  EXPECT_EQ(zkt.Run({"packed.log.gz.tnkz", "-extract", "txt"}).Code, 0);
  // Asking for txt drops the .gz from the name as well as the compression, so packed.log.gz.tnkz
  // restores to packed.log.
  EXPECT_TRUE(ScratchDir::Read(zkt.Work("packed.log")) == text);
  zkt.SetJapanese(true);
  // The encoding stays the source's; only the compression is the one asked for.
  const std::string sjis = cases[1].bytes;
  // The .br ending of the output path picks Brotli without a format word. The size in the message
  // is that of the Shift-JIS bytes before they are packed.
  EXPECT_EQ(Timeless(zkt.Run({"sjis.log.tnkz", "-extract", "-out", "copy.log.br"})),
            (ZktResult{"", "zkt: copy.log.br に戻しました（" + FormatN0(static_cast<int64_t>(sjis.size())) +
                               " バイト・# 秒）\n",
                       0}));
  EXPECT_TRUE(Unpacked(zkt.Work("copy.log.br"), CompressedKind::Brotli) == sjis);
}

// A text of several restore chunks goes through the output's write-back
// windows, which let go of the pages already on disk: it comes back byte for
// byte (a last line without a line end included), and a disk that fills up
// after many windows have gone to disk still ends the run with one line and
// leaves no file behind.
TEST(Restore, ALargeTextComesBackWholeOrNotAtAll) {
  ZktRunner zkt;
  const std::string text = Log(550'000) + "last line without a line end";
  // A line takes about 42 bytes, so 550,000 of them come to roughly 23 million, above the
  // 20,971,520 asked for here. If Log gets shorter lines, this stops the test before it passes on
  // a text too small to matter.
  ASSERT_GT(text.size(), size_t{20} << 20);
  zkt.Write("large.log", text);
  ASSERT_EQ(zkt.Run({"convert", "large.log"}).Code, 0);
  std::filesystem::remove(zkt.Work("large.log"));
  // The order in which a directory is listed is not specified, so the names go into a set and two
  // listings compare equal whenever they hold the same names.
  auto listing = [&zkt] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(zkt.Work())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = listing();
  ZktRunOptions full;
  // 13 MiB is 13,631,488 bytes, well below the size of the text, so the write fails part of the
  // way through. The limit belongs to this one run; the extraction after it runs without one and
  // shows that the container is still usable.
  full.FileSizeLimit = 13 << 20;
  EXPECT_EQ(zkt.Run({"large.log.tnkz", "-extract", "-out", "cut.log"}, full),
            (ZktResult{"", "zkt: cannot write: cut.log (File too large)\n", 2}));
  // A partial cut.log or a temporary file under some other name would both show up as a difference
  // here.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(Timeless(zkt.Run({"large.log.tnkz", "-extract"})),
            (ZktResult{"", "zkt: restored to large.log (" + FormatN0(static_cast<int64_t>(text.size())) + " bytes, #s)\n",
                       0}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of more than 20 MiB,
  // which EXPECT_EQ would do.
  EXPECT_TRUE(ScratchDir::Read(zkt.Work("large.log")) == text);
}

// An archive's members in name order: a merged input reads them that way, so
// they are packed back in that order.
Members SortedMembers(const std::string& path) {
  Members members = ZipMembers(path);
  std::sort(members.begin(), members.end());
  return members;
}

// Files of different encodings and compressions are merged into one container by a search over a
// pattern, then restored under a new folder with their relative paths kept.
TEST(Restore, ManyFilesAndArchiveMembersComeBackIntoAFolder) {
  ZktRunner zkt;
  // The expected size further down refers to entries 2, 3 and 4 by position, so a new entry
  // belongs at the end, with its size added to that sum.
  const Members files = {
      {"logs/a.log", Log(300)},
      {"logs/b.log.gz", Packed(Log(200), CompressedKind::Gzip)},
      {"logs/c.log", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(Log(150, "\r\n"))},
      {"logs/d.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(Log(120, "\r\n"))},
      {"logs/e.log", "no line end at the end"},
      {"logs/m.zip", Zip({{"in/one.log", Log(90)}, {"two.log", "member two ERROR"}, {"three.log", Log(40, "\r\n")}})},
  };
  for (const auto& [name, bytes] : files) zkt.Write(name, bytes);
  // The first search builds the merged container in the current folder.
  ASSERT_EQ(zkt.Run({"logs/*", "ERROR"}).Code, 0);
  // The container's name is not assumed; it is found by its extension. The listing does not go
  // down into logs/, and the test counts on a single .tnkz in the work folder at this point.
  std::string container;
  for (const auto& entry : std::filesystem::directory_iterator(zkt.Work())) {
    if (entry.path().extension() == ".tnkz") container = entry.path().filename().string();
  }
  ASSERT_FALSE(container.empty());
  // Eight files are five plain or packed ones plus the three members of m.zip. Packed inputs count
  // with their unpacked size and encoded ones with their bytes on disk; the 16 is the length of
  // "member two ERROR".
  EXPECT_EQ(Timeless(zkt.Run({container, "-extract", "-out", "back"})).Err,
            "zkt: restored to back （8 ファイル） (" +
                FormatN0(static_cast<int64_t>(Log(300).size() + Log(200).size() + files[2].second.size() +
                                              files[3].second.size() + files[4].second.size() + Log(90).size() + 16 +
                                              Log(40, "\r\n").size())) +
                " bytes, #s)\n");
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string back = zkt.Work("back/" + name);
    // The .gz is compared by its contents and the .zip by its members, as the packed bytes may
    // differ. Everything else, including the file without a last line end, must match byte for
    // byte.
    if (name.ends_with(".gz")) {
      EXPECT_TRUE(Unpacked(back, CompressedKind::Gzip) == Unpacked(zkt.Work(name), CompressedKind::Gzip));
    } else if (name.ends_with(".zip")) {
      EXPECT_EQ(SortedMembers(back), SortedMembers(zkt.Work(name)));
    } else {
      EXPECT_TRUE(ScratchDir::Read(back) == bytes);
    }
  }
  // A ZIP archive alone: its members are packed back into one archive.
  ASSERT_EQ(zkt.Run({"convert", "logs/m.zip"}).Code, 0);
  // Here -out names a folder, and the archive's own relative path is kept beneath it, which gives
  // zip/logs/m.zip.
  ASSERT_EQ(zkt.Run({"logs/m.zip.tnkz", "-extract", "-out", "zip"}).Code, 0);
  EXPECT_EQ(SortedMembers(zkt.Work("zip/logs/m.zip")), SortedMembers(zkt.Work("logs/m.zip")));
  // Everything is there now: nothing is replaced without --force.
  EXPECT_EQ(zkt.Run({"logs/m.zip.tnkz", "-extract", "-out", "zip"}),
            (ZktResult{"", "zkt: output already exists: zip/logs/m.zip\n", 2}));
}

// The container is a valid one, so the first two refusals come from the format word alone. Both
// languages stand in the one message even though the run is in English.
TEST(Restore, ExtractRefusals) {
  ZktRunner zkt;
  zkt.Write("a.log", "a\n");
  ASSERT_EQ(zkt.Run({"convert", "a.log"}).Code, 0);
  EXPECT_EQ(zkt.Run({"a.log.tnkz", "-extract", "pbf"}),
            (ZktResult{"",
                       "zkt: pbf cannot be written back; it is restored as XML text (-extract txt) / pbf には戻せません"
                       "（XML のテキストで戻します。-extract txt）\n",
                       2}));
  // An -out path ending in .txt does not override the format word: pdf is still refused, and the
  // last check confirms that x.txt was not created.
  EXPECT_EQ(zkt.Run({"a.log.tnkz", "-extract", "pdf", "-out", "x.txt"}),
            (ZktResult{"",
                       "zkt: pdf cannot be written back; the extracted text is restored (-extract txt) / pdf には戻せません"
                       "（取り出した文字で戻します。-extract txt）\n",
                       2}));
  // The .tnkz extension is not enough to be taken for a container; the contents decide.
  zkt.Write("junk.tnkz", "not a container");
  EXPECT_EQ(zkt.Run({"junk.tnkz", "-extract"}), (ZktResult{"", "zkt: not a valid .tnkz: junk.tnkz\n", 2}));
  EXPECT_FALSE(std::filesystem::exists(zkt.Work("x.txt")));
}

TEST(Restore, ADocumentComesBackAsItsText) {
  ZktRunner zkt;
  const std::string word = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // A minimal Word document with two paragraphs, each of which becomes one line of extracted text.
  zkt.Write("report.docx",
            Zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                 {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + word +
                                           "\"><w:body><w:p><w:r><w:t>第一 ERROR</w:t></w:r></w:p>"
                                           "<w:p><w:r><w:t>second</w:t></w:r></w:p></w:body></w:document>"}}));
  ASSERT_EQ(zkt.Run({"convert", "report.docx"}).Code, 0);
  // The text goes to report.docx.txt, so the original report.docx can stay in place without being
  // in the way. The 20 bytes are 13 for the first line (6 for the two Japanese characters, 1
  // blank, 5 for ERROR, 1 line end) and 7 for "second" with its line end.
  EXPECT_EQ(Timeless(zkt.Run({"report.docx.tnkz", "-extract"})),
            (ZktResult{"",
                       "zkt: a Word, Excel or PDF file cannot be rebuilt; writing the extracted text instead\n"
                       "zkt: restored to report.docx.txt (20 bytes, #s)\n",
                       0}));
  EXPECT_EQ(ScratchDir::Read(zkt.Work("report.docx.txt")), "第一 ERROR\nsecond\n");
  zkt.SetJapanese(true);
  // Naming docx outright is an error, where leaving the format out fell back to text. The notice
  // comes first and follows the language setting; the refusal after it holds both languages.
  EXPECT_EQ(zkt.Run({"report.docx.tnkz", "-extract", "docx", "-out", "again.txt"}),
            (ZktResult{"",
                       "zkt: Word・Excel・PDF には戻せません。取り出した文字を書き出します\n"
                       "zkt: docx cannot be written back; the extracted text is restored (-extract txt) / docx "
                       "には戻せません（取り出した文字で戻します。-extract txt）\n",
                       2}));
  EXPECT_FALSE(std::filesystem::exists(zkt.Work("again.txt")));
}

TEST(Restore, CatWritesTheTextAsUtf8) {
  ZktRunner zkt;
  // Converted on open: the container's text is UTF-8 with its line ends folded to LF.
  const std::string text = Log(300);
  // The file has CRLF line ends and the expected text has LF, so this checks the folding together
  // with the decoding.
  zkt.Write("wide.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(Log(300, "\r\n")));
  const ZktResult cat = zkt.Run({"cat", "wide.log"});
  EXPECT_EQ(cat.Code, 0) << cat;
  EXPECT_TRUE(cat.Out == text);
  EXPECT_EQ(zkt.Run({"cat", "wide.log", "-out", "copy.gz"}).Code, 0);
  EXPECT_TRUE(Unpacked(zkt.Work("copy.gz"), CompressedKind::Gzip) == text);
  EXPECT_EQ(zkt.Run({"cat", "wide.log", "-out", "copy.gz"}), (ZktResult{"", "zkt: output already exists: copy.gz\n", 2}));
}

// Every line replaced on its own, the way a plain tool would.
std::string ReplacedLineByLine(const std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the match, so text just inserted is not searched again, and "$1" in
  // to is copied as it stands. from must not be empty, because an empty one is found at the same
  // place each time and the loop would not move on.
  std::string out;
  size_t copied = 0;
  for (size_t at; (at = text.find(from, copied)) != std::string::npos; copied = at + from.size()) {
    out += text.substr(copied, at - copied) + to;
  }
  return out + text.substr(copied);
}

TEST(Replace, WritesACopyAndReportsTheCounts) {
  ZktRunner zkt;
  const std::string text = Log(900);
  zkt.Write("app.log", text);
  const int64_t errors = 100;
  ZktResult first = Timeless(zkt.Run({"app.log", "ERROR", "-replace", "FAULT"}));
  EXPECT_EQ(first.Code, 0);
  EXPECT_TRUE(first.Out == ReplacedLineByLine(text, "ERROR", "FAULT"));
  // Only the end is compared, since the run that creates the container writes progress lines
  // before its summary.
  EXPECT_TRUE(first.Err.ends_with("zkt: replaced 100 matches in 100 lines (#s, .tnkz created)\n")) << first.Err;
  EXPECT_EQ(Timeless(zkt.Run({"app.log", "ERROR", "-replace", "F", "-out", "copy.log"})),
            (ZktResult{"", "zkt: replaced " + std::to_string(errors) + " matches in 100 lines (#s, .tnkz reused)\n", 0}));
  EXPECT_TRUE(ScratchDir::Read(zkt.Work("copy.log")) == ReplacedLineByLine(text, "ERROR", "F"));
  // An expression with a group.
  ZktResult groups = Timeless(zkt.Run({"app.log", "id=(\\d+)", "-E", "-replace", "<$1>"}));
  EXPECT_EQ(groups.Code, 0);
  // std::regex serves as an independent reference, because its replacement format also reads "$1"
  // as the first group.
  EXPECT_TRUE(groups.Out == std::regex_replace(text, std::regex("id=([0-9]+)"), "<$1>"));
  EXPECT_EQ(groups.Err, "zkt: replaced 900 matches in 900 lines (#s, .tnkz reused)\n");
  // Ignoring case is no expression: "$1" is inserted as written.
  ZktResult folded = Timeless(zkt.Run({"app.log", "error", "-i", "-replace", "$1"}));
  EXPECT_EQ(folded.Code, 0);
  // ERROR is the only spelling of the word in the log, so ignoring case finds the same 100 places
  // as the exact search.
  EXPECT_TRUE(folded.Out == ReplacedLineByLine(text, "ERROR", "$1"));
  EXPECT_EQ(folded.Err, "zkt: replaced 100 matches in 100 lines (#s, .tnkz reused)\n");
  // Nothing to replace: the copy equals the input, exit code 1.
  ZktResult none = Timeless(zkt.Run({"app.log", "NOWHERE", "-replace", "x"}));
  EXPECT_TRUE(none.Out == text);
  EXPECT_EQ(none.Err, "zkt: replaced 0 matches in 0 lines (#s, .tnkz reused)\n");
  EXPECT_EQ(none.Code, 1);
  zkt.SetJapanese(true);
  EXPECT_EQ(Timeless(zkt.Run({"app.log", "ERROR", "-replace", "F", "-out", "copy2.log"})),
            (ZktResult{"", "zkt: 100 箇所を置換（100 行・# 秒・.tnkz 再利用）\n", 0}));
}

// "$1" and "$2" count the unnamed groups first, then the named ones, in
// -replace and -mask alike.
TEST(Replace, GroupNumbersCountNamedGroupsAfterTheOthers) {
  ZktRunner zkt;
  zkt.Write("r.txt", "ab\nxb\n");
  // The named group is the only one, so it is number 1. In "ab" it takes no part in the match and
  // inserts nothing, which gives "a[]"; in "xb" it holds the x.
  const ZktResult optional = Timeless(zkt.Run({"r.txt", "(?<z>x)?b", "-E", "-replace", "[$1]", "-out", "o.txt"}));
  EXPECT_TRUE(optional.Err.ends_with("zkt: replaced 2 matches in 2 lines (#s, .tnkz created)\n")) << optional;
  EXPECT_EQ(ScratchDir::Read(zkt.Work("o.txt")), "a[]\n[x]\n");
  // The unnamed (b) is number 1 and z is number 2 although z is written first, hence b|x|b|x|x.
  // The line "ab" has no match and passes through unchanged.
  EXPECT_EQ(Timeless(zkt.Run({"r.txt", "(?<z>x)(b)", "-E", "-replace", "[$1|$2|${1}|${2}|${z}]"})),
            (ZktResult{"ab\n[b|x|b|x|x]\n", "zkt: replaced 1 matches in 1 lines (#s, .tnkz reused)\n", 0}));
  // The search finds both lines, but the mask expression matches only "xb". Numbered in the order
  // they are written, the groups would give "[bx]" instead of "[xb]".
  const ZktResult masked = zkt.Run({"r.txt", "b", "-mask", "(?<z>x)(b)", "[$2$1]"});
  EXPECT_EQ(masked.Out, "1\tab\n2\t[xb]\n");
  EXPECT_EQ(masked.Code, 0);
}

TEST(Replace, TheOutputCannotBeTheInput) {
  ZktRunner zkt;
  zkt.Write("app.log", "ERROR\n");
  ASSERT_EQ(zkt.Run({"convert", "app.log"}).Code, 0);
  // The input is given by name, with a leading "./" and as an absolute path; the last entry is its
  // container in different case. --force does not lift the refusal for any of the four.
  for (const std::string& out : std::vector<std::string>{"app.log", "./app.log", zkt.Work("app.log"), "APP.LOG.tnkz"}) {
    EXPECT_EQ(zkt.Run({"app.log", "ERROR", "-replace", "F", "-out", out, "--force"}),
              (ZktResult{"", "zkt: -out cannot be the file being read. Choose another name.\n", 2}))
        << out;
  }
  EXPECT_EQ(ScratchDir::Read(zkt.Work("app.log")), "ERROR\n");
}

// The report's numbers depend on the machine; its shape does not.
std::string Shape(const std::string& text) {
  // "  Logical processors: 8" becomes " Logical processors: N". Indents and column padding shrink
  // to one blank, which is why the expected lines below start with a single one.
  static const std::regex number(R"([0-9]+(\.[0-9]+)?)");
  static const std::regex blanks(R"( +)");
  return std::regex_replace(std::regex_replace(text, number, "N"), blanks, " ");
}

TEST(Tune, ReportsTheLadderAndSavesWithApply) {
  ZktRunner zkt;
  std::string text;
  while (text.size() < 200'000) text += "2026-09-22T00:00:00Z INFO dev0 code=200 event=heartbeat\n";
  zkt.Write("sample.log", text);
  const ZktResult tune = zkt.Run({"--tune", "sample.log"});
  EXPECT_EQ(tune.Code, 0) << tune;
  std::vector<std::string> lines;
  for (size_t start = 0; start < tune.Out.size();) {
    const size_t end = tune.Out.find('\n', start);
    lines.push_back(Shape(tune.Out.substr(start, end - start)));
    start = end + 1;
  }
  // Six heading lines, at least five lines of the ladder and the closing hint make 12. It is an
  // ASSERT because the checks below index into the list.
  ASSERT_GE(lines.size(), 12u) << tune.Out;
  EXPECT_EQ(lines[0], " Target: the first N GiB of sample.log / N runs each");
  EXPECT_EQ(lines[1].substr(0, 29), " Assumed to fit in memory: N ");
  // The first 29 characters end just behind the N; what follows the amount is left unchecked.
  EXPECT_EQ(lines[2], " Logical processors: N");
  EXPECT_EQ(lines[3], " Measured: plain scan (no .tnkz for this target)");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], " threads speed spread");
  // One row per count of the ladder, exactly one of them recommended.
  int recommended = 0;
  size_t i = 6;
  // The ladder ends at the first empty line. The divider is skipped as a row but still counts in
  // i.
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (lines[i] == " -- beyond the logical processors (reference: is it really flat?) --") continue;
    // The blank after the ± is optional because a padded column may or may not leave one before
    // the number.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(" N N GB/s ± ?N%( <- recommended| <- no further gain)?")))
        << lines[i];
    recommended += lines[i].ends_with("<- recommended");
  }
  EXPECT_EQ(recommended, 1) << tune.Out;
  EXPECT_GE(i, 11u);
  EXPECT_EQ(lines.back(), " Add --apply to save this into the settings (MaxThreads)");
  EXPECT_TRUE(tune.Err.starts_with("zkt: measuring (no administrator rights needed; please leave the machine idle)\n"
                                   "  キャッシュに載せています…\n"))
      << tune.Err;

  const ZktResult apply = zkt.Run({"--tune", "--apply", "sample.log"});
  EXPECT_EQ(apply.Code, 0) << apply;
  const std::string settings = ScratchDir::Read(zkt.Home(".config/TarnikQor/settings.json"));
  std::smatch saved;
  // This has to match before saved[1] can be read below. The match refers into apply.Out, so apply
  // must outlive it.
  ASSERT_TRUE(std::regex_search(apply.Out, saved, std::regex("  Saved to the settings \\(MaxThreads = ([0-9]+)\\)\n$")))
      << apply.Out;
  EXPECT_NE(settings.find("\"MaxThreads\""), std::string::npos) << settings;
  EXPECT_NE(settings.find(saved[1].str()), std::string::npos) << settings;

  EXPECT_EQ(zkt.Run({"--tune", "missing.log"}), (ZktResult{"", "zkt: File not found: missing.log\n", 2}));
  zkt.SetJapanese(true);
  EXPECT_EQ(zkt.Run({"--tune", "missing.log"}), (ZktResult{"", "zkt: ファイルが見つかりません: missing.log\n", 2}));
}

}  // namespace
}  // namespace tarnik::e2e
