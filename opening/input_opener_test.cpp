/*
 * Opens real inputs in scratch folders and compares the container, the progress notes and the
 * collected hits with what a plain line splitter finds in the same text. The tests go through one
 * helper that fills an OpenRequest, runs InputOpener and keeps the English notes, so a test can
 * also act in the middle of a build. A table of roads covers the ordinary outcomes; the tests
 * after it take refusals, damage, cancelling, limits and runs that may write nothing beside the
 * input. State lives on disk: an earlier open leaves a container that changes what the next one
 * does, so the order of opens, and removing a container between them, matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "container/compressed_byte_source.h"
#include "container/document_access.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/section_storage.h"
#include "core/compression/compression_test_support.h"
#include "core/files/file_paths.h"
#include "core/search/raw_grep.h"
#include "core/text/text_encoding.h"
#include "documents/office/test_support.h"
#include "documents/osm/pbf_test_support.h"
#include "opening/input_opener.h"
#include "opening/opening_notes.h"
#include "opening/scan_text_test_support.h"
#include "runtime/little_endian.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

using Hit = testing::ScanHit;
using testing::GrepScan;
using testing::ScanText;

// Lines that contain `needle`, found the plain way: split at LF, drop one CR
// before it.
std::vector<Hit> Reference(const std::string& text, const std::string& needle) {
  std::vector<Hit> hits;
  size_t start = 0;
  int64_t line = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end;
    std::string content = text.substr(start, stop - start);
    // The CR goes only when an LF follows it; a last line without LF keeps its CR as content.
    if (!content.empty() && content.back() == '\r' && end != std::string::npos) content.pop_back();
    if (content.find(needle) != std::string::npos) hits.push_back({line, static_cast<int64_t>(start), content});
    if (end == std::string::npos) break;
    // A text that ends in LF leaves start equal to the size here, so the loop ends without
    // counting an empty line after it. An empty text gives no lines at all.
    start = end + 1;
    ++line;
  }
  return hits;
}

// Lines, Hits and Texts run in parallel, one entry per hit, with Hits holding the byte offsets.
// Texts may be absent, and the hit then carries an empty string.
std::vector<Hit> HitsOf(const Prescan& prescan) {
  std::vector<Hit> hits;
  for (size_t i = 0; i < prescan.Hits.size(); ++i) {
    hits.push_back({prescan.Lines[i], prescan.Hits[i], prescan.Texts ? (*prescan.Texts)[i] : std::string()});
  }
  return hits;
}

std::string MakeLog(int lines, int every = 7, const std::string& eol = "\n") {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "2024-05-01 12:00:" + std::to_string(i % 60) + (i % every == 3 ? " ERROR failed request " : " INFO ok ") +
            std::to_string(i * 7919 % 10007) + " ユーザー" + eol;
  }
  return text;
}

// Progress lines with their elapsed seconds replaced by "#".
std::vector<std::string> Normalized(const std::vector<std::string>& lines) {
  // Matches one decimal place, so "in 0.3s" becomes "in #s"; the first "in" of "in memory in 0.3s"
  // stays, as no digits follow it.
  static const std::regex seconds(R"(in \d+\.\ds)");
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(std::regex_replace(line, seconds, "in #s"));
  return out;
}

// Names of files and folders directly inside, without descending. A set makes the comparison
// independent of the order in which the disk lists them.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// True only when the shell reports status 0, so a tool that is not installed counts as a failure
// too.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What one open gave, together with the notes it sent on the way, in their order.
struct Opened {
  OpenedInput input;
  std::vector<std::string> progress;
};

// A first search for `pattern` as a plain string.
FirstSearch Searching(const std::string& pattern, int32_t limit = 0) {
  // The zero inside SearchOptions is the prepared search's own hit limit; `limit` is the one of
  // the first search, and 0 there cuts nothing. The false between them means the search is not
  // inverted.
  return FirstSearch{core::SearchOptions{pattern, false, false, 0}, false, limit};
}

// `also` is called from inside the open, straight after a note is recorded. A test can therefore
// cancel, or change the input, while the build is under way.
Opened Open(const std::string& path, const std::optional<FirstSearch>& search,
            const std::optional<std::string>& convert_to = std::nullopt, const RunContext& context = {},
            const CancellationToken& cancel = {}, const std::function<void(const std::string&)>& also = {}) {
  Opened result;
  OpenRequest request;
  request.Path = path;
  request.Progress = [&](const MessagePair& note) {
    // The English slot alone is kept, so the expected notes in the tests need no second language.
    result.progress.push_back(note.en);
    if (also) also(note.en);
  };
  request.Cancel = cancel;
  request.Search = search;
  request.ConvertTo = convert_to;
  request.Context = context;
  result.input = InputOpener::OpenAsync(request);
  return result;
}

// The test framework makes a new fixture for each test, so no container left by one test is found
// by another.
class OpeningTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  const FirstSearch error_ = Searching("ERROR");
  std::string Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
};

// Two opens of an unchanged file: the first must build and collect hits in one pass, the second
// must find the container current and stay silent.
TEST_F(OpeningTest, FirstSearchBuildsTheContainerInTheSamePassAndTheSecondReusesIt) {
  const std::string text = MakeLog(3000);
  const std::string path = Write("big.log", text);
  Opened first = Open(path, error_);
  EXPECT_TRUE(first.input.Created);
  EXPECT_EQ(first.input.TnkzPath, path + ".tnkz");
  ASSERT_TRUE(first.input.Prescan.has_value());
  EXPECT_EQ(HitsOf(*first.input.Prescan), Reference(text, "ERROR"));
  EXPECT_FALSE(first.input.Prescan->Truncated);
  EXPECT_EQ(Normalized(first.progress), (std::vector<std::string>{"creating big.log.tnkz while searching …",
                                                                  "created big.log.tnkz while searching in #s"}));
  ASSERT_TRUE(first.input.Session->IsIndexed());
  EXPECT_EQ(first.input.Session->Document().TotalLines(), 3000);
  // The cast tells where the scan reads from: the compressed container, even though this very run
  // has just built it, and not the plain file.
  EXPECT_NE(dynamic_cast<CompressedByteSource*>(&DocumentAccess::ScanSource(*first.input.Session)), nullptr);
  first.input.Session.reset();

  Opened second = Open(path, error_);
  EXPECT_FALSE(second.input.Created);
  // No build means no pass over the input, so there are no collected hits; the caller has to
  // search the container itself, as the grep below does.
  EXPECT_FALSE(second.input.Prescan.has_value());
  EXPECT_TRUE(second.progress.empty());
  EXPECT_NE(dynamic_cast<CompressedByteSource*>(&DocumentAccess::ScanSource(*second.input.Session)), nullptr);
  EXPECT_EQ(GrepScan(*second.input.Session, "ERROR"), Reference(text, "ERROR"));
  // Only the container was written beside the file.
  EXPECT_EQ(Listing(dir_.Path()), (std::set<std::string>{"big.log", "big.log.tnkz"}));
}

// One row per road of the opening order: what the open writes, says and
// gives, and that the hits of a first search are those of the text the
// session then reads.
struct Road {
  std::string name;
  // Prepares the folder, including any earlier container the road needs, before the listing and
  // the open that are checked.
  std::function<std::string(OpeningTest&, ScratchDir&)> make;  // returns the target
  bool search;
  bool created;
  bool prescan;
  std::vector<std::string> progress;  // "{c}" stands for the container's file name
  // Must occur in the text of a road that expects collected hits, since the test demands at least
  // one.
  std::string needle = "ERROR";
  // The run's configuration says no container may be written beside an input.
  bool no_sidecar = false;
  // Checked only when false: the listing must then be the same before and after the open.
  bool writes_beside = true;
};

// The tool reads standard input and writes standard output, so it needs no options for file names.
// The plain file is removed afterwards, leaving the packed one alone in the folder. The base name
// is fixed, so a second call with the same extension in one folder replaces the first file.
std::string Compressed(ScratchDir& dir, const std::string& tool, const std::string& ext, const std::string& text) {
  const std::string plain = dir.Write("c.log", text);
  const std::string packed = plain + ext;
  EXPECT_TRUE(Run(tool + " < '" + plain + "' > '" + packed + "'")) << tool;
  fs::remove(plain);
  return packed;
}

// The lambdas copy the log they need, because they run after this function has returned.
std::vector<Road> Roads() {
  const std::string log = MakeLog(2000);
  std::vector<Road> roads = {
      {"plain_new_with_search",
       [log](OpeningTest&, ScratchDir& d) { return d.Write("a.log", log); },
       true,
       true,
       true,
       {"creating a.log.tnkz while searching …", "created a.log.tnkz while searching in #s"}},
      {"plain_new_without_search",
       [log](OpeningTest&, ScratchDir& d) { return d.Write("a.log", log); },
       false,
       true,
       false,
       {"creating a.log.tnkz …", "created a.log.tnkz in #s"}},
      {"plain_crlf_takes_the_plain_road",
       [](OpeningTest&, ScratchDir& d) { return d.Write("a.log", MakeLog(500, 7, "\r\n")); },
       true,
       true,
       true,
       {"creating a.log.tnkz while searching …", "created a.log.tnkz while searching in #s"}},
      {"plain_current",
       [log](OpeningTest&, ScratchDir& d) {
         std::string p = d.Write("a.log", log);
         // Builds the container and drops the result at once, so the open under test finds a
         // current one and has nothing to announce.
         InputOpener::OpenAsync({.Path = p});
         return p;
       },
       true,
       false,
       false,
       {}},
      {"plain_stale",
       [log](OpeningTest&, ScratchDir& d) {
         std::string p = d.Write("a.log", log);
         InputOpener::OpenAsync({.Path = p});
         // The rewritten file is one line longer than the one the container was built from. The
         // new line is itself a hit, so an outdated container would show in the hits as well as in
         // the flags.
         d.Write("a.log", log + "2024-05-02 ERROR one more\n");
         return p;
       },
       true,
       true,
       true,
       {"creating a.log.tnkz while searching …", "created a.log.tnkz while searching in #s"}},
      {"plain_empty_file_builds_the_ordinary_way",
       [](OpeningTest&, ScratchDir& d) { return d.Write("a.log", ""); },
       true,
       true,
       false,
       {"creating a.log.tnkz …", "created a.log.tnkz in #s"}},
      {"no_sidecar_keeps_the_index_in_memory",
       [log](OpeningTest&, ScratchDir& d) { return d.Write("a.log", log); },
       true,
       false,
       false,
       {"creating a.log.tnkz …", "index built in memory in #s (ZKQ_NO_SIDECAR=1)"},
       "ERROR",
       true,
       false},
      {"shift_jis_crlf",
       [log](OpeningTest&, ScratchDir& d) {
         // Needs converting, so the note names UTF-8 and the closing note does not mention the
         // search, although hits are collected in the same pass.
         return d.Write("s.log",
                        core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(MakeLog(800, 5, "\r\n")));
       },
       true,
       true,
       true,
       {"creating s.log.tnkz (UTF-8) while searching …", "created s.log.tnkz in #s"},
       "ERROR"},
      {"utf16_without_search",
       [log](OpeningTest&, ScratchDir& d) {
         // The byte order mark is put in front by hand, and it marks the file as little-endian
         // UTF-16.
         return d.Write("w.log",
                        "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(MakeLog(300)));
       },
       false,
       true,
       false,
       {"creating w.log.tnkz (UTF-8) …", "created w.log.tnkz in #s"}},
      {"word_document",
       [](OpeningTest&, ScratchDir& d) {
         // Converted documents collect no hits while building, even with a search given; the
         // container is searched afterwards.
         std::string p = d / "r.docx";
         core::documents::testing::WriteZip(
             p, core::documents::testing::WordPackage(
                    "<w:p><w:r><w:t>first ERROR line</w:t></w:r></w:p><w:p><w:r><w:t>fine</w:t></w:r></w:p>"));
         return p;
       },
       true,
       true,
       false,
       {"creating r.docx.tnkz from r.docx (Word → text)…", "created r.docx.tnkz in #s"}},
      {"map_data",
       [](OpeningTest&, ScratchDir& d) {
         using namespace pbf::testing;
         // A way with id 77. Node references are stored as differences, so {1, 1} means nodes 1
         // and 2. Field 3 of the group holds ways, which is why the closing note counts 0 nodes, 1
         // way and 0 relations.
         Pb way;
         way.U(1, 77).PackedS(8, {1, 1});
         std::string file = Framed("OSMHeader", BlobOf(HeaderBlock())) +
                            Framed("OSMData", BlobOf(PrimitiveBlock({""}, {Pb().Msg(3, way)})));
         return d.Write("m.osm.pbf", file);
       },
       true,
       true,
       false,
       {"creating m.osm.pbf.tnkz from m.osm.pbf (pbf → XML)…",
        "created m.osm.pbf.tnkz in #s (nodes 0 / ways 1 / relations 0)"},
       "way"},
      {"container_by_its_own_path",
       [log](OpeningTest&, ScratchDir& d) {
         std::string p = d.Write("a.log", log);
         InputOpener::OpenAsync({.Path = p});
         // Hands over the container's path in place of the input's; it must be opened as it is,
         // without a container of the container.
         return p + ".tnkz";
       },
       true,
       false,
       false,
       {}},
  };
  // Each command must take its input from standard input and write to standard output, as
  // Compressed calls it that way. The test needs these tools on the machine.
  const std::pair<const char*, const char*> tools[] = {{"gzip -c", ".gz"},  {"zstd -q -c", ".zst"},
                                                       {"xz -c", ".xz"},    {"bzip2 -c", ".bz2"},
                                                       {"lz4 -q -c", ".lz4"}, {"brotli -c", ".br"},
                                                       {"lzma -c", ".lzma"}};
  for (auto [tool, ext] : tools) {
    const std::string name = std::string("c.log") + ext;
    // ext + 1 steps over the dot, so ".gz" gives the row name "compressedgz".
    roads.push_back({std::string("compressed") + (ext + 1),
                     [log, tool = std::string(tool), ext = std::string(ext)](OpeningTest&, ScratchDir& d) {
                       return Compressed(d, tool, ext, log);
                     },
                     true, true, true,
                     {"creating " + name + ".tnkz from " + name + " while searching …", "created " + name + ".tnkz in #s"}});
  }
  // The counterpart of plain_current: a container built from a compressed input is recognised as
  // current without being built again.
  roads.push_back({"compressed_current",
                   [log](OpeningTest&, ScratchDir& d) {
                     std::string p = Compressed(d, "gzip -c", ".gz", log);
                     InputOpener::OpenAsync({.Path = p});
                     return p;
                   },
                   true, false, false, {}});
  roads.push_back({"compressed_without_search",
                   [log](OpeningTest&, ScratchDir& d) { return Compressed(d, "gzip -c", ".gz", log); }, false, true,
                   false, {"creating c.log.gz.tnkz from c.log.gz …", "created c.log.gz.tnkz in #s"}});
  return roads;
}

TEST_F(OpeningTest, EveryRoadOfTheOpeningOrder) {
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    // A folder per road, because many roads use the same file names and would otherwise find each
    // other's containers.
    ScratchDir dir;
    const std::string target = road.make(*this, dir);
    // Taken after make, so containers built as preparation do not count as written by the open
    // under test.
    const std::set<std::string> before = Listing(dir.Path());
    RunContext context;
    context.NoSidecar = road.no_sidecar;
    Opened opened = Open(target, road.search ? std::optional(Searching(road.needle)) : std::nullopt, std::nullopt,
                         context);
    const OpenedInput& input = opened.input;
    EXPECT_EQ(input.Created, road.created);
    EXPECT_EQ(input.Prescan.has_value(), road.prescan);
    std::vector<std::string> want;
    for (std::string line : road.progress) want.push_back(line);
    EXPECT_EQ(Normalized(opened.progress), want);
    ASSERT_NE(input.Session, nullptr);
    EXPECT_TRUE(input.Session->IsIndexed());
    // Holds for the road without a sidecar as well: its input is plain text, so the index can stay
    // in memory and no temporary container is needed.
    EXPECT_FALSE(input.TemporaryIndex.has_value());
    // The hits collected while building are exactly those of the text the
    // session reads, and a grep over the container gives the same.
    const std::string text = ScanText(*input.Session);
    if (input.Prescan) {
      EXPECT_EQ(HitsOf(*input.Prescan), Reference(text, road.needle));
    }
    EXPECT_EQ(GrepScan(*input.Session, road.needle), Reference(text, road.needle));
    // Guards against an empty comparison: where hits are expected, two empty lists would agree and
    // prove nothing.
    EXPECT_FALSE(Reference(text, road.needle).empty() && road.prescan);
    const std::set<std::string> after = Listing(dir.Path());
    if (!road.writes_beside) {
      EXPECT_EQ(after, before);
    }
    // Working files of a build must be gone by the time the open returns.
    for (const auto& name : after) {
      EXPECT_EQ(name.find(".building"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

TEST_F(OpeningTest, LegacyEncodingsAndCompressedInputsReadTheirContainer) {
  const std::string sjis =
      Write("s.log", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(MakeLog(100, 5, "\r\n")));
  Opened opened = Open(sjis, error_);
  EXPECT_EQ(opened.input.TnkzPath, sjis + ".tnkz");
  // The session's file is the container, not the Shift_JIS input, so offsets of hits refer to the
  // converted text.
  EXPECT_EQ(opened.input.Session->FilePath(), sjis + ".tnkz");
  EXPECT_EQ(ScanText(*opened.input.Session), MakeLog(100, 5));  // UTF-8 with LF
  ASSERT_TRUE(opened.input.Prescan && opened.input.Prescan->Texts);
  // The texts of the hits are in UTF-8 without CR too, so they can be printed without decoding the
  // input again.
  EXPECT_EQ(opened.input.Prescan->Texts->front(), Reference(MakeLog(100, 5), "ERROR").front().text);
}

TEST_F(OpeningTest, ALineLongerThanTheScanWindowCostsTheHitsButNotTheContainer) {
  std::string text = "ERROR at the start of a very long line ";
  // 70 * 2^20 = 73,400,320 bytes without a line end. The short second line also matches, yet no
  // hits are handed over at all: a partial list would look complete to the caller.
  text.append(70u << 20, 'x');
  text += "\nERROR after it\n";
  const std::string packed = Compressed(dir_, "gzip -1 -c", ".gz", text);
  Opened opened = Open(packed, error_);
  EXPECT_TRUE(opened.input.Created);
  EXPECT_FALSE(opened.input.Prescan.has_value());
  EXPECT_EQ(opened.input.Session->Document().TotalLines(), 2);
  EXPECT_EQ(opened.input.Session->Source().Length(), static_cast<int64_t>(text.size()));
}

TEST_F(OpeningTest, ContainerNamedInUpperCaseIsOpenedByItsOwnPath) {
  const std::string path = Write("a.log", MakeLog(50));
  Open(path, std::nullopt);
  // Both the base name and the extension change, so no input called "A" exists beside it. The
  // container must be recognised by its extension in either case and be read without its source.
  fs::rename(path + ".tnkz", dir_ / "A.TNKZ");
  Opened opened = Open(dir_ / "A.TNKZ", error_);
  EXPECT_EQ(opened.input.TnkzPath, dir_ / "A.TNKZ");
  EXPECT_FALSE(opened.input.Created);
  EXPECT_EQ(opened.input.Session->Document().TotalLines(), 50);
}

TEST_F(OpeningTest, RefusalsComeBeforeAnyContainerIsLookedAt) {
  // UTF-32, also with a container beside it.
  std::string utf32 = "\xFF\xFE";
  // The length is given because the bytes are zeros; without it the append would stop at the first
  // one. FF FE 00 00 begins like the UTF-16 mark, so the two zeros are what tells UTF-32 apart.
  utf32.append("\0\0", 2);
  for (char c : std::string("text\n")) utf32.append({c, '\0', '\0', '\0'});
  const std::string wide = Write("u.log", utf32);
  // Unusable on purpose: the error must still be the one about UTF-32, which shows that the input
  // is judged first.
  Write("u.log.tnkz", "not a container");
  try {
    Open(wide, error_);
    ADD_FAILURE() << "UTF-32 was opened";
  } catch (const UnsupportedError& e) {
    // One exception text carries both languages, joined by " / ".
    EXPECT_EQ(std::string(e.what()),
              "UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): u.log / "
              "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: u.log");
  }
  try {
    Open(dir_ / "missing.log", error_);
    ADD_FAILURE() << "a missing file was opened";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "input not found");
    // The message leaves the path out; it travels in FileName for the caller to add.
    EXPECT_EQ(e.FileName(), dir_ / "missing.log");
  }
  // The extension promises gzip and the content does not keep it, so the open must refuse it
  // instead of reading it as plain text.
  const std::string fake = Write("fake.gz", "plain words, no gzip here\n");
  try {
    Open(fake, error_);
    ADD_FAILURE() << "a fake gzip file was opened";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), OpeningNotes::RejectReason(core::CompressedReject::NotGzip, fake));
  }
  EXPECT_EQ(Listing(dir_.Path()), (std::set<std::string>{"u.log", "u.log.tnkz", "fake.gz"}));
}

TEST_F(OpeningTest, AContainerThatCannotBeWrittenFailsTheOpenAndLeavesNothing) {
  const std::string path = Write("a.log", MakeLog(200));
  // A folder where the container should go: no rename can replace it, root or not.
  dir_.Mkdir("a.log.tnkz/inside");
  // With and without a first search, since the two build along different roads and both have to
  // clean up after the failed write.
  for (const std::optional<FirstSearch>& search : {std::optional(error_), std::optional<FirstSearch>()}) {
    EXPECT_THROW(Open(path, search), IoError);
    EXPECT_EQ(Listing(dir_.Path()), (std::set<std::string>{"a.log", "a.log.tnkz"}));
  }
}

// Damage to any field of a container's header never makes a search fail:
// the open reads the input itself or builds the container again, and finds
// what a plain grep finds.
TEST_F(OpeningTest, ADamagedHeaderFieldIsNeverFatal) {
  const std::string text = MakeLog(3000);
  // Byte position and width of the header fields, in little-endian order. SourceLength, for
  // example, takes bytes 8 to 15.
  struct Field {
    const char* name;
    int position;
    int width;
  } fields[] = {{"SourceLength", 8, 8}, {"BlockSize", 24, 4},    {"BlockCount", 28, 4}, {"OffsetsPos", 40, 8},
                {"ChecksumsPos", 48, 8}, {"TailPos", 56, 8},     {"HeaderSize", 64, 4}};
  for (const bool packed : {false, true}) {
    for (const Field& field : fields) {
      for (const int64_t delta : {int64_t{1}, int64_t{-1}, int64_t{1} << 40}) {
        SCOPED_TRACE(std::string(packed ? "gz " : "plain ") + field.name + " + " + std::to_string(delta));
        ScratchDir dir;
        std::string target;
        if (packed) {
          target = Compressed(dir, "gzip -c", ".gz", text);
        } else {
          target = dir.Write("a.log", text);
        }
        // The session is released before its container file is overwritten below.
        Open(target, error_).input.Session.reset();
        const std::string container = target + ".tnkz";
        std::string bytes = ScratchDir::Read(container);
        // Points into `bytes`, so the writes below change the copy in memory; the file changes
        // when it is written back.
        char* at = bytes.data() + field.position;
        if (field.width == 8) le::Write<int64_t>(at, le::I64(at) + delta);
        else le::Write<int32_t>(at, static_cast<int32_t>(le::I32(at) + delta));
        dir.Write(fs::path(container).filename().string(), bytes);

        // The second open starts from what the first one left, be it the damaged container or a
        // rebuilt one, and must read the same text.
        for (const std::optional<FirstSearch>& search : {std::optional(error_), std::optional<FirstSearch>()}) {
          Opened opened = Open(target, search);
          ASSERT_NE(opened.input.Session, nullptr);
          const std::string read = ScanText(*opened.input.Session);
          EXPECT_EQ(read, text);
          // Hits exist only if this open built the container anew; when it did not, the grep below
          // is the check on its own.
          if (opened.input.Prescan) {
            EXPECT_EQ(HitsOf(*opened.input.Prescan), Reference(text, "ERROR"));
          }
          EXPECT_EQ(GrepScan(*opened.input.Session, "ERROR"), Reference(text, "ERROR"));
        }
      }
    }
  }
}

TEST_F(OpeningTest, CancellingDuringTheBuildLeavesNoPartialContainer) {
  const std::string plain = Write("a.log", MakeLog(3000));
  const std::string packed = Compressed(dir_, "gzip -c", ".gz", MakeLog(3000));
  for (const std::string& target : {plain, packed}) {
    SCOPED_TRACE(target);
    // Listed anew for each target, so whatever the earlier target left would not hide a leftover
    // of this one.
    const auto before = Listing(dir_.Path());
    CancellationSource cancel;
    // The partial file exists from the "creating" note on.
    EXPECT_THROW(Open(target, error_, std::nullopt, {}, cancel.Token(), [&](const std::string&) { cancel.Cancel(); }),
                 CancelledError);
    EXPECT_EQ(Listing(dir_.Path()), before);
  }
}

TEST_F(OpeningTest, ADamagedCompressedInputFailsMidBuildAndLeavesNothing) {
  const std::string packed = Compressed(dir_, "gzip -c", ".gz", core::testing::SampleText(3'000'000));
  // Half a gzip stream still starts with a valid header, so the input is accepted and the error
  // comes while decoding, after the build has begun.
  fs::resize_file(packed, fs::file_size(packed) / 2);
  for (const std::optional<FirstSearch>& search : {std::optional(error_), std::optional<FirstSearch>()}) {
    // The type of the error is left open; what counts is that the open fails and the folder holds
    // the input alone.
    EXPECT_ANY_THROW(Open(packed, search));
    EXPECT_EQ(Listing(dir_.Path()), (std::set<std::string>{"c.log.gz"}));
  }
}

TEST_F(OpeningTest, AFileAppendedToDuringTheBuildIsReadAsBuiltAndRebuiltNextTime) {
  const std::string text = MakeLog(2000);
  const std::string path = Write("live.log", text);
  const std::string more = "2024-05-02 ERROR written while the build ran\n";
  Opened first = Open(path, error_, std::nullopt, {}, {}, [&](const std::string& line) {
    // Limits the append to the opening note; without this the "created" note would append the line
    // a second time.
    if (line.starts_with("creating")) {
      // The temporary stream closes at the end of the statement, so the bytes are in the file
      // before the build goes on.
      std::ofstream(path, std::ios::app) << more;
    }
  });
  EXPECT_TRUE(first.input.Created);
  ASSERT_TRUE(first.input.Prescan);
  EXPECT_EQ(HitsOf(*first.input.Prescan), Reference(text, "ERROR"));
  // The session reads exactly what was built, with a line index.
  EXPECT_EQ(first.input.Session->Source().Length(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(first.input.Session->Document().TotalLines(), 2000);
  EXPECT_EQ(ScanText(*first.input.Session), text);
  first.input.Session.reset();

  Opened second = Open(path, error_);
  // The file is now longer than the one the container was built from, so the container is out of
  // date. The rebuild picks up the appended line: 2000 + 1 = 2001.
  EXPECT_TRUE(second.input.Created);
  ASSERT_TRUE(second.input.Prescan);
  EXPECT_EQ(HitsOf(*second.input.Prescan), Reference(text + more, "ERROR"));
  EXPECT_EQ(second.input.Session->Document().TotalLines(), 2001);
}

TEST_F(OpeningTest, TheHitLimitCutsTheHitsButNotTheContainer) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " ERROR\n";
  const std::string path = Write("a.log", text);
  Opened opened = Open(path, Searching("ERROR", 1000));
  ASSERT_TRUE(opened.input.Prescan);
  std::vector<Hit> want = Reference(text, "ERROR");
  // The limit keeps the first hits in file order, so the expected list is the full one cut at
  // 1000. Truncated tells the caller that more exist.
  want.resize(1000);
  EXPECT_EQ(HitsOf(*opened.input.Prescan), want);
  EXPECT_TRUE(opened.input.Prescan->Truncated);
  EXPECT_EQ(opened.input.Session->Document().TotalLines(), 5000);
}

// The first search's own limit is the one that counts: a hit limit left in
// the prepared search stops neither the grep that feeds the container nor
// the hits it collects, on the road that reads the file and on the one that
// decodes it.
TEST_F(OpeningTest, AHitLimitInThePreparedSearchIsNotTheFirstSearchsLimit) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " ERROR\n";
  // The 10 sits in SearchOptions, while the first search's own limit keeps its default. All 5000
  // hits must therefore arrive, not 10.
  const FirstSearch limited{core::SearchOptions{"ERROR", false, false, 10}};
  for (const std::string& path : {Write("a.log", text), Compressed(dir_, "gzip -c", ".gz", text)}) {
    SCOPED_TRACE(path);
    Opened opened = Open(path, limited);
    ASSERT_TRUE(opened.input.Prescan);
    EXPECT_EQ(HitsOf(*opened.input.Prescan), Reference(text, "ERROR"));
    EXPECT_FALSE(opened.input.Prescan->Truncated);
    EXPECT_EQ(opened.input.Session->Document().TotalLines(), 5000);
  }
}

TEST_F(OpeningTest, WholeWordAndInvertedFirstSearches) {
  const std::string text = "ERRORS here\nan ERROR there\nnothing\n";
  const std::string path = Write("a.log", text);
  // Whole words come folded into the prepared search, as the driver makes it.
  Opened opened = Open(path, FirstSearch{core::SearchOptions{"\\bERROR\\b", true, false, 0}});
  ASSERT_TRUE(opened.input.Prescan);
  EXPECT_EQ(opened.input.Prescan->Lines, (std::vector<int64_t>{1}));
  opened.input.Session.reset();
  // Without this the second open would find a current container, build nothing and return no hits
  // to check.
  fs::remove(path + ".tnkz");
  Opened inverted = Open(path, FirstSearch{core::SearchOptions{"ERROR", false, false, 0}, true});
  ASSERT_TRUE(inverted.input.Prescan);
  EXPECT_EQ(inverted.input.Prescan->Lines, (std::vector<int64_t>{2}));
}

TEST_F(OpeningTest, SectionSuppressionTravelsWithTheRunToAnyThread) {
  const std::string path = Write("a.log", MakeLog(4000));
  // The open runs on a thread of its own: the flag reaches the builders
  // only because it is passed along.
  std::thread([&] { Open(path, error_, std::nullopt, RunContext{true}); }).join();
  EXPECT_FALSE(SectionStorage::Exists(path + ".tnkz"));
  // The file itself has not changed, so the container without sections would be used again;
  // removing it forces a build that can add them.
  fs::remove(path + ".tnkz");
  std::thread([&] { Open(path, error_); }).join();
  EXPECT_TRUE(SectionStorage::Exists(path + ".tnkz"));
}

TEST_F(OpeningTest, NoSidecarWritesNothingBesideAnyInput) {
  RunContext no_sidecar;
  no_sidecar.NoSidecar = true;
  const std::string plain = Write("a.log", MakeLog(300));
  const std::string sjis =
      Write("s.log", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(MakeLog(300, 5, "\r\n")));
  const std::string packed = Compressed(dir_, "gzip -c", ".gz", MakeLog(300));
  // Taken once, before the loop, so each target is held to the same listing.
  const auto before = Listing(dir_.Path());
  for (const std::string& target : {plain, sjis, packed}) {
    SCOPED_TRACE(target);
    Opened opened = Open(target, error_, std::nullopt, no_sidecar);
    EXPECT_EQ(opened.input.TnkzPath.empty(), false);
    // The expected hits come from the session's own text, because the Shift_JIS input is read in
    // converted form and its bytes would not match.
    EXPECT_EQ(GrepScan(*opened.input.Session, "ERROR"), Reference(ScanText(*opened.input.Session), "ERROR"));
    if (opened.input.TemporaryIndex) {
      // What must be converted is converted into the temporary folder, for this run only.
      EXPECT_NE(fs::path(*opened.input.TemporaryIndex).parent_path(), fs::path(dir_.Path()));
      EXPECT_TRUE(fs::exists(*opened.input.TemporaryIndex));
      // Ends the session before its file is deleted. The opener leaves the temporary container in
      // place, so whoever opened the input has to delete it.
      opened.input.Session.reset();
      core::FilePaths::TryDelete(*opened.input.TemporaryIndex);
    } else {
      // Plain UTF-8 text is the one target that needs no conversion and can be read directly.
      EXPECT_EQ(target, plain);
    }
    EXPECT_EQ(Listing(dir_.Path()), before);
  }
}

TEST_F(OpeningTest, ConvertElsewhereWritesOnlyTheRequestedContainer) {
  const std::string path = Write("a.log", MakeLog(300));
  // The folder is made first, and the container's name has nothing in common with the input's, so
  // the path must come from the request.
  const std::string target = dir_.Mkdir("out") + "/copy.tnkz";
  Opened opened = Open(path, std::nullopt, target);
  EXPECT_TRUE(opened.input.Created);
  EXPECT_EQ(opened.input.TnkzPath, target);
  EXPECT_EQ(Normalized(opened.progress), (std::vector<std::string>{"creating copy.tnkz …", "created copy.tnkz in #s"}));
  EXPECT_FALSE(fs::exists(path + ".tnkz"));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(OpeningTest, OpenTnkzOnlyNeverBuildsWritesOrProbes) {
  const std::string path = Write("a.log", MakeLog(300));
  Open(path, std::nullopt);
  const std::string container = path + ".tnkz";
  const auto stamp = fs::last_write_time(container);
  const auto size = fs::file_size(container);
  // A running count of read speed probes, noted before the call; an unchanged count afterwards
  // shows that none was run.
  const int64_t probes = DocumentAccess::ProbesRun();
  OpenedInput opened = InputOpener::OpenTnkzOnly(container);
  EXPECT_FALSE(opened.Created);
  EXPECT_EQ(opened.TnkzPath, container);
  EXPECT_EQ(opened.Session->Document().TotalLines(), 300);
  EXPECT_EQ(DocumentAccess::ProbesRun(), probes);
  EXPECT_EQ(fs::last_write_time(container), stamp);
  EXPECT_EQ(fs::file_size(container), size);
  // The input exists and even has a container beside it, but this entry point takes a container's
  // own path and does not look for one.
  EXPECT_THROW(InputOpener::OpenTnkzOnly(path), ArgumentError);
  EXPECT_THROW(InputOpener::OpenTnkzOnly(dir_ / "none.tnkz"), FileNotFoundError);
  // A second call just to read the message; that it throws is already checked above.
  try {
    InputOpener::OpenTnkzOnly(path);
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), "not a .tnkz: " + path);
  }
}

}  // namespace
}  // namespace tarnik::qor
