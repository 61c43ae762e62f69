/*
 * Runs real opens in a scratch folder and checks what comes back: the container path, the notes,
 * the names in the map and the merged lines. MakeLog supplies predictable text, and EveryLine and
 * GrepEach compute from that text what an open should yield. MappedLines, GrepMapped and
 * PrescanMapped read the same from the opened input, as Located values, so the two sides compare
 * directly. ManyFiles holds the folder and the Open and FailureOf helpers, and WritingFails adds a
 * private temporary folder. Several tests open the same specification twice, so their steps depend
 * on the container left by the step before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <set>

#include "container/document_access.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_name.h"
#include "core/compression/compression_test_support.h"
#include "core/files/file_paths.h"
#include "opening/merged_piece.h"
#include "opening/merged_source_map.h"
#include "opening/merged_test_support.h"
#include "opening/bundle_builder.h"
#include "opening/input_opener.h"
#include "opening/scan_text_test_support.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
using core::testing::ScopedEnv;
using merged_testing::Gzip;
using merged_testing::InFolder;
using merged_testing::ShiftJis;
using merged_testing::Utf16Le;
using merged_testing::Zip;
using Strings = std::vector<std::string>;

// A merged line as a user sees it: the file it came from, the line within
// that file (from 0) and its text without the line end.
struct Located {
  std::string file;
  int64_t line;
  std::string text;
  bool operator==(const Located&) const = default;
};

// Lets googletest print a failed comparison as file:line:text. It must stay in the namespace of
// Located, since the printer finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Located& l) {
  return out << l.file << ":" << l.line << ":" << l.text;
}

// The lines of a text split at LF, one CR before it dropped; no empty line
// after a final line end.
Strings LinesOf(const std::string& text) {
  Strings lines;
  size_t start = 0;
  while (start < text.size()) {
    // With no further LF, end is npos and the rest of the text becomes the last line. "a\r\nb"
    // gives "a" and "b".
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, (end == std::string::npos ? text.size() : end) - start);
    // The CR goes only when an LF followed it, so a CR at the very end of an unterminated text
    // stays part of the line.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    // Steps past the LF. When that was the last byte, start equals the size and the loop ends
    // without adding an empty line.
    start = end + 1;
  }
  return lines;
}

// What grep -n over each file in turn finds, as (file, line, text).
std::vector<Located> GrepEach(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& needle) {
  // Hits come in the order of the files and then of the lines, with line numbers starting at 0
  // again for each file. The vectors are compared in order, so the caller must list the files as
  // they are merged.
  std::vector<Located> hits;
  for (const auto& [name, text] : files) {
    const Strings lines = LinesOf(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) hits.push_back({name, static_cast<int64_t>(i), lines[i]});
    }
  }
  return hits;
}

// The expected counterpart of MappedLines: the given texts cut into lines and numbered from 0
// within each file, in the order given.
std::vector<Located> EveryLine(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Located> all;
  for (const auto& [name, text] : files) {
    const Strings lines = LinesOf(text);
    for (size_t i = 0; i < lines.size(); ++i) all.push_back({name, static_cast<int64_t>(i), lines[i]});
  }
  return all;
}

Located Locate(const OpenedInput& opened, int64_t line, const std::string& text) {
  // Without a map the merged line number is kept under a name no test file has, so the comparison
  // fails with readable output instead of a null dereference.
  if (!opened.Map) return {"<no map>", line, text};
  const auto [name, within] = opened.Map->Locate(line);
  return {name, within, text};
}

// Every line of the opened merged text, mapped back to its file.
std::vector<Located> MappedLines(const OpenedInput& opened) {
  // The index into the split text is the merged line number, which holds only because LinesOf
  // counts lines from 0 and keeps empty ones in the middle.
  std::vector<Located> all;
  const Strings lines = LinesOf(testing::ScanText(*opened.Session));
  for (size_t i = 0; i < lines.size(); ++i) all.push_back(Locate(opened, static_cast<int64_t>(i), lines[i]));
  return all;
}

// A grep over the opened session, its hits mapped back to their files.
std::vector<Located> GrepMapped(const OpenedInput& opened, const std::string& needle) {
  std::vector<Located> hits;
  for (const testing::ScanHit& hit : testing::GrepScan(*opened.Session, needle)) {
    hits.push_back(Locate(opened, hit.line, hit.text));
  }
  return hits;
}

// Hits of the search that ran during the build. Hits, Lines and Texts are read as parallel arrays.
// A missing prescan or missing texts gives an empty list, so a test expecting hits still fails.
// The session is not touched, which lets tests call this after resetting it.
std::vector<Located> PrescanMapped(const OpenedInput& opened) {
  std::vector<Located> hits;
  if (!opened.Prescan || !opened.Prescan->Texts) return hits;
  for (size_t i = 0; i < opened.Prescan->Hits.size(); ++i) {
    hits.push_back(Locate(opened, opened.Prescan->Lines[i], (*opened.Prescan->Texts)[i]));
  }
  return hits;
}

std::string MakeLog(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += tag + " " + std::to_string(i) + (i % 5 == 2 ? " ERROR disk full 障害" : " INFO ok") + "\n";
  }
  return text;
}

// Notes with their elapsed seconds and the temporary container's random
// part replaced, so that they compare exactly.
Strings Normalized(const Strings& notes) {
  // Both patterns are static, so they are compiled once. " in 0.3s" becomes " in #s", while an
  // estimate such as "about 1s" does not match and is still compared exactly.
  static const std::regex seconds(R"( in \d+\.\ds)");
  static const std::regex temporary("zkq-[0-9a-f]{8}\\.tnkz");
  Strings out;
  for (const std::string& note : notes) {
    out.push_back(std::regex_replace(std::regex_replace(note, seconds, " in #s"), temporary, "zkq-#.tnkz"));
  }
  return out;
}

// The expected container name goes through SidecarName itself, so the tests check which container
// is used and where it lies, not how a specification is turned into a name.
std::string BundleName(const std::string& spec) {
  return SidecarName::FileNameFor(SidecarName::Normalize(SidecarName::RelativeToLaunch(spec)));
}

// Specifications are written relative to the scratch folder, while Path gives the full path for
// checks on the container. Each test gets its own fixture object.
class ManyFiles : public ::testing::Test {
 protected:
  // An opened input together with the progress texts it produced, in order and in the one language
  // asked for.
  struct Opened {
    OpenedInput input;
    Strings notes;
  };

  // Without an index the container gets its planned name in the current folder. `also` is called
  // after the note has been recorded and while the open is still running, so a test can change the
  // folder in the middle of a build.
  Opened Open(const std::string& spec, const std::optional<FirstSearch>& search = std::nullopt, bool rebuild = false,
              const std::optional<std::string>& index = std::nullopt, bool japanese = false,
              const std::function<void(const std::string&)>& also = {}) {
    Opened opened;
    OpenRequest request;
    request.Path = spec;
    // The callback refers to the local `opened` and to the parameters, so it is valid only until
    // OpenManyAsync returns. The request itself ends with this function.
    request.Progress = [&](const MessagePair& note) {
      opened.notes.push_back(note.For(japanese));
      if (also) also(note.For(japanese));
    };
    request.Search = search;
    request.Rebuild = rebuild;
    opened.input = BundleBuilder::OpenManyAsync(request, index);
    return opened;
  }

  // The error text of an open that must fail with the given kind.
  template <typename Error>
  std::string FailureOf(const std::string& spec, bool rebuild = false, bool japanese = false) {
    // An exception of another type is not caught here and fails the test by itself. An open that
    // succeeds returns the fixed text below, which matches no expected message.
    try {
      Open(spec, std::nullopt, rebuild, std::nullopt, japanese);
    } catch (const Error& e) {
      // The run's language, as the driver picks it.
      if (japanese && e.Japanese()) return *e.Japanese();
      // Also reached in a Japanese run when the error carries no Japanese text.
      return e.what();
    }
    return "<no failure of the expected kind>";
  }

  std::string Write(const std::string& name, const std::string& bytes) { return folder_.Write(name, bytes); }
  std::string Path(const std::string& name) const { return folder_.Dir() / name; }
  // Names of the direct entries only, sorted by the set. Comparing it with an exact set reveals
  // leftover containers as well as lost inputs.
  std::set<std::string> Listing(const std::string& relative = ".") const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Path(relative))) names.insert(entry.path().filename().string());
    return names;
  }

  // Being a base class member, it is constructed before the members of WritingFails, whose TMPDIR
  // value is derived from it.
  InFolder folder_;
  // Passed to Open when the container should be built during a search. Without it a build yields
  // no prescan and its note lacks "while searching".
  const FirstSearch error_{core::SearchOptions{"ERROR", false, false, 0}};
};

// Plain UTF-8 with LF and CRLF, a UTF-16 file (not the first plain one),
// Shift_JIS, gzip, ZIP members and a Word document, merged into one text:
// every line maps back to its file and its line there, and a search of the
// merged text finds what a grep of each file finds.
TEST_F(ManyFiles, EveryLineMapsBackToItsFileAndLine) {
  const std::string a = MakeLog("a", 40);
  // Each LF becomes CR LF. LinesOf drops the CR again, so the expected lines equal those of the LF
  // version.
  const std::string crlf = std::regex_replace(MakeLog("crlf", 30), std::regex("\n"), "\r\n");
  const std::string wide = MakeLog("wide", 25);
  const std::string sjis = MakeLog("sjis", 20);
  const std::string packed = MakeLog("gz", 50);
  const std::string m1 = MakeLog("m1", 10);
  // No line end after this text, although g.docx follows it in the merge: the next piece must
  // still begin on a line of its own.
  const std::string m2 = "m2 no final line end ERROR";
  Write("in/a.log", a);
  Write("in/b.log", crlf);
  Write("in/c.log", Utf16Le(wide));
  Write("in/d.log", ShiftJis(sjis));
  Write("in/e.log.gz", Gzip(packed));
  // The members are stored with sub/m2.log first, but the expected list has m1.log first, so this
  // checks that members are merged by name and not in stored order.
  Write("in/f.zip", Zip({{"sub/m2.log", m2}, {"m1.log", m1}}));
  merged_testing::WriteDocx(Path("in/g.docx"), {"doc ERROR first", "doc second"});
  // Must follow the merge order. The merged lines are then 0-39 for a.log, 40-69 for b.log, 70-94
  // for c.log, 95-114 for d.log, 115-164 for the gzip file, 165-174 for m1.log, 175 for m2.log and
  // 176-177 for the document.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"in/a.log", a},         {"in/b.log", crlf},          {"in/c.log", wide},
      {"in/d.log", sjis},      {"in/e.log.gz", packed},     {"in/f.zip!m1.log", m1},
      {"in/f.zip!sub/m2.log", m2}, {"in/g.docx", "doc ERROR first\ndoc second\n"}};

  const std::string spec = "in/a.log,in/b.log,in/c.log,in/d.log,in/e.log.gz,in/f.zip,in/g.docx";
  Opened built = Open(spec, error_);
  EXPECT_TRUE(built.input.Created);
  EXPECT_EQ(built.input.TnkzPath, Path(BundleName(spec)));
  // Eight files from seven items, because the ZIP archive counts as its two members.
  EXPECT_EQ(Normalized(built.notes),
            (Strings{"creating " + BundleName(spec) + " from 8 files while searching …",
                     "created " + BundleName(spec) + " in #s"}));
  ASSERT_TRUE(built.input.Map);
  EXPECT_EQ(built.input.Map->Names(), (Strings{"in/a.log", "in/b.log", "in/c.log", "in/d.log", "in/e.log.gz",
                                               "in/f.zip!m1.log", "in/f.zip!sub/m2.log", "in/g.docx"}));
  EXPECT_EQ(MappedLines(built.input), EveryLine(files));
  EXPECT_EQ(PrescanMapped(built.input), GrepEach(files, "ERROR"));
  EXPECT_EQ(GrepMapped(built.input, "ERROR"), GrepEach(files, "ERROR"));
  // Skip has no value after a build. After the reuse below it holds an empty list, so the two
  // cases can be told apart.
  EXPECT_FALSE(built.input.Skip.has_value());
  built.input.Session.reset();

  // The second open uses the container as it is, from its recorded sources.
  Opened again = Open(spec, error_);
  EXPECT_FALSE(again.input.Created);
  // A search was requested, yet there is no prescan: it comes only with a build, and a caller has
  // to search the reused session itself.
  EXPECT_FALSE(again.input.Prescan.has_value());
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(again.input.Skip, Strings{});
  EXPECT_EQ(MappedLines(again.input), EveryLine(files));
  // A different word than the one searched during the build, and one outside ASCII, so the reused
  // container must hold correctly converted text for the Shift_JIS and UTF-16 files too.
  EXPECT_EQ(GrepMapped(again.input, "障害"), GrepEach(files, "障害"));
}

// Unusable entries found by a wildcard are skipped with a note and do not fail the open. Four
// texts remain: three logs and one archive member.
TEST_F(ManyFiles, WildcardsFoldersAndMissingItemsWithTheirNotes) {
  Write("logs/1.log", MakeLog("one", 5));
  Write("logs/2.log", MakeLog("two", 5));
  Write("logs/3.log", MakeLog("three", 5));
  // The explicit length of 7 keeps the NUL and what follows it. Built from the bare literal, the
  // string would end after "bin" and count as text.
  Write("logs/raw.bin", std::string("bin\0ary", 7) + "\n");
  Write("logs/zz.zip", Zip({{"ok.log", "fine ERROR\n"},
                            {"wide.log", Utf16Le("wide ERROR\n")},
                            {"image.png", std::string("\x89PNG\0\0", 6)},
                            {"folder/", ""}}));
  Write("logs/old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  Opened opened = Open("logs/*,nothing*.txt", error_);
  const std::string name = BundleName("logs/*,nothing*.txt");
  // The whole list is compared, so the order counts too: first the item without a match, then the
  // skipped entries, then the build.
  EXPECT_EQ(Normalized(opened.notes),
            (Strings{"nothing matched: nothing*.txt",
                     "logs/old.doc is an old Word file (.doc) and cannot be read (save it as .docx in Word), skipped",
                     "not text, skipped: logs/raw.bin",
                     "not text, skipped: logs/zz.zip!image.png",
                     "UTF-16/32 cannot be merged with the others, skipped: logs/zz.zip!wide.log",
                     "creating " + name + " from 4 files while searching …", "created " + name + " in #s"}));
  ASSERT_TRUE(opened.input.Map);
  EXPECT_EQ(opened.input.Map->Names(), (Strings{"logs/1.log", "logs/2.log", "logs/3.log", "logs/zz.zip!ok.log"}));
  EXPECT_EQ(PrescanMapped(opened.input),
            GrepEach({{"logs/1.log", MakeLog("one", 5)},
                      {"logs/2.log", MakeLog("two", 5)},
                      {"logs/3.log", MakeLog("three", 5)},
                      {"logs/zz.zip!ok.log", "fine ERROR\n"}},
                     "ERROR"));

  // The same in Japanese: only the missing-item note changes.
  opened.input.Session.reset();
  // With the container gone, the next open starts from the same state as the first one.
  fs::remove(opened.input.TnkzPath);
  EXPECT_EQ(Open("logs/*,nothing*.txt", std::nullopt, false, std::nullopt, true).notes.front(),
            "1件も当たりません: nothing*.txt");
}

TEST_F(ManyFiles, ArchiveMembersByPatternAndAZipFileAlone) {
  const Strings names = {"a.log", "sub/b.LOG", "c.txt"};
  Write("logs.zip", Zip({{"sub/b.LOG", "bee ERROR\n"}, {"a.log", "ay ERROR\nay two\n"}, {"c.txt", "see ERROR\n"}}));
  // The pattern takes sub/b.LOG as well: it matches regardless of case and reaches into folders of
  // the archive. c.txt is left out.
  Opened members = Open("logs.zip!*.log", error_);
  ASSERT_TRUE(members.input.Map);
  EXPECT_EQ(members.input.Map->Names(), (Strings{"logs.zip!a.log", "logs.zip!sub/b.LOG"}));
  EXPECT_EQ(PrescanMapped(members.input),
            (std::vector<Located>{{"logs.zip!a.log", 0, "ay ERROR"}, {"logs.zip!sub/b.LOG", 0, "bee ERROR"}}));
  EXPECT_EQ(members.input.TnkzPath, Path(BundleName("logs.zip!*.log")));

  // A single member still maps to its name.
  Opened one = Open("logs.zip!c.txt", error_);
  ASSERT_TRUE(one.input.Map);
  EXPECT_EQ(GrepMapped(one.input, "ERROR"), (std::vector<Located>{{"logs.zip!c.txt", 0, "see ERROR"}}));

  // A ZIP archive named alone is opened as all its members, with its
  // container beside it.
  Opened whole = Opened{InputOpener::OpenAsync({.Path = "logs.zip", .Search = error_}), {}};
  EXPECT_EQ(whole.input.TnkzPath, "logs.zip.tnkz");
  EXPECT_TRUE(whole.input.Created);
  EXPECT_EQ(PrescanMapped(whole.input), (std::vector<Located>{{"logs.zip!a.log", 0, "ay ERROR"},
                                                              {"logs.zip!c.txt", 0, "see ERROR"},
                                                              {"logs.zip!sub/b.LOG", 0, "bee ERROR"}}));
}

// The exclamation mark otherwise parts an archive from its member. Here a file of the full name
// exists, and that wins.
TEST_F(ManyFiles, AFileNamedWithAnExclamationMarkIsThatFile) {
  Write("a!b.log", "bang ERROR\nbang two\n");
  Write("c.log", "see ERROR\n");
  Opened built = Open("a!b.log,c.log", error_);
  ASSERT_TRUE(built.input.Map);
  EXPECT_EQ(built.input.Map->Names(), (Strings{"a!b.log", "c.log"}));
  EXPECT_EQ(PrescanMapped(built.input), (std::vector<Located>{{"a!b.log", 0, "bang ERROR"}, {"c.log", 0, "see ERROR"}}));
  built.input.Session.reset();
  // The reuse has to recognise the name from the container's recorded sources as well, without
  // reading it as an archive member.
  Opened again = Open("a!b.log,c.log", error_);
  EXPECT_FALSE(again.input.Created);
  EXPECT_TRUE(again.notes.empty());
  // The first session is already reset. PrescanMapped needs only the recorded hits and the map,
  // which outlive it.
  EXPECT_EQ(GrepMapped(again.input, "ERROR"), PrescanMapped(built.input));
}

// A file named twice, by a wildcard and by its name, through a link or by
// another spelling of its path, is merged once.
TEST_F(ManyFiles, AFileNamedTwiceIsMergedOnce) {
  Write("a.log", "ay ERROR\n");
  Write("b.log", "bee ERROR\n");
  fs::create_symlink("a.log", Path("link.txt"));
  // Each spelling must end with a.log once, under that name, before b.log. For example
  // "a.log,link.txt,b.log" gives two pieces, since the link leads to a file already taken.
  for (const std::string spec : {"*.log,a.log", "a.log,./a.log,b.log", "a.log,link.txt,b.log", "a.log,b.log,*.log"}) {
    Opened opened = Open(spec, error_);
    ASSERT_TRUE(opened.input.Map) << spec;
    EXPECT_EQ(PrescanMapped(opened.input), (std::vector<Located>{{"a.log", 0, "ay ERROR"}, {"b.log", 0, "bee ERROR"}}))
        << spec;
    EXPECT_EQ(GrepMapped(opened.input, "ERROR"), PrescanMapped(opened.input)) << spec;
  }
}

// All three failures are FileNotFoundError and differ in the hint: none, one about commas when the
// specification contains a space, and one about ignore rules when these hid a match.
TEST_F(ManyFiles, NothingMatched) {
  EXPECT_EQ(FailureOf<FileNotFoundError>("none*.log,other.log"), "no files matched: none*.log,other.log");
  EXPECT_EQ(FailureOf<FileNotFoundError>("my logs/*.log"),
            "no files matched (write commas between paths that contain spaces): my logs/*.log");
  Write(".ignore", "*.log\n");
  Write("x.log", "x\n");
  // x.log would match *.log but for the ignore file, which is what brings the hint on --no-ignore.
  EXPECT_EQ(FailureOf<FileNotFoundError>("*.log,*.txt"),
            "no files matched: *.log,*.txt (excluded by .gitignore or the like; --no-ignore includes them)");
  // A failed open leaves the folder as it was, with no container in it.
  EXPECT_EQ(Listing(), (std::set<std::string>{".ignore", "x.log"}));
}

struct Refusal {
  std::string name;
  std::function<void(ManyFiles&)> make;
  std::string spec;
  std::string message;
};

// A refused input fails the whole open, even next to a good one, unlike the entries that are
// skipped with a note. The last loop checks that none of the failures left a container behind.
TEST_F(ManyFiles, InputsThatCannotBeMergedFailBeforeAnythingIsWritten) {
  // One 512-byte tar header block: 257 zero bytes, the five letters of the magic at offset 257,
  // then 250 zero bytes. So the archive is known by its decompressed contents.
  const std::string tar_gz = Gzip(std::string(257, '\0') + "ustar" + std::string(250, '\0'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fake.gz", "cannot read as gzip (the contents are not gzip; the file may be another format): fake.gz"},
      {"pack.tar.gz", "a tar archive cannot be merged; extract it and bundle the files into one .tnkz with zkt: pack.tar.gz"},
  };
  Write("ok.log", "fine\n");
  Write("fake.gz", "plain text, not gzip\n");
  Write("pack.tar.gz", tar_gz);
  for (const auto& [file, message] : cases) {
    EXPECT_EQ(FailureOf<UnsupportedError>("ok.log," + file), message) << file;
  }
  for (const std::string name : {"b.gz", "c.gz", "d.gz", "e.gz"}) Write(name, "not gzip\n");
  // Five inputs are refused. The first is reported with its full reason, the other four only by
  // count and name, in the order of the specification.
  EXPECT_EQ(FailureOf<UnsupportedError>("ok.log,fake.gz,b.gz,c.gz,d.gz,e.gz"),
            "cannot read as gzip (the contents are not gzip; the file may be another format): fake.gz"
            " (and 4 more: b.gz, c.gz, d.gz, e.gz)");
  Write("raw.bin", std::string("\0\0\0", 3));
  // A file was found but holds no text, hence InvalidDataError and not the FileNotFoundError of an
  // empty match.
  EXPECT_EQ(FailureOf<InvalidDataError>("raw.bin,*.bin"), "no text to merge: raw.bin,*.bin");

  // UTF-32 text, plain or compressed, is refused; so is a first plain file
  // in UTF-16, while a later one is merged (see above).
  const std::string utf32 = std::string("\xFF\xFE\0\0", 4) + std::string("a\0\0\0\n\0\0\0", 8);
  Write("u32.log", utf32);
  Write("u32.log.gz", Gzip(utf32));
  Write("u16.log", Utf16Le("wide\n"));
  // The error text holds both languages, each with the file name at its end. regex_replace fills
  // in every {} at once.
  const std::string utf32_refusal =
      "UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): {} / "
      "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: {}";
  EXPECT_EQ(FailureOf<UnsupportedError>("ok.log,u32.log"), std::regex_replace(utf32_refusal, std::regex("\\{\\}"), "u32.log"));
  EXPECT_EQ(FailureOf<UnsupportedError>("ok.log,u32.log.gz"),
            std::regex_replace(utf32_refusal, std::regex("\\{\\}"), "u32.log.gz"));
  // The first plain file sets the separator of the merged text, and a UTF-16 line end takes two
  // bytes. With ok.log in front, the separator would be a single byte.
  EXPECT_EQ(FailureOf<UnsupportedError>("u16.log,ok.log"),
            "several files can only be merged when the line ending is a single byte: u16.log");
  for (const std::string& name : Listing()) EXPECT_EQ(name.find(".tnkz"), std::string::npos) << name;
}

TEST_F(ManyFiles, LineSeparatorOfTheMergedText) {
  Write("cr.log", "one\rtwo\r");
  Write("crlf.log", "one\r\ntwo\r\n");
  Write("u16.log", Utf16Le("one\ntwo\n"));
  Write("lf.gz", Gzip("one\ntwo\n"));
  Write("u16.gz", Gzip(Utf16Le("one\ntwo\n")));
  // Asks the probe directly, with no container involved. True means the merged text is split at a
  // single LF byte, which covers CRLF and, by the probe's rule, CR-only files.
  auto separator = [](const Strings& files) {
    return BundleBuilder::ProbeSeparatorAsync(merged_testing::PiecesOf(files)).IsSingleByteLf();
  };
  EXPECT_TRUE(separator({"cr.log"}));
  EXPECT_TRUE(separator({"crlf.log"}));
  EXPECT_FALSE(separator({"u16.log"}));
  // The first plain file decides, wherever it stands.
  EXPECT_TRUE(separator({"lf.gz", "crlf.log", "u16.log"}));
  EXPECT_FALSE(separator({"lf.gz", "u16.log", "crlf.log"}));
  EXPECT_TRUE(separator({"lf.gz"}));
  EXPECT_FALSE(separator({"u16.gz", "lf.gz"}));  // no plain file: the first piece's decoded head
}

// One container goes through four opens: built, extended, rebuilt for a file that cannot be
// appended, and rebuilt for a changed file. Each step relies on the state the one before it left.
TEST_F(ManyFiles, NewFilesAreAppendedOrTheContainerRebuilt) {
  Write("logs/1.log", MakeLog("one", 5000));
  Write("logs/2.log", MakeLog("two", 5000));
  Write("logs/3.log", MakeLog("three", 5000));
  const std::string name = BundleName("logs/*.log");
  // The result is dropped at once, so the session is closed before the next open works on the same
  // container.
  Open("logs/*.log", error_);

  Write("logs/4.log", MakeLog("four", 100));
  Opened appended = Open("logs/*.log", error_);
  EXPECT_FALSE(appended.input.Created);
  // Appending is not a build: even with a search in the request there is no prescan, and Created
  // stays false.
  EXPECT_FALSE(appended.input.Prescan.has_value());
  EXPECT_EQ(Normalized(appended.notes), Strings{"added 1 file(s) to " + name + " in #s (existing blocks kept)"});
  const std::vector<std::pair<std::string, std::string>> four = {{"logs/1.log", MakeLog("one", 5000)},
                                                                 {"logs/2.log", MakeLog("two", 5000)},
                                                                 {"logs/3.log", MakeLog("three", 5000)},
                                                                 {"logs/4.log", MakeLog("four", 100)}};
  EXPECT_EQ(MappedLines(appended.input), EveryLine(four));
  appended.input.Session.reset();

  // A file in Shift_JIS cannot be appended: the container is built anew,
  // without a rebuild notice.
  Write("logs/5.log", ShiftJis(MakeLog("five", 10)));
  Opened rebuilt = Open("logs/*.log", error_);
  EXPECT_TRUE(rebuilt.input.Created);
  EXPECT_EQ(Normalized(rebuilt.notes), (Strings{"creating " + name + " from 5 files while searching …",
                                                "created " + name + " in #s"}));
  // A copy that can be changed, since `four` is const. It gains the fifth file here and the
  // changed second one further down.
  auto five = four;
  five.emplace_back("logs/5.log", MakeLog("five", 10));
  EXPECT_EQ(PrescanMapped(rebuilt.input), GrepEach(five, "ERROR"));
  rebuilt.input.Session.reset();

  // A file that changed: announced and rebuilt.
  Write("logs/2.log", MakeLog("two!", 5000));
  Opened changed = Open("logs/*.log", std::nullopt, false, std::nullopt, false);
  EXPECT_EQ(Normalized(changed.notes),
            (Strings{"the input changed (logs/2.log changed); rebuilding the index (0.0GB, about 1s)",
                     "creating " + name + " from 5 files …", "created " + name + " in #s"}));
  EXPECT_TRUE(changed.input.Created);
  five[1].second = MakeLog("two!", 5000);
  EXPECT_EQ(MappedLines(changed.input), EveryLine(five));
}

// The first search reads the pieces' buffers while the container is built
// from them; the container must come out as the build without a search
// makes it, byte for byte up to its metadata, and the search must see every
// byte. Pieces of several read chunks, gzip among them, and pieces without a
// final line end.
TEST_F(ManyFiles, TheContainerBuiltWhileSearchingIsTheOneBuiltWithoutASearch) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string spec;
  for (int i = 0; i < 7; ++i) {
    // From 60,000 lines for the first piece to 107,514 for the last (60,000 + 7,919 × 6), so that
    // no two pieces have the same length.
    std::string text = MakeLog("piece" + std::to_string(i), 60'000 + 7'919 * i);
    // Pieces 1 and 4 lose their final line end. Pieces 0, 3 and 6 are gzip, and 2 and 5 are plain
    // and complete.
    if (i % 3 == 1) text.pop_back();
    const std::string name = "big/" + std::to_string(i) + (i % 3 == 0 ? ".log.gz" : ".log");
    Write(name, i % 3 == 0 ? Gzip(text) : text);
    // Put back only after writing, so the file on disk lacks the line end while the expected text
    // has it. LinesOf gives the same lines either way.
    if (i % 3 == 1) text += "\n";
    files.emplace_back(name, text);
    spec += (i ? "," : "") + name;
  }
  // The same specification would lead both opens to one container. Two explicit paths make each of
  // them build its own.
  Opened searched = Open(spec, error_, false, Path("searched.tnkz"));
  Opened plain = Open(spec, std::nullopt, false, Path("plain.tnkz"));
  ASSERT_TRUE(searched.input.Created);
  ASSERT_TRUE(plain.input.Created);
  EXPECT_EQ(PrescanMapped(searched.input), GrepEach(files, "ERROR"));
  EXPECT_EQ(MappedLines(searched.input), EveryLine(files));
  searched.input.Session.reset();
  plain.input.Session.reset();

  auto bytes_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string a = bytes_of(Path("searched.tnkz"));
  const std::string b = bytes_of(Path("plain.tnkz"));
  // The metadata follows the compressed blocks, so its offset is the length of the part that must
  // be identical in both containers.
  const size_t meta = a.find("{\"meta\":1");
  ASSERT_NE(meta, std::string::npos);
  ASSERT_GT(meta, 100'000u);  // past the compressed blocks
  EXPECT_EQ(b.find("{\"meta\":1"), meta);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings on a failure.
  EXPECT_TRUE(a.compare(0, meta, b, 0, meta) == 0) << "the containers differ before their metadata";
  const std::vector<SidecarSource> sa = SidecarMetadata::Read(Path("searched.tnkz"))->Sources();
  const std::vector<SidecarSource> sb = SidecarMetadata::Read(Path("plain.tnkz"))->Sources();
  ASSERT_EQ(sa.size(), files.size());
  ASSERT_EQ(sb.size(), files.size());
  // The metadata is not compared as bytes. Only the name, the offset, the length and the first
  // line of each source have to agree, as these place the pieces in the merged text.
  for (size_t i = 0; i < sa.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sa[i].Name, sb[i].Name);
    EXPECT_EQ(sa[i].LogicalOffset, sb[i].LogicalOffset);
    EXPECT_EQ(sa[i].LogicalLength, sb[i].LogicalLength);
    EXPECT_EQ(sa[i].FirstLine, sb[i].FirstLine);
  }
}

TEST_F(ManyFiles, MissingAndSetAsideFilesKeepTheContainer) {
  Write("logs/1.log", MakeLog("one", 10));
  Write("logs/2.log", MakeLog("two", 10));
  Write("logs/3.log", MakeLog("three", 10));
  const std::vector<std::pair<std::string, std::string>> all = {{"logs/1.log", MakeLog("one", 10)},
                                                                {"logs/2.log", MakeLog("two", 10)},
                                                                {"logs/3.log", MakeLog("three", 10)}};
  Open("logs/*.log");

  // A file that is now left out by an ignore rule is still on disk: its
  // lines stay in the container and are skipped.
  Write("logs/.ignore", "2.log\n");
  // The ignored file is reported in Skip without a note or a rebuild, and the lines of the
  // container stay as they are.
  Opened aside = Open("logs/*.log");
  EXPECT_FALSE(aside.input.Created);
  EXPECT_TRUE(aside.notes.empty());
  EXPECT_EQ(aside.input.Skip, Strings{"logs/2.log"});
  EXPECT_EQ(MappedLines(aside.input), EveryLine(all));
  const auto skip = aside.input.SkipLine();
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip(9));
  EXPECT_TRUE(skip(10));
  EXPECT_TRUE(skip(19));
  EXPECT_FALSE(skip(20));
  aside.input.Session.reset();
  // With the rule gone, 2.log is listed again, so the next open reports just the one file deleted
  // below.
  fs::remove(Path("logs/.ignore"));

  fs::remove(Path("logs/3.log"));
  const std::string suffix =
      "; using the index as it is (it still holds the contents of the missing files). Add --rebuild to rebuild it";
  Opened missing = Open("logs/*.log", error_);
  EXPECT_FALSE(missing.input.Created);
  EXPECT_FALSE(missing.input.Prescan.has_value());
  EXPECT_EQ(missing.notes, Strings{"1 file(s) are missing" + suffix});
  // The expected hits include those of the deleted 3.log, which now exist only in the container.
  EXPECT_EQ(GrepMapped(missing.input, "ERROR"), GrepEach(all, "ERROR"));
  missing.input.Session.reset();
  EXPECT_EQ(Open("logs/*.log", std::nullopt, false, std::nullopt, true).notes,
            Strings{"1 本が見つかりません。索引は前回のまま使います（消えたファイルの中身は索引に残っています）。"
                    "作り直すときは --rebuild を付けてください"});

  // Nothing left to list: the container still answers.
  fs::remove(Path("logs/1.log"));
  fs::remove(Path("logs/2.log"));
  // The pattern matches no file now, but a container is there, so the open succeeds where
  // NothingMatched gets an error.
  Opened none = Open("logs/*.log");
  EXPECT_EQ(none.notes, Strings{"3 file(s) are missing" + suffix});
  EXPECT_EQ(MappedLines(none.input), EveryLine(all));
}

TEST_F(ManyFiles, RebuildMovesTheOldContainerAside) {
  Write("a.log", "ay ERROR\n");
  Write("b.log", "bee\n");
  const std::string name = BundleName("a.log,b.log");
  Open("a.log,b.log");
  Opened rebuilt = Open("a.log,b.log", error_, true);
  ASSERT_EQ(rebuilt.notes.size(), 3u);
  // The name of the old container ends in a time stamp, so this note is matched by a pattern. The
  // replacement puts a backslash before each dot and percent sign of the name, so that they stand
  // for themselves.
  EXPECT_TRUE(std::regex_match(rebuilt.notes[0], std::regex("--rebuild: the previous index was moved to " +
                                                            std::regex_replace(name, std::regex("[.%]"), "\\$&") +
                                                            "\\.bak-\\d{8}-\\d{6}; rebuilding")))
      << rebuilt.notes[0];
  EXPECT_EQ(Normalized({rebuilt.notes[1], rebuilt.notes[2]}),
            (Strings{"creating " + name + " from 2 files while searching …", "created " + name + " in #s"}));
  EXPECT_TRUE(rebuilt.input.Created);
  EXPECT_EQ(PrescanMapped(rebuilt.input), (std::vector<Located>{{"a.log", 0, "ay ERROR"}}));
  rebuilt.input.Session.reset();
  // Taken while the inputs still exist. The set is sorted, and a.log and b.log come before the two
  // container names, which the last check relies on.
  const std::set<std::string> after = Listing();
  EXPECT_EQ(after.size(), 4u);  // a.log, b.log, the container and the one moved aside

  // With nothing to rebuild from, the container stays as it is.
  fs::remove(Path("a.log"));
  fs::remove(Path("b.log"));
  // The rebuild has to find its inputs before it moves the container aside, or this failure would
  // leave the user without an index.
  EXPECT_EQ(FailureOf<FileNotFoundError>("a.log,b.log", true),
            "no files matched, so the index cannot be rebuilt (" + name + " is kept as it is): a.log,b.log");
  EXPECT_EQ(FailureOf<FileNotFoundError>("a.log,b.log", true, true),
            "ファイルが1つも見つからないので作り直せません（" + name + " はそのまま残しています）: a.log,b.log");
  // Entries 2 and 3 of the earlier listing are the container and its backup. Both must remain, and
  // no further backup may appear.
  EXPECT_EQ(Listing(), (std::set<std::string>{*std::next(after.begin(), 2), *std::next(after.begin(), 3)}));
}

TEST_F(ManyFiles, AContainerOfAnotherSpecificationIsNotOverwritten) {
  Write("a.log", "ay\n");
  Write("b.log", "bee\n");
  Write("c.log", "see\n");
  const std::string name = BundleName("a.log,b.log,c.log");
  const std::string other = Open("a.log,b.log").input.TnkzPath;
  // Puts a valid container of the two-file specification under the name that belongs to the
  // three-file one, as if the two names had collided.
  fs::copy_file(other, Path(name));
  EXPECT_EQ(FailureOf<IoError>("a.log,b.log,c.log"),
            name + " was made from another specification (a.log,b.log); it is not overwritten. Add --rebuild to move "
                   "it aside and rebuild");
  // The copy still equals its original byte for byte, so the refused open did not write to it.
  EXPECT_EQ(ScratchDir::Read(other), ScratchDir::Read(Path(name)));

  // A file of that name that is no container at all is not touched either.
  Write(name, "my own notes\n");
  EXPECT_EQ(FailureOf<IoError>("a.log,b.log,c.log"),
            name + " is not an index; it is not overwritten. Add --rebuild to move it aside and rebuild");
  EXPECT_EQ(ScratchDir::Read(Path(name)), "my own notes\n");

  // An explicit container path takes the container over: rebuilt, with the
  // reason.
  Opened explicit_path = Open("a.log,b.log,c.log", std::nullopt, false, other);
  EXPECT_EQ(Normalized(explicit_path.notes),
            (Strings{"the input changed (the specification changed (a.log,b.log → a.log,b.log,c.log)); rebuilding "
                     "the index (0.0GB, about 1s)",
                     "creating " + BundleName("a.log,b.log") + " from 3 files …",
                     "created " + BundleName("a.log,b.log") + " in #s"}));
  // The file keeps its name, made from two files, but now records the specification of three,
  // which later opens are checked against.
  EXPECT_EQ(SidecarMetadata::Read(other)->Pattern(), "a.log,b.log,c.log");
}

// A container asked for under a name whose base is one of the merged files
// still opens as the merged text, not as that file.
TEST_F(ManyFiles, ExplicitContainerNamedAfterAnInput) {
  Write("a.log", "ay ERROR\n");
  Write("b.log", "bee ERROR\n");
  Opened opened = Open("a.log,b.log", std::nullopt, false, Path("a.log.tnkz"));
  EXPECT_EQ(opened.input.TnkzPath, Path("a.log.tnkz"));
  EXPECT_EQ(GrepMapped(opened.input, "ERROR"), (std::vector<Located>{{"a.log", 0, "ay ERROR"}, {"b.log", 0, "bee ERROR"}}));
}

// Where the container cannot be written, it is built in the temporary
// folder for this run, with the reason noted.
class WritingFails : public ManyFiles {
 protected:
  // One plain and one gzip input, so that building in the temporary folder is tried with both
  // kinds.
  void SetUp() override {
    Write("a.log", "ay ERROR\n");
    Write("b.log.gz", Gzip("bee ERROR\n"));
    temporary_ = folder_.Dir().Mkdir("tmp");
  }

  // Returns void because the ASSERT macros leave a function with a plain return. They end only
  // this helper, and the calling test goes on.
  void ExpectTemporaryContainer(const Opened& opened, const std::string& planned) {
    const OpenedInput& input = opened.input;
    ASSERT_TRUE(input.TemporaryIndex.has_value());
    EXPECT_EQ(input.TnkzPath, *input.TemporaryIndex);
    EXPECT_EQ(fs::path(input.TnkzPath).parent_path(), fs::path(temporary_));
    EXPECT_TRUE(std::regex_match(fs::path(input.TnkzPath).filename().string(), std::regex("zkq-[0-9a-f]{8}\\.tnkz")));
    EXPECT_TRUE(input.Created);
    EXPECT_FALSE(input.Skip.has_value());
    ASSERT_TRUE(input.SaveError.has_value());
    // Only the start is compared, since the text in parentheses gives the reason of the failure
    // and differs from case to case.
    EXPECT_TRUE(input.SaveError->en.starts_with("could not save the index: " + planned + " (")) << input.SaveError->en;
    const std::string name = fs::path(planned).filename().string();
    // The planned container is announced before its writing fails, then the reason and a second
    // build under the temporary name. So two "creating" notes but a single "created" are right.
    EXPECT_EQ(Normalized(opened.notes),
              (Strings{"creating " + name + " from 2 files while searching …",
                       input.SaveError->en + "; building it in the temporary folder to search",
                       "creating zkq-#.tnkz from 2 files while searching …", "created zkq-#.tnkz in #s"}));
    // The search runs anew with the second build, and each hit must appear once, with nothing left
    // from the first try.
    EXPECT_EQ(PrescanMapped(input), (std::vector<Located>{{"a.log", 0, "ay ERROR"}, {"b.log.gz", 0, "bee ERROR"}}));
    EXPECT_EQ(GrepMapped(input, "ERROR"), PrescanMapped(input));
    EXPECT_FALSE(fs::exists(planned));
  }

  std::string temporary_;
  // Set while the fixture is constructed, before SetUp creates the folder. That is early enough,
  // as the folder is needed only once a test opens something.
  ScopedEnv tmpdir_{"TMPDIR", (folder_.Dir() / "tmp").c_str()};
};

TEST_F(WritingFails, ContainerPathBelowAFile) {
  Write("plain.txt", "x");
  // A path below a regular file cannot be created by any user, so this case works for root too,
  // unlike the read-only folder below.
  const std::string planned = Path("plain.txt/merged.tnkz");
  Opened opened = Open("a.log,b.log.gz", error_, false, planned);
  ExpectTemporaryContainer(opened, planned);
  opened.input.Session.reset();
  // The temporary container outlives its session, so whoever opened it has to delete it. The
  // folder must then be empty, with no other leftovers of the build.
  core::FilePaths::TryDelete(*opened.input.TemporaryIndex);
  EXPECT_TRUE(Listing("tmp").empty());
}

TEST_F(WritingFails, ReadOnlyCurrentFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const std::string folder = folder_.Dir().Mkdir("locked");
  // The inputs are copied in before the folder is locked, because the container's planned place is
  // the current folder and the names are relative to it.
  fs::copy_file(Path("a.log"), folder + "/a.log");
  fs::copy_file(Path("b.log.gz"), folder + "/b.log.gz");
  fs::current_path(folder);
  ::chmod(folder.c_str(), 0555);
  Opened opened = Open("a.log,b.log.gz", error_);
  ::chmod(folder.c_str(), 0755);
  ExpectTemporaryContainer(opened, folder + "/" + BundleName("a.log,b.log.gz"));
  // Leaves the subfolder again, so the fixture ends in the folder it started in.
  fs::current_path(folder_.Dir().Path());
}

// An input that cannot be read while the container is built is that input's
// error: raised once, with no second build and no temporary container.
TEST_F(WritingFails, AnInputThatCannotBeReadIsNotAWritingFailure) {
  // Kept outside Open, since the notes collected there are lost when it throws.
  Strings notes;
  try {
    Open("a.log,b.log.gz", error_, false, std::nullopt, false, [&](const std::string& note) {
      notes.push_back(note);
      // The note arrives after the inputs have been listed and before they are read to the end, so
      // the file vanishes just in time to make the build fail on an input and not on its output.
      if (note.starts_with("creating ")) fs::remove(Path("b.log.gz"));
    });
    ADD_FAILURE() << "the open went through";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("b.log.gz"), std::string::npos) << e.what();
  }
  // Exactly one note: a second "creating" would mean the failure had been taken for a writing
  // error and tried again in the temporary folder.
  EXPECT_EQ(notes, Strings{"creating " + BundleName("a.log,b.log.gz") + " from 2 files while searching …"});
  EXPECT_TRUE(Listing("tmp").empty());
  EXPECT_EQ(Listing(), (std::set<std::string>{"a.log", "tmp"}));

  // The same for an input that cannot even be looked at.
  if (::geteuid() == 0) return;  // root reads anything
  Write("c.log", "see\n");
  ::chmod(Path("c.log").c_str(), 0);
  // The missing permission comes out as its own error type and, like the vanished file, leads to
  // no container in either folder.
  EXPECT_THROW(Open("a.log,c.log", error_), AccessDeniedError);
  EXPECT_TRUE(Listing("tmp").empty());
  EXPECT_EQ(Listing(), (std::set<std::string>{"a.log", "c.log", "tmp"}));
}

}  // namespace
}  // namespace tarnik::qor
