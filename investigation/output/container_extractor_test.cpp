/*
 * Round trips through ContainerExtractor: a test writes sources, packs them into a .tnkz
 * container, extracts that and compares names, bytes or error text with what went in. Expected
 * bytes come from the sources, so a loss in packing shows as well as one in extracting. Tests of
 * unusual names rewrite the source list stored in a container before extracting. Several refusals,
 * and the cancellation, are judged by the files left behind as well as by the error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files/file_paths.h"
#include "investigation/output/container_extractor.h"
#include "investigation/output/restore_test_support.h"

namespace tarnik::qor::investigation {
namespace {

namespace fs = std::filesystem;
using core::CompressedKind;
using core::TextEncoding;
using merged_testing::InFolder;
using testing::Compress;
using testing::Convert;
using testing::Decompress;
using testing::FilesBelow;
using testing::ZipMembers;

std::string LogText(int lines, const std::string& line_end = "\n") {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "2024-05-01 12:00 INFO 接続 id=" + std::to_string(i) + " ok" + line_end;
  return text;
}

ContainerExtractor::Extracted Extract(const std::string& container, std::optional<std::string> format = std::nullopt,
                                      std::optional<std::string> out = std::nullopt, bool force = false) {
  return ContainerExtractor::ExtractAsync(container, format, out, force, {});
}

// Returns the message so that one EXPECT_EQ covers both that the action failed and why; an action
// that succeeds gives "(no error)", which matches no expected message.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The original is deleted before each extraction: without `force` an existing output is refused,
// and only then does the file read back prove anything.
TEST(Extract, EverySingleSourceComesBackAsItWas) {
  const std::string text = LogText(3000);
  const std::string crlf = LogText(3000, "\r\n");
  struct Case {
    std::string name;
    std::string bytes;
    CompressedKind kind;  // the form the file has; its text is `text`
  };
  // The UTF-16 case puts the byte order mark in front by hand, so the mark has to survive the
  // round trip too.
  const std::vector<Case> cases = {
      {"plain.log", text, CompressedKind::None},
      {"crlf.log", crlf, CompressedKind::None},
      {"gzip.log.gz", Compress(text, CompressedKind::Gzip), CompressedKind::Gzip},
      {"bzip2.log.bz2", Compress(text, CompressedKind::Bzip2), CompressedKind::Bzip2},
      {"xz.log.xz", Compress(text, CompressedKind::Xz), CompressedKind::Xz},
      {"zstd.log.zst", Compress(text, CompressedKind::Zstd), CompressedKind::Zstd},
      {"lz4.log.lz4", Compress(text, CompressedKind::Lz4), CompressedKind::Lz4},
      {"brotli.log.br", Compress(text, CompressedKind::Brotli), CompressedKind::Brotli},
      {"sjis.log", TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(crlf), CompressedKind::None},
      {"utf16.log", "\xFF\xFE" + TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(crlf), CompressedKind::None},
      {"no-end.log", "one\ntwo", CompressedKind::None},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.bytes);
    const std::string container = Convert(path);
    ASSERT_EQ(container, path + ".tnkz");
    const std::string expected = Decompress(path, c.kind);
    fs::remove(path);
    const ContainerExtractor::Extracted extracted = Extract(container);
    EXPECT_EQ(extracted.Description, path);
    // Bytes counts content, not the file on disk: a gzip source reports the length of its
    // decompressed text, while the Shift_JIS case counts Shift_JIS bytes.
    EXPECT_EQ(extracted.Bytes, c.kind == CompressedKind::None ? static_cast<int64_t>(c.bytes.size())
                                                              : static_cast<int64_t>(expected.size()));
    // Compressed files are compared by content, as compressing again need not give the same bytes.
    // EXPECT_TRUE with == keeps a failure from printing the long texts.
    EXPECT_TRUE(Decompress(path, c.kind) == expected);
    if (c.kind == CompressedKind::None) {
      EXPECT_TRUE(ScratchDir::Read(path) == c.bytes);
    }
  }
  EXPECT_EQ(FilesBelow(dir.Path()).size(), 2 * cases.size()) << "no temporary file stays";
}

TEST(Extract, AFormatOrAnOutputPathChoosesTheForm) {
  ScratchDir dir;
  const std::string text = LogText(100);
  const std::string container = Convert(dir.Write("x.log.gz", Compress(text, CompressedKind::Gzip)));
  EXPECT_EQ(Extract(container, "txt").Description, dir / "x.log");
  EXPECT_EQ(ScratchDir::Read(dir / "x.log"), text);
  // No format is given, so the ending .zst of the output path decides, ahead of the gzip kind of
  // the source.
  EXPECT_EQ(Extract(container, std::nullopt, dir / "y.zst").Description, dir / "y.zst");
  EXPECT_EQ(Decompress(dir / "y.zst", CompressedKind::Zstd), text);
  EXPECT_EQ(Extract(container, "zip", dir / "z.zip").Description, dir / "z.zip");
  EXPECT_EQ(ZipMembers(dir / "z.zip"), (std::vector<std::pair<std::string, std::string>>{{"x.log", text}}));
  // The input is still there: refused without --force, replaced with it.
  EXPECT_EQ(ErrorOf([&] { Extract(container); }), "output already exists: " + (dir / "x.log.gz"));
  EXPECT_EQ(Extract(container, std::nullopt, std::nullopt, true).Description, dir / "x.log.gz");
  EXPECT_EQ(Decompress(dir / "x.log.gz", CompressedKind::Gzip), text);
}

TEST(Extract, Refusals) {
  ScratchDir dir;
  const std::string container = Convert(dir.Write("a.log", "a\n"));
  // pbf and the document types can be read but not written, so they get a message of their own
  // that points to txt instead of the list of known names.
  EXPECT_EQ(ErrorOf([&] { Extract(container, "pbf"); }),
            "pbf cannot be written back; it is restored as XML text (-extract txt) / pbf には戻せません（XML "
            "のテキストで戻します。-extract txt）");
  for (std::string name : {"docx", "xlsx", "pdf"}) {
    EXPECT_EQ(ErrorOf([&] { Extract(container, name); }),
              name + " cannot be written back; the extracted text is restored (-extract txt) / " + name +
                  " には戻せません（取り出した文字で戻します。-extract txt）");
  }
  EXPECT_EQ(ErrorOf([&] { Extract(container, "TXT"); }),
            "unknown format: TXT (use one of txt gz bz2 xz lzma zst lz4 br zip)");
  EXPECT_EQ(ErrorOf([&] { Extract(dir.Write("not.tnkz", "hello")); }), "not a valid .tnkz: " + (dir / "not.tnkz"));
  EXPECT_EQ(ErrorOf([&] { Extract(dir / "missing.tnkz"); }), "not a valid .tnkz: " + (dir / "missing.tnkz"));
  EXPECT_THROW(Extract(container, "pbf"), UnsupportedError);
  EXPECT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"a.log", "a.log.tnkz", "not.tnkz"}));
}

// Six files give seven sources, as each member of m.zip is a source of its own. Without a format
// the members are packed back into one archive, so six files appear while the description counts
// 7.
TEST(Extract, ManyFilesComeBackIntoAFolderAndArchivesArePackedBack) {
  InFolder f;
  const std::string text = LogText(500);
  const std::string sjis = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(LogText(200, "\r\n"));
  const std::string wide = "\xFF\xFE" + TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(LogText(50));
  f.Write("logs/a.log", text);
  f.Write("logs/b.log.gz", Compress(text + "gz\n", CompressedKind::Gzip));
  f.Write("logs/c.log", sjis);
  f.Write("logs/d.log", wide);
  f.Write("logs/e.log", "no final line end");
  f.Write("logs/m.zip", merged_testing::Zip({{"in/one.log", "member one\n"}, {"two.log", "member two"}}));
  const std::string container = testing::BuildMany(
      {"logs/a.log", "logs/b.log.gz", "logs/c.log", "logs/d.log", "logs/e.log", "logs/m.zip"}, "zq-logs.tnkz");
  const ContainerExtractor::Extracted extracted = Extract(container, std::nullopt, std::string("out"));
  EXPECT_EQ(extracted.Description, "out （7 ファイル）");
  EXPECT_EQ(FilesBelow("out"), (std::vector<std::string>{"logs/a.log", "logs/b.log.gz", "logs/c.log", "logs/d.log",
                                                         "logs/e.log", "logs/m.zip"}));
  EXPECT_TRUE(ScratchDir::Read("out/logs/a.log") == text);
  EXPECT_EQ(Decompress("out/logs/b.log.gz", CompressedKind::Gzip), text + "gz\n");
  EXPECT_TRUE(ScratchDir::Read("out/logs/c.log") == sjis);
  EXPECT_TRUE(ScratchDir::Read("out/logs/d.log") == wide);
  EXPECT_EQ(ScratchDir::Read("out/logs/e.log"), "no final line end");
  EXPECT_EQ(ZipMembers("out/logs/m.zip"),
            (std::vector<std::pair<std::string, std::string>>{{"in/one.log", "member one\n"}, {"two.log", "member two"}}));
  // Again: everything exists now.
  EXPECT_EQ(ErrorOf([&] { Extract(container, std::nullopt, std::string("out")); }),
            "output already exists: out/logs/a.log");
  EXPECT_EQ(Extract(container, std::nullopt, std::string("out"), true).Bytes, extracted.Bytes);
  // With a format every source becomes a file of that format.
  Extract(container, "gz", std::string("gz"));
  // The members of m.zip now stand alone under their own paths, without the archive's name or its
  // folder logs/. b.log.gz keeps a single .gz, as the old ending is dropped before the new one is
  // added.
  EXPECT_EQ(FilesBelow("gz"), (std::vector<std::string>{"in/one.log.gz", "logs/a.log.gz", "logs/b.log.gz",
                                                        "logs/c.log.gz", "logs/d.log.gz", "logs/e.log.gz",
                                                        "two.log.gz"}));
  // The gzip file holds the Shift_JIS bytes of the source: changing the form does not change the
  // encoding.
  EXPECT_TRUE(Decompress("gz/logs/c.log.gz", CompressedKind::Gzip) == sjis);
  EXPECT_EQ(Decompress("gz/two.log.gz", CompressedKind::Gzip), "member two");
}

// As text, a.log.gz loses its ending and meets a.log. The whole request fails instead of one file
// overwriting the other, and not even the output folder is created.
TEST(Extract, CollidingNamesAreRefusedBeforeAnythingIsWritten) {
  InFolder f;
  f.Write("a.log", "plain\n");
  f.Write("a.log.gz", Compress("packed\n", CompressedKind::Gzip));
  const std::string container = testing::BuildMany({"a.log", "a.log.gz"}, "both.tnkz");
  EXPECT_EQ(ErrorOf([&] { Extract(container, "txt", std::string("out")); }),
            "a.log and a.log.gz would both be written as a.log; extract without a format to keep the original names / "
            "a.log と a.log.gz が同じ名前 a.log になります。形を指定せずに戻すと元の名前で戻ります");
  EXPECT_FALSE(fs::exists("out"));
  Extract(container, std::nullopt, std::string("out"));
  EXPECT_EQ(ScratchDir::Read("out/a.log"), "plain\n");
  EXPECT_EQ(Decompress("out/a.log.gz", CompressedKind::Gzip), "packed\n");
}

// Source names are data from the container, so they are reduced before they become paths:
// /etc/evil.log to evil.log, ../../up.log to up.log, with backslashes separating folders too. The
// archive name and the entry name, on either side of the "!", are reduced separately.
TEST(Extract, NamesFromTheContainerNeverLeadOutsideTheOutputFolder) {
  InFolder f;
  const std::vector<std::string> files = {"1.log", "2.log", "3.log", "4.log", "m.zip"};
  f.Write("1.log", "one\n");
  f.Write("2.log", "two\n");
  f.Write("3.log", "three\n");
  f.Write("4.log", "four\n");
  f.Write("m.zip", merged_testing::Zip({{"x.log", "member\n"}}));
  const std::string container = testing::BuildMany(files, "hostile.tnkz");
  std::vector<SidecarSource> sources = SidecarMetadata::Read(container)->Sources();
  // The indexes below rely on one source per file, in the order of `files`.
  ASSERT_EQ(sources.size(), 5u);
  sources[0].Name = "/etc/evil.log";
  sources[1].Name = "../../up.log";
  sources[2].Name = "..\\..\\windows.log";
  sources[3].Name = "sub/./fine.log";
  sources[4].Name = "../../z.zip!../../w.log";
  testing::RewriteSources(container, sources);
  Extract(container, std::nullopt, std::string("work/out"));
  // Listed from the working folder, because ../../up.log taken literally from work/out would land
  // there.
  EXPECT_EQ(FilesBelow("."), (std::vector<std::string>{"1.log", "2.log", "3.log", "4.log", "hostile.tnkz", "m.zip",
                                                       "work/out/evil.log", "work/out/sub/fine.log", "work/out/up.log",
                                                       "work/out/windows.log", "work/out/z.zip"}));
  EXPECT_EQ(ScratchDir::Read("work/out/evil.log"), "one\n");
  EXPECT_EQ(ZipMembers("work/out/z.zip"), (std::vector<std::pair<std::string, std::string>>{{"w.log", "member\n"}}));

  // Two names that reduce to one file are refused, also with --force.
  sources[1].Name = "/var/log/evil.log";
  testing::RewriteSources(container, sources);
  // `force` allows replacing files that were there before, not two sources of one run sharing a
  // name.
  for (bool force : {false, true}) {
    EXPECT_EQ(ErrorOf([&] { Extract(container, std::nullopt, std::string("work/again"), force); }),
              "/etc/evil.log and /var/log/evil.log would both be written as evil.log / /etc/evil.log と "
              "/var/log/evil.log が同じ名前 evil.log になります");
    EXPECT_FALSE(fs::exists("work/again"));
  }
  // Two members that reduce to one entry of one archive, likewise.
  sources[1].Name = "2.log";
  // Source 3 becomes the member w.log of z.zip, which is also what source 4 reduces to. Source 1
  // has its old name back, so this clash is the only one left.
  sources[3].Kind = "zipEntry";
  sources[3].Name = "z.zip!w.log";
  testing::RewriteSources(container, sources);
  EXPECT_EQ(ErrorOf([&] { Extract(container, std::nullopt, std::string("work/zip")); }),
            "z.zip!w.log and ../../z.zip!../../w.log would both be written as z.zip!w.log / z.zip!w.log と "
            "../../z.zip!../../w.log が同じ名前 z.zip!w.log になります");
}

// Without an output path the stored name is placed beside the container, so it needs the same
// reduction as names under an output folder.
TEST(Extract, ASingleSourceNameIsMadeSafeToo) {
  InFolder f;
  f.Write("only.log", "text\n");
  const std::string container = Convert("only.log");
  // From two folders down, ../../outside.log would resolve to outside.log in the working folder,
  // which is where the last check looks.
  fs::create_directories("deep/er");
  fs::rename(container, "deep/er/only.log.tnkz");
  std::vector<SidecarSource> sources = SidecarMetadata::Read("deep/er/only.log.tnkz")->Sources();
  for (const std::string name : {"../../outside.log", "/home/u/.profile"}) {
    sources[0].Name = name;
    testing::RewriteSources("deep/er/only.log.tnkz", sources);
    const std::string expected = "deep/er/" + core::FilePaths::SafeRelative(name);
    EXPECT_EQ(Extract("deep/er/only.log.tnkz").Description, expected);
    EXPECT_EQ(ScratchDir::Read(expected), "text\n");
  }
  EXPECT_FALSE(fs::exists("outside.log"));
}

TEST(Extract, NamingHelpers) {
  auto source = [](std::string kind, std::string name) {
    SidecarSource s;
    s.Kind = std::move(kind);
    s.Name = std::move(name);
    return s;
  };
  EXPECT_EQ(ContainerExtractor::BaseName("dir/c.tnkz", std::nullopt), "c");
  EXPECT_EQ(ContainerExtractor::BaseName("c.tnkz", source("gz", "app.log.gz")), "app.log");
  EXPECT_EQ(ContainerExtractor::BaseName("c.tnkz", source("zst", "app.log.zstd")), "app.log");
  EXPECT_EQ(ContainerExtractor::BaseName("c.tnkz", source("zipEntry", "logs.zip!sub/a.log")), "a.log");
  EXPECT_EQ(ContainerExtractor::BaseName("c.tnkz", source("pbf", "map.osm.pbf")), "map.osm");
  EXPECT_EQ(ContainerExtractor::BaseName("c.tnkz", source("pdf", "report.pdf")), "report.pdf.txt");
  EXPECT_EQ(ContainerExtractor::PieceName(source("gz", "../x.log.gz"), OutputFormat::Text), "x.log");
  EXPECT_EQ(ContainerExtractor::PieceName(source("zipEntry", "a.zip!in/b.log"), OutputFormat::Zip), "in/b.log.zip");
  EXPECT_EQ(ContainerExtractor::PieceName(source("xlsxRaw", "t.xlsx"), OutputFormat::Gzip), "t.xlsx.txt.gz");
  // The second value is the entry name for a ZIP output: m.zip!a/b.log goes to b.log.zip, while
  // the entry inside keeps its folder as a/b.log. The gzip case has none.
  EXPECT_EQ(
      ContainerExtractor::DefaultExtractPath("d/app.log.gz.tnkz", "d", source("gz", "app.log.gz"), OutputFormat::Gzip),
      (std::pair<std::string, std::optional<std::string>>{"d/app.log.gz", std::nullopt}));
  EXPECT_EQ(
      ContainerExtractor::DefaultExtractPath("m.tnkz", "", source("zipEntry", "m.zip!a/b.log"), OutputFormat::Zip),
      (std::pair<std::string, std::optional<std::string>>{"b.log.zip", std::string("a/b.log")}));
  // With no format named, the output path decides whatever its case, here LZ4 over a gz source;
  // without a path the kind of the source does; with neither it is text.
  EXPECT_EQ(ContainerExtractor::FormatToWrite(std::nullopt, std::string("OUT.LZ4"), std::string("gz")),
            OutputFormat::Lz4);
  EXPECT_EQ(ContainerExtractor::FormatToWrite(std::nullopt, std::nullopt, std::string("zipEntry")), OutputFormat::Zip);
  EXPECT_EQ(ContainerExtractor::FormatToWrite(std::nullopt, std::nullopt, std::nullopt), OutputFormat::Text);
}

TEST(Extract, ACancelledExtractionLeavesNothing) {
  ScratchDir dir;
  const std::string container = Convert(dir.Write("c.log", LogText(2000)));
  // With c.log still there, the call could end in the refusal of an existing output instead of the
  // cancellation.
  fs::remove(dir / "c.log");
  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(ContainerExtractor::ExtractAsync(container, std::nullopt, std::nullopt, false, cancel.Token()),
               CancelledError);
  EXPECT_EQ(FilesBelow(dir.Path()), std::vector<std::string>{"c.log.tnkz"});
}

}  // namespace
}  // namespace tarnik::qor::investigation
