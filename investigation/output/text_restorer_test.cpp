/*
 * Checks restoring at three levels: single converted chunks, whole runs over sources in memory,
 * and scratch files packed into a container and brought back. The expected bytes come from a
 * second path, a plain loop that unfolds line ends followed by one encoding call, so chunk cuts
 * cannot influence them. PieceDecoder and CatAsync are tested in the other direction, from source
 * encodings to UTF-8, again with characters split between pieces.
 */
#include <gtest/gtest.h>

#include <random>

#include "container/text/utf8_transcoder.h"
#include "investigation/output/text_restorer.h"
#include "investigation/piece_decoder.h"
#include "investigation/output/restore_test_support.h"

namespace tarnik::qor::investigation {
namespace {

using core::TextEncoding;
using merged_testing::InFolder;

// Mixes ASCII, kana and kanji with ① and 髙, which lie outside JIS X 0208. The empty line gives two
// line ends in a row, and the last line has none.
const std::string kJapanese = "2024-05-01 接続エラー id=42 サーバー ①髙 ok\nタイムアウト\n\nlast 終わり";

// Runs a whole restore into memory and checks on the way that the returned count equals the bytes
// that reached the stream, so a byte-order mark has to be counted too.
std::string Restore(core::IByteSource& reader, int64_t start, int64_t length,
                    const std::optional<SourceEncoding>& encoding) {
  core::StringOutputStream out;
  const int64_t written = TextRestorer::RestoreAsync(reader, start, length, encoding, out, {});
  EXPECT_EQ(written, static_cast<int64_t>(out.Contents().size()));
  return out.Contents();
}

// Works byte by byte, which is sound for UTF-8 because no byte of a multi-byte character equals
// '\n'. With CrLf, "a\n\n" becomes "a\r\n\r\n"; with None the text comes back unchanged.
std::string Unfolded(const std::string& text, NewlineFold fold) {
  std::string out;
  for (char c : text) {
    if (c == '\n' && fold == NewlineFold::CrLf) out += "\r\n";
    else if (c == '\n' && fold == NewlineFold::Cr) out += '\r';
    else out += c;
  }
  return out;
}

TEST(Restore, ChunksCutAnywhereGiveTheWholeTextOnce) {
  // Two cuts at every pair of positions, also inside characters: the chunks
  // written one after another equal the whole text converted at once.
  struct Target {
    const char* name;
    NewlineFold fold;
  };
  const Target targets[] = {{"shift_jis", NewlineFold::CrLf}, {"euc-jp", NewlineFold::None},
                            {"utf-16le", NewlineFold::CrLf}, {"utf-16be", NewlineFold::Cr},
                            {"utf-8", NewlineFold::Cr},      {"utf-8", NewlineFold::None}};
  core::MemoryByteSource reader(kJapanese);
  const int64_t end = static_cast<int64_t>(kJapanese.size());
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const TextEncoding* encoding = Utf8Transcoder::EncodingOf(t.name);
    const bool utf8 = std::string(t.name) == "utf-8";
    // Line ends are unfolded before encoding, so in UTF-16 an added '\r' also takes two bytes.
    const std::string expected = encoding->Encode(Unfolded(kJapanese, t.fold));
    // The first cut visits every byte position; the second starts on the first, which leaves the
    // middle chunk empty, and then moves on three bytes at a time.
    for (int64_t a = 0; a <= end; ++a) {
      for (int64_t b = a; b <= end; b += 3) {
        std::string got;
        // Each chunk gets the bounds of the whole stretch as well as its own. A character cut by
        // an edge must come out of exactly one chunk, or the joined text would lose or repeat it.
        for (auto [from, to] : {std::pair{int64_t{0}, a}, std::pair{a, b}, std::pair{b, end}}) {
          if (from == to) continue;
          TextRestorer::RestoredChunk chunk =
              TextRestorer::RestoreChunk(reader, from, to, 0, end, encoding, t.fold, utf8);
          got.append(reinterpret_cast<const char*>(chunk.Bytes().data()), chunk.Length);
        }
        ASSERT_EQ(got, expected) << "cuts at " << a << " and " << b;
      }
    }
  }
}

TEST(Restore, ACharacterAcrossTheChunkBoundaryIsWrittenOnceAndWhole) {
  // 8,388,607 letters leave one byte of the first chunk free. 髙 takes three bytes in UTF-8, so one
  // falls into the first chunk and two into the second.
  std::string text(static_cast<size_t>(TextRestorer::kRestoreChunk) - 1, 'a');
  text += "髙橋\nend\n";  // the first character starts one byte before the boundary
  core::MemoryByteSource reader(text);
  SourceEncoding encoding{"utf-16le", 0, 0, std::string("crlf")};
  const std::string got = Restore(reader, 0, static_cast<int64_t>(text.size()), encoding);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of many megabytes.
  EXPECT_TRUE(got == TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(Unfolded(text, NewlineFold::CrLf)));
}

// A UTF-8 text of several chunks is copied on fewer threads than chunks in
// flight: numbered lines, cut anywhere by the chunks, come back in order and
// once, with the source's line ends and byte-order mark.
TEST(Restore, ManyCopiedChunksComeBackInOrder) {
  std::string text;
  // The limit is 16,777,216 + 5,000 bytes, so the text needs at least three chunks. The growing
  // line number makes a swapped, lost or repeated chunk show up as a difference.
  for (int i = 0; text.size() < 2 * static_cast<size_t>(TextRestorer::kRestoreChunk) + 5'000; ++i) {
    text += "line " + std::to_string(i) + " 接続\n";
  }
  text += "no line end";
  core::MemoryByteSource reader(text);
  const int64_t length = static_cast<int64_t>(text.size());
  struct Case {
    std::optional<SourceEncoding> encoding;
    std::string expected;
  };
  // The first two cases expect the input itself; the other two change the length, since "crlf"
  // adds a byte per line and the last one puts a three-byte mark in front.
  const Case cases[] = {
      {std::nullopt, text},
      {SourceEncoding{"utf-8", 0, 0, {}}, text},
      {SourceEncoding{"utf-8", 0, 0, std::string("crlf")}, Unfolded(text, NewlineFold::CrLf)},
      {SourceEncoding{"utf-8", 3, 0, std::string("cr")}, "\xEF\xBB\xBF" + Unfolded(text, NewlineFold::Cr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.size());
    EXPECT_TRUE(Restore(reader, 0, length, c.encoding) == c.expected);
  }
  // A stretch that starts and ends inside chunks.
  EXPECT_TRUE(Restore(reader, 7, length - 20, std::nullopt) == text.substr(7, text.size() - 20));
}

TEST(Restore, WritesTheByteOrderMarkOfTheSource) {
  core::MemoryByteSource reader("ab\n");
  // The explicit length 8 is needed because the text holds zero bytes, at which a plain literal
  // would end. The literal is split after \xFE since a hex escape would otherwise take the
  // following 'a' as another digit.
  EXPECT_EQ(Restore(reader, 0, 3, SourceEncoding{"utf-16le", 2, 0, {}}), std::string("\xFF\xFE" "a\0b\0\n\0", 8));
  EXPECT_EQ(Restore(reader, 0, 3, SourceEncoding{"utf-16be", 2, 0, {}}), std::string("\xFE\xFF\0a\0b\0\n", 8));
  EXPECT_EQ(Restore(reader, 0, 3, SourceEncoding{"utf-8", 3, 0, std::string("cr")}), "\xEF\xBB\xBF" "ab\r");
  // With 0 as the second field no mark is expected: three characters give six bytes.
  EXPECT_EQ(Restore(reader, 0, 3, SourceEncoding{"utf-16le", 0, 0, {}}), std::string("a\0b\0\n\0", 6));
  // Nothing recorded, or a name no codec answers to: the text as it is.
  EXPECT_EQ(Restore(reader, 0, 3, std::nullopt), "ab\n");
  // Here "crlf" still takes effect although the name has no codec, while the recorded 2 produces
  // no mark: the two bytes "b\n" become "b\r\n".
  EXPECT_EQ(Restore(reader, 1, 2, SourceEncoding{"latin-9", 2, 0, std::string("crlf")}), "b\r\n");
}

// The stretch runs from 4 to 4 + 20 = 24 but the source stops at 10, hence "10/24": both numbers
// are positions in the source, not counts from the start of the stretch.
TEST(Restore, AContainerShorterThanItsRecordsFailsWithThePosition) {
  core::MemoryByteSource reader("0123456789");
  core::StringOutputStream out;
  try {
    TextRestorer::RestoreAsync(reader, 4, 20, std::nullopt, out, {});
    FAIL() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz ended early at 10/24");
  }
  // The converting path has to report the short source with the same error type as the copying
  // path.
  EXPECT_THROW(TextRestorer::RestoreAsync(reader, 4, 20, SourceEncoding{"shift_jis", 0, 0, {}}, out, {}),
               InvalidDataError);
}

TEST(Restore, ACancelledRestoreStops) {
  core::MemoryByteSource reader("text\n");
  CancellationSource cancel;
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel.Cancel();
  core::StringOutputStream out;
  EXPECT_THROW(TextRestorer::RestoreAsync(reader, 0, 5, std::nullopt, out, cancel.Token()), CancelledError);
}

TEST(Restore, SingleFilesComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const TextEncoding& sjis = TextEncoding::ForCodePage(core::CodePage::ShiftJis);
  const std::string crlf = Unfolded(kJapanese, NewlineFold::CrLf);
  const std::vector<Case> cases = {
      {"utf8-lf.log", kJapanese + "\n"},
      {"utf8-crlf.log", crlf},
      {"utf8-cr.log", Unfolded(kJapanese, NewlineFold::Cr)},
      {"utf8-bom.log", "\xEF\xBB\xBF" + kJapanese},
      {"sjis-crlf.log", sjis.Encode(crlf)},
      {"eucjp.log", TextEncoding::ForCodePage(core::CodePage::EucJp).Encode(kJapanese + "\n")},
      {"utf16le-bom.log", "\xFF\xFE" + TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(crlf)},
      {"utf16be-bom.log", "\xFE\xFF" + TextEncoding::ForCodePage(core::CodePage::Utf16Be).Encode(kJapanese)},
      {"empty.log", ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoding and line ends are not handed over by the test: they must survive in the
    // container's metadata, from which the restore below takes them.
    const std::string container = testing::BuildSingle(dir.Write(c.name, c.bytes));
    auto reader = CompressedByteSource::TryOpen(container);
    ASSERT_TRUE(reader);
    const std::optional<SidecarSource> primary = SidecarMetadata::Read(container)->PrimarySource();
    EXPECT_TRUE(Restore(*reader, 0, reader->Length(), primary->Encoding) == c.bytes);
    reader->Dispose();
  }
}

// Three pushes go through one decoder, which must carry an unfinished character from one to the
// next; a fresh one is made for each pair of cuts so nothing carries over.
TEST(PieceDecoder, PiecesCutAnywhereDecodeLikeTheWhole) {
  for (core::CodePage code_page : {core::CodePage::ShiftJis, core::CodePage::EucJp, core::CodePage::Utf16Le,
                                   core::CodePage::Utf16Be, core::CodePage::Utf8}) {
    SCOPED_TRACE(static_cast<int>(code_page));
    const TextEncoding& encoding = TextEncoding::ForCodePage(code_page);
    const std::string bytes = encoding.Encode(kJapanese + "😀");
    // The reference is decoded from the encoded bytes rather than taken from the original text,
    // because 😀 has no Shift_JIS form. In UTF-16 it is a surrogate pair, so cuts also fall between
    // its halves.
    const std::string whole = encoding.Decode(bytes);
    for (size_t a = 0; a <= bytes.size(); ++a) {
      for (size_t b = a; b <= bytes.size(); b += 5) {
        PieceDecoder decoder(encoding);
        const auto all = std::as_bytes(std::span(bytes.data(), bytes.size()));
        std::string got(decoder.Push(all.first(a), false));
        got += decoder.Push(all.subspan(a, b - a), false);
        // Only this push is marked as the last, and it is made even when no bytes remain.
        got += decoder.Push(all.subspan(b), true);
        ASSERT_EQ(got, whole) << a << " " << b;
      }
    }
  }
}

TEST(Cat, WritesTheTextAsUtf8WithoutByteOrderMark) {
  const std::string crlf = Unfolded(kJapanese, NewlineFold::CrLf);
  // The three inputs differ in encoding and mark but hold the same text, so one expected string
  // serves them all, with its CRLF line ends kept.
  const std::vector<std::string> inputs = {
      "\xFF\xFE" + TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(crlf),
      "\xEF\xBB\xBF" + crlf,
      crlf,
  };
  for (const std::string& input : inputs) {
    auto session = core::DocumentSession::CreateAsync("in", std::make_unique<core::MemoryByteSource>(input), {});
    core::StringOutputStream out;
    TextRestorer::CatAsync(*session, out, {});
    EXPECT_EQ(out.Contents(), crlf);
  }
  // Shift_JIS read in 1 MiB pieces: characters cut by a piece end come out whole.
  std::string big;
  while (big.size() < 2'500'000) big += "ｶﾅ 漢字のテキスト line\r\n";
  // A line takes 24 bytes in Shift_JIS, so the 71,429 lines make about 1.7 MB and cross the 1 MiB
  // mark. 1,048,576 leaves 16 when divided by 24, which cuts between the two bytes of ト.
  auto session = core::DocumentSession::CreateAsync(
      "sjis", std::make_unique<core::MemoryByteSource>(TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(big)),
      {});
  // Had the session settled on another encoding, the comparison below would not test split
  // Shift_JIS characters.
  ASSERT_EQ(session->Document().Encoding().CodePage(), core::CodePage::ShiftJis);
  core::StringOutputStream out;
  TextRestorer::CatAsync(*session, out, {});
  EXPECT_TRUE(out.Contents() == big);
}

}  // namespace
}  // namespace tarnik::qor::investigation
