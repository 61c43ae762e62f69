/*
 * Checks the gathering of merge inputs against real files written through InFolder and named by
 * relative paths. Gather makes one Expand call and returns its pieces, notes and refused inputs
 * together, so a test can compare all three and their order. Tests of reuse build records from the
 * files on disk, index them and then alter or remove something, which shows whether an input was
 * looked at again. The remaining ones call Survey, the classifiers, the pattern match and the
 * record conversion directly.
 */
#include "opening/merged_piece.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "opening/merged_test_support.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using namespace merged_testing;
using Strings = std::vector<std::string>;

// The three outputs of one Expand call; an input should show up in the one that fits its fate, or
// in none when it repeats an earlier one.
struct Gathered {
  std::vector<MergedPiece> pieces;
  Strings notes;
  MergedPiece::Refused refused;
};

// `with_refused` decides whether Expand gets a list or a null pointer. The two differ: with null,
// a refused compressed input is treated as an ordinary file.
Gathered Gather(const Strings& files, bool with_refused = true,
                const KnownSources* known = nullptr, bool raw = false) {
  Gathered g;
  g.pieces = MergedPiece::Expand(
      files, [&g](const std::string& note) { g.notes.push_back(note); }, known, with_refused ? &g.refused : nullptr,
      raw);
  return g;
}

Strings NamesOf(const std::vector<MergedPiece>& pieces) {
  Strings names;
  for (const MergedPiece& p : pieces) names.push_back(p.Name);
  return names;
}

TEST(MergedPiece, GathersFilesArchivesAndDocumentsInOrderWithSkipNotes) {
  InFolder f;
  f.Write("a.log", "plain\n");
  f.Write("b.log.gz", Gzip("zipped\n"));
  // Members are stored out of order to show the sorting, and "sub/" has to vanish without a note.
  // Lengths are given for strings with NUL bytes, which would otherwise end at the first one.
  f.Write("logs.zip", Zip({{"z.log", "z\n"},
                           {"sub/", ""},
                           {"sub/m.log", "m\n"},
                           {"A.log", "upper\n"},
                           {"empty.log", ""},
                           {"bin.dat", std::string("\x01\x00\x02", 3)},
                           {"wide.log", Utf16Le("wide\n")}}));
  WriteDocx(f.Dir() / "report.docx", {"hello"});
  // The literal is split after the first byte because a hex escape runs on through hex digits and
  // would swallow the "E".
  f.Write("noise.bin", std::string("\x7F" "ELF\x00\x01", 6));
  const Gathered g = Gather({"a.log", "b.log.gz", "logs.zip", "report.docx", "noise.bin"});
  EXPECT_EQ(NamesOf(g.pieces), (Strings{"a.log", "b.log.gz", "logs.zip!A.log", "logs.zip!empty.log",
                                        "logs.zip!sub/m.log", "logs.zip!z.log", "report.docx"}));
  // Within the archive the notes follow the sorted names, so "bin.dat" comes before "wide.log";
  // the loose file is last, as in the input list.
  EXPECT_EQ(g.notes, (Strings{"not text, skipped: logs.zip!bin.dat",
                              "UTF-16/32 cannot be merged with the others, skipped: logs.zip!wide.log",
                              "not text, skipped: noise.bin"}));
  EXPECT_TRUE(g.refused.empty());

  const MergedPiece& plain = g.pieces[0];
  EXPECT_EQ(plain.Kind, "plain");
  EXPECT_EQ(plain.Path, "a.log");
  EXPECT_FALSE(plain.Entry);
  EXPECT_EQ(plain.CompressedLength, 6);
  // Compares with a present false: the head was read and holds no wide mark. The EXPECT_FALSE
  // checks on this field further down ask for an absent value instead.
  EXPECT_EQ(plain.HeadIsWide, false);
  EXPECT_EQ(plain.Mtime, SidecarSource::FromFile("plain", "a.log").SourceMtime);
  EXPECT_EQ(g.pieces[1].Kind, "gz");
  EXPECT_FALSE(g.pieces[1].HeadIsWide);
  // Index 4 is the third of the four members, after one plain and one gz piece.
  const MergedPiece& member = g.pieces[4];
  EXPECT_EQ(member.Kind, "zipEntry");
  EXPECT_EQ(member.Path, "logs.zip");
  EXPECT_EQ(member.Entry, "sub/m.log");
  // A member carries the time of its archive, not one of its own.
  EXPECT_EQ(member.Mtime, SidecarSource::FromFile("plain", "logs.zip").SourceMtime);
  EXPECT_GT(member.CompressedLength, 0);
  EXPECT_FALSE(member.HeadIsWide);
  EXPECT_EQ(g.pieces[6].Kind, "docx");
  EXPECT_EQ(g.pieces[6].CompressedLength, static_cast<int64_t>(fs::file_size("report.docx")));
}

TEST(MergedPiece, MemberPatternsMatchWholePathsWithoutRegardToCase) {
  InFolder f;
  f.Write("logs.zip", Zip({{"a.log", "a\n"}, {"deep/er/b.LOG", "b\n"}, {"c.txt", "c\n"}, {"dir.log/", ""}}));
  EXPECT_EQ(NamesOf(Gather({"logs.zip!*.LOG"}).pieces), (Strings{"logs.zip!a.log", "logs.zip!deep/er/b.LOG"}));
  // Here "?" takes the "e" of "er" and "*" the rest of the path.
  EXPECT_EQ(NamesOf(Gather({"logs.zip!deep/?r/*"}).pieces), (Strings{"logs.zip!deep/er/b.LOG"}));

  // The Japanese name shows that "?" counts characters and not bytes: two characters, six bytes in
  // UTF-8. "a?b" fails on "ab" because "?" needs exactly one character, whereas "*" also matches
  // an empty name.
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {{"a/b/c.log", "*.log", true},   {"a/b/c.log", "a/*", true},  {"c.log", "?.LOG", true},
               {"東京.log", "??.log", true},     {"c.log", "c.lo", false},    {"c.log", "*.txt", false},
               {"ab", "a?b", false},            {"", "*", true}};
  for (const Case& c : cases) EXPECT_EQ(MergedPiece::Matches(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

// Both files hold NUL bytes; only the byte-order mark makes one of them text.
TEST(MergedPiece, WideAndBinaryHeads) {
  InFolder f;
  f.Write("wide.log", Utf16Le("a\nb\n"));  // NUL bytes, but a byte-order mark
  f.Write("nul.log", std::string("a\0b\n", 4));
  const Gathered g = Gather({"wide.log", "nul.log"});
  ASSERT_EQ(NamesOf(g.pieces), Strings{"wide.log"});
  EXPECT_EQ(g.pieces[0].HeadIsWide, true);
  EXPECT_EQ(g.notes, Strings{"not text, skipped: nul.log"});

  // Wide heads give 0 here, not 2, which only the classifier for ZIP members returns. A NUL after
  // a UTF-8 mark is accepted as well. The split literals keep the "a" from being read as part of
  // the hex escape before it.
  struct Case {
    std::string head;
    int expected;
  } heads[] = {{"", 0},
               {"text\n", 0},
               {std::string("a\0b", 3), 1},
               {std::string("\xFF\xFE" "a\0", 4), 0},
               {std::string("\xEF\xBB\xBF" "a\0", 5), 0},
               {std::string("\0\0\xFE\xFF", 4), 0}};
  // A failure reports the head's size, as the bytes themselves may not be printable.
  for (const Case& c : heads) {
    EXPECT_EQ(MergedPiece::ClassifyHead(std::as_bytes(std::span(c.head))), c.expected) << c.head.size();
  }
}

TEST(MergedPiece, RefusedCompressedInputsAreSetAsideOnlyWhenAsked) {
  InFolder f;
  f.Write("fake.gz", "not gzip at all\n");
  f.Write("a.log", "a\n");
  const Gathered asked = Gather({"fake.gz", "a.log"});
  EXPECT_EQ(NamesOf(asked.pieces), Strings{"a.log"});
  ASSERT_EQ(asked.refused.size(), 1u);
  EXPECT_EQ(asked.refused[0].first, "fake.gz");
  EXPECT_EQ(asked.refused[0].second.Reject, core::CompressedReject::NotGzip);

  // Same inputs with no list to set them aside in: the file is readable text, so it stays in its
  // place as a plain piece.
  const Gathered listed = Gather({"fake.gz", "a.log"}, /*with_refused=*/false);
  EXPECT_EQ(NamesOf(listed.pieces), (Strings{"fake.gz", "a.log"}));
  EXPECT_EQ(listed.pieces[0].Kind, "plain");
}

TEST(MergedPiece, RefusedDocumentsAreSkippedWithTheirReason) {
  InFolder f;
  f.Write("old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  const Gathered g = Gather({"old.doc"});
  EXPECT_TRUE(g.pieces.empty());
  ASSERT_EQ(g.notes.size(), 1u);
  // The note is the document's own English refusal with ", skipped" added.
  EXPECT_EQ(g.notes[0], "old.doc is an old Word file (.doc) and cannot be read (save it as .docx in Word), skipped");
}

// As when each file is opened alone: a PDF of plain streams or a damaged
// Office file holds no NUL byte, yet is a document by its magic or name.
TEST(MergedPiece, DocumentsAreToldByNameAndMagicBeforeTheirBytes) {
  InFolder f;
  const std::string pdf = core::documents::testing::BuildPdf({core::documents::testing::PdfTextLine("sesame")});
  // Guards the point of the test: judged by bytes alone this PDF would pass as text, so only its
  // name or magic can make it a document.
  ASSERT_EQ(pdf.find('\0'), std::string::npos);
  f.Write("paper.pdf", pdf);
  f.Write("export", pdf);  // the magic alone tells
  // Readable text under a document's name: it has to be refused as damaged, not merged as plain.
  f.Write("broken.docx", "<w:document>cut short</w:document>\n");
  // The counterpart: a PDF mark that is not at the start, and below it a ZIP mark with no archive
  // behind it, must leave the files plain.
  f.Write("notes.txt", "a log that quotes %PDF-1.4 near its start\n");
  f.Write("zipped.log", "PK\x03\x04 looks like an archive, is text\n");
  const Gathered g = Gather({"paper.pdf", "export", "broken.docx", "notes.txt", "zipped.log"});
  ASSERT_EQ(NamesOf(g.pieces), (Strings{"paper.pdf", "export", "notes.txt", "zipped.log"}));
  EXPECT_EQ(g.pieces[0].Kind, "pdf");
  EXPECT_EQ(g.pieces[1].Kind, "pdf");
  EXPECT_EQ(g.pieces[2].Kind, "plain");
  EXPECT_EQ(g.pieces[3].Kind, "plain");
  EXPECT_EQ(g.notes,
            Strings{"broken.docx is damaged and cannot be read (it is cut short or not in the Word/Excel form), skipped"});

  // A container that recorded the PDF as plain text is not trusted for it.
  const std::vector<SidecarSource> records{SidecarSource::FromFile("plain", "paper.pdf", "paper.pdf")};
  const KnownSources known = MergedPiece::IndexByName(records);
  // Size and time agree with the record, so only the rule about plain records with a document's
  // name forces the new look.
  const Gathered again = Gather({"paper.pdf"}, true, &known);
  ASSERT_EQ(again.pieces.size(), 1u);
  EXPECT_EQ(again.pieces[0].Kind, "pdf");
}

TEST(MergedPiece, RecordedUnchangedInputsAreReusedWithoutBeingRead) {
  InFolder f;
  // Binary content: read again, it would be skipped as not text.
  f.Write("a.log", std::string("a\0b\n", 4));
  // Not a real workbook, so the "xlsx" piece expected below can only come from the record.
  f.Write("book.xlsx", "stands for a workbook");
  SidecarSource a = SidecarSource::FromFile("plain", "a.log", "a.log");
  SidecarSource book = SidecarSource::FromFile("xlsx", "book.xlsx", "book.xlsx");
  std::vector<SidecarSource> records{a, book};
  const KnownSources known = MergedPiece::IndexByName(records);

  Gathered g = Gather({"a.log", "book.xlsx"}, true, &known);
  ASSERT_EQ(NamesOf(g.pieces), (Strings{"a.log", "book.xlsx"}));
  EXPECT_EQ(g.pieces[0].Kind, "plain");
  EXPECT_EQ(g.pieces[0].Mtime, *a.SourceMtime);
  // An absent value, because the head of a reused input is not read.
  EXPECT_FALSE(g.pieces[0].HeadIsWide);
  EXPECT_EQ(g.pieces[1].Kind, "xlsx");

  // Stored cell values were asked for: the "xlsx" record does not serve.
  g = Gather({"book.xlsx"}, true, &known, /*raw=*/true);
  EXPECT_TRUE(g.pieces.empty() || g.pieces[0].Kind != "xlsx");

  // Another length: looked at again, and now it is not text.
  records[0].CompressedLength = 99;
  // The index points at the records, so the changed length is seen without building it again.
  g = Gather({"a.log"}, true, &known);
  EXPECT_TRUE(g.pieces.empty());
  EXPECT_EQ(g.notes, Strings{"not text, skipped: a.log"});
}

// What the expansion saw of a file stands for a look of the survey's own:
// an input it shows unchanged since its record is settled without asking
// the file system again (here the file is even gone by then); facts that
// differ from the record, or a name that may be an archive member, get the
// full look.
TEST(MergedPiece, TheExpansionsFactsSettleUnchangedInputsWithoutALook) {
  InFolder f;
  f.Write("a.log", "alpha\n");
  f.Write("b.log", "beta\n");
  f.Write("c!d.log", "bang\n");
  std::vector<SidecarSource> records;
  std::vector<std::optional<core::FileFacts>> facts;
  for (const char* name : {"a.log", "b.log", "c!d.log"}) {
    records.push_back(SidecarSource::FromFile("plain", name, name));
    struct stat st;
    ASSERT_EQ(::stat(name, &st), 0);
    facts.push_back(core::FileFacts::Of(st));
  }
  // Built only after the last push_back, since growth could move the records and leave the index
  // pointing at freed memory.
  const KnownSources known = MergedPiece::IndexByName(records);
  // With the files gone, a real look has to fail, so an error in a slot proves that the input was
  // looked at.
  for (const char* name : {"a.log", "b.log", "c!d.log"}) fs::remove(name);
  // The fact now says 6 bytes while the record holds 5.
  facts[1]->Length += 1;  // b.log as if it had grown

  const Strings files{"a.log", "b.log", "c!d.log"};
  std::vector<PieceLook> looks = MergedPiece::Survey(files, &known, false, facts);
  ASSERT_EQ(looks.size(), 3u);
  // Compares addresses: the look must point at the caller's record and not at a copy.
  EXPECT_EQ(looks[0].Known, &records[0]);
  EXPECT_EQ(looks[0].Length, 6);
  EXPECT_EQ(looks[0].Identity, (std::pair{static_cast<dev_t>(facts[0]->Device), static_cast<ino_t>(facts[0]->Inode)}));
  EXPECT_FALSE(looks[0].Error);
  // The first fails on the changed length, the second because the "!" in its name bars the use of
  // facts although they agree.
  for (size_t i : {1, 2}) {
    EXPECT_FALSE(looks[i].Known) << files[i];
    EXPECT_TRUE(looks[i].Error) << files[i];
  }
  // Without facts every input is looked at, and all three are gone.
  looks = MergedPiece::Survey(files, &known, false);
  for (const PieceLook& look : looks) EXPECT_TRUE(look.Error);
}

// All five inputs are surveyed before the walk begins, yet "5.bin" must leave no note, because the
// walk stops at the missing third one.
TEST(MergedPiece, AFailureIsRaisedWhenTheWalkReachesIt) {
  InFolder f;
  f.Write("1.bin", std::string("\0", 1));
  f.Write("2.bin", std::string("\0", 1));
  f.Write("4.log", "x\n");
  f.Write("5.bin", std::string("\0", 1));
  Strings notes;
  EXPECT_THROW(MergedPiece::Expand({"1.bin", "2.bin", "3-missing.log", "4.log", "5.bin"},
                                   [&notes](const std::string& n) { notes.push_back(n); }, nullptr, nullptr, false),
               IoError);
  EXPECT_EQ(notes, (Strings{"not text, skipped: 1.bin", "not text, skipped: 2.bin"}));
}

TEST(MergedPiece, AFileNamedTwiceIsMergedOnce) {
  InFolder f;
  f.Write("a.log", "a\n");
  f.Write("b.log", "b\n");
  fs::create_symlink("a.log", "link.log");
  f.Write("logs.zip", Zip({{"x.log", "x\n"}, {"y.txt", "y\n"}}));
  // "./a.log" and the link share the device and inode of "a.log" and drop out. The pattern takes
  // "x.log", the whole archive then adds just "y.txt", and the last input adds nothing. Each piece
  // keeps the spelling that came first.
  const Gathered g = Gather({"a.log", "b.log", "./a.log", "link.log", "logs.zip!*.log", "logs.zip", "logs.zip!x.log"});
  EXPECT_EQ(NamesOf(g.pieces), (Strings{"a.log", "b.log", "logs.zip!x.log", "logs.zip!y.txt"}));
}

TEST(MergedPiece, AFileWhoseNameHoldsABangIsAFile) {
  InFolder f;
  f.Write("a!b.log", "bang\n");
  // Gives a split at the "!" a real file to open, so the test fails if the full name is not
  // preferred.
  f.Write("a", "a file named like the archive part\n");
  const Gathered g = Gather({"a!b.log"});
  ASSERT_EQ(g.pieces.size(), 1u);
  EXPECT_EQ(g.pieces[0].Kind, "plain");
  EXPECT_EQ(g.pieces[0].Path, "a!b.log");
  EXPECT_FALSE(g.pieces[0].Entry);
}

TEST(MergedPiece, ToSourceAndMatches) {
  // Filled by position, so a change in the order of MergedPiece's fields has to be followed here.
  MergedPiece piece{"gz", "x.gz", "x.gz", std::nullopt, 10, "2024-01-01T00:00:00.0000000Z", std::nullopt};
  SidecarSource s = MergedPiece::ToSource(piece, 100, 20, 3);
  EXPECT_EQ(s.Kind, "gz");
  EXPECT_EQ(s.Name, "x.gz");
  EXPECT_EQ(s.CompressedLength, 10);
  EXPECT_EQ(s.SourceMtime, piece.Mtime);
  // ToSource does not set this field, nor Encoding below, so both stay absent.
  EXPECT_FALSE(s.SourceCreatedTime);
  EXPECT_EQ(s.ExpandedLength, 20);
  EXPECT_EQ(s.LogicalLength, 20);
  EXPECT_EQ(s.LogicalOffset, 100);
  EXPECT_EQ(s.FirstLine, 3);
  EXPECT_FALSE(s.Encoding);
  EXPECT_TRUE(MergedPiece::Matches(piece, s));
  // Each change spoils one of the four compared fields. The "+" turns every lambda into a plain
  // function pointer, giving the braced list a single type.
  for (auto change : {+[](SidecarSource& r) { r.Kind = "plain"; }, +[](SidecarSource& r) { r.Name = "y.gz"; },
                      +[](SidecarSource& r) { r.CompressedLength = 11; },
                      +[](SidecarSource& r) { r.SourceMtime = "2024-01-01T00:00:01.0000000Z"; }}) {
    SidecarSource other = s;
    change(other);
    EXPECT_FALSE(MergedPiece::Matches(piece, other));
  }
  // The absent Entry and HeadIsWide print as nothing, which leaves two spaces before the closing
  // brace.
  EXPECT_EQ(piece.ToString(),
            "MergedPiece { Kind = gz, Name = x.gz, Path = x.gz, Entry = , CompressedLength = 10, "
            "Mtime = 2024-01-01T00:00:00.0000000Z, HeadIsWide =  }");
}

}  // namespace
}  // namespace tarnik::qor
