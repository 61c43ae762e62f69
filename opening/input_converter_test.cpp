/*
 * Opens small documents and text files through `InputOpener::OpenAsync` in a scratch folder and
 * checks whether a container was built or reused, which notes were given and what lies on disk
 * afterwards. Most cases open the same file more than once, so the order of the calls within a
 * test matters: an earlier call leaves the container that a later one finds. The helper `Open`
 * collects the English notes and takes the measured time out of them so that they can be compared
 * word for word.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "container/format/sidecar_metadata.h"
#include "core/text/text_encoding.h"
#include "documents/office/office_rejected_exception.h"
#include "documents/office/test_support.h"
#include "opening/input_opener.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
using core::documents::testing::ExcelPackage;
using core::documents::testing::SheetSpec;
using core::documents::testing::WordPackage;
using core::documents::testing::WriteZip;

struct Opened {
  OpenedInput input;
  std::vector<std::string> progress;
};

Opened Open(const std::string& path, bool raw = false, const std::optional<std::string>& convert_to = std::nullopt) {
  Opened result;
  // Matches the one decimal the notes print: "in 0.3s" becomes "in #s".
  static const std::regex seconds(R"(in \d+\.\ds)");
  OpenRequest request;
  request.Path = path;
  // Writes into `result` by reference, which works because the notes arrive while `OpenAsync`
  // runs, before `result` is returned.
  request.Progress = [&](const MessagePair& note) {
    result.progress.push_back(std::regex_replace(note.en, seconds, "in #s"));
  };
  request.ConvertTo = convert_to;
  request.Raw = raw;
  request.Context = RunContext{true};
  result.input = InputOpener::OpenAsync(request);
  return result;
}

// Gives an empty string when there is no metadata or no primary source, so a missing container
// shows up as a failed comparison and not as a crash.
std::string KindOf(const std::string& container) {
  auto metadata = SidecarMetadata::Read(container);
  return metadata && metadata->PrimarySource() ? metadata->PrimarySource()->Kind : std::string();
}

// Sets access and modification time to the same whole second. A failed assertion leaves only this
// helper; the test that called it goes on.
void Touch(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Converting, ExcelWithAndWithoutRawCellsRebuildsEachTime) {
  ScratchDir dir;
  const std::string book = dir / "book.xlsx";
  WriteZip(book, ExcelPackage({SheetSpec{"Data", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml",
                                         "<row r=\"1\"><c t=\"s\"><v>0</v></c><c><v>0.5</v></c></row>"}},
                              {"<t>price</t>"}));
  // Each step asks for another kind than the one before it left behind. The third shows that the
  // first container was replaced, not kept for later.
  struct Step {
    bool raw;
    std::string kind;
  } steps[] = {{false, "xlsx"}, {true, "xlsxRaw"}, {false, "xlsx"}};
  for (const Step& step : steps) {
    Opened opened = Open(book, step.raw);
    EXPECT_TRUE(opened.input.Created);
    EXPECT_EQ(KindOf(book + ".tnkz"), step.kind);
    EXPECT_EQ(opened.progress,
              (std::vector<std::string>{"creating book.xlsx.tnkz from book.xlsx (Excel → text)…",
                                        "created book.xlsx.tnkz in #s"}));
  }
  // Same setting as the last step, so its container is current: nothing is built and no note is
  // given.
  Opened again = Open(book, false);
  EXPECT_FALSE(again.input.Created);
  EXPECT_TRUE(again.progress.empty());
}

TEST(Converting, AWordDocumentIsReusedUntilItIsTouched) {
  ScratchDir dir;
  const std::string doc = dir / "r.docx";
  WriteZip(doc, WordPackage("<w:p><w:r><w:t>hello</w:t></w:r></w:p>"));
  // A fixed time to start from. The later touch moves it by 100 seconds and leaves the content
  // alone, so the time alone makes the container stale.
  Touch(doc, 1'700'000'000);
  EXPECT_TRUE(Open(doc).input.Created);
  Opened reused = Open(doc);
  EXPECT_FALSE(reused.input.Created);
  EXPECT_TRUE(reused.progress.empty());
  EXPECT_EQ(reused.input.Session->Document().TotalLines(), 1);
  Touch(doc, 1'700'000'100);
  EXPECT_TRUE(Open(doc).input.Created);
}

TEST(Converting, ARefusedDocumentIsRefusedBeforeAnyContainerIsLookedAt) {
  ScratchDir dir;
  const std::string legacy = dir.Write("old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  // Not a readable container. `OfficeText::Check` throws before the lookup and the sweep, so these
  // bytes must still be there unchanged at the end.
  dir.Write("old.doc.tnkz", "whatever lies here");
  try {
    Open(legacy);
    ADD_FAILURE() << "a legacy Word file was opened";
  } catch (const core::documents::OfficeRejectedException& e) {
    EXPECT_EQ(e.English(), "old.doc is an old Word file (.doc) and cannot be read (save it as .docx in Word)");
  }
  EXPECT_EQ(ScratchDir::Read(dir / "old.doc.tnkz"), "whatever lies here");
}

TEST(Converting, AUtf16FileConvertedElsewhereWritesOnlyTheRequestedContainer) {
  ScratchDir dir;
  // The byte order mark is put in front by hand, ahead of the encoded text.
  const std::string wide = dir.Write(
      "w.log", "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode("一行目\r\n二行目\r\n"));
  const std::string target = dir / "elsewhere.tnkz";
  Opened opened = Open(wide, false, target);
  EXPECT_TRUE(opened.input.Created);
  // The request carries no search, so no hits can have been collected during the build.
  EXPECT_FALSE(opened.input.Prescan.has_value());
  EXPECT_EQ(opened.input.TnkzPath, target);
  EXPECT_EQ(opened.progress, (std::vector<std::string>{"creating elsewhere.tnkz (UTF-8) …", "created elsewhere.tnkz in #s"}));
  EXPECT_EQ(opened.input.Session->Document().TotalLines(), 2);
  // Lists the whole folder, so that a container beside the input or a leftover of the build would
  // be noticed too.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"w.log", "elsewhere.tnkz"}));
}

TEST(Converting, APlainFileWhoseContainerIsCurrentIsNotConvertedAgain) {
  ScratchDir dir;
  const std::string path = dir.Write("a.log", "one\ntwo\n");
  // Leaves `a.log.tnkz` beside the file. The second opening finds it current and returns it,
  // without building at the path it was given.
  Open(path);
  Opened converted = Open(path, false, dir / "copy.tnkz");
  // The driver copies the container beside the file to the convert path.
  EXPECT_FALSE(converted.input.Created);
  EXPECT_EQ(converted.input.TnkzPath, path + ".tnkz");
  EXPECT_FALSE(fs::exists(dir / "copy.tnkz"));
}

}  // namespace
}  // namespace tarnik::qor
