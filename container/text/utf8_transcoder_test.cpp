/*
 * Feeds encoded text to the transcoder in chosen piece sizes and compares the UTF-8 it delivers
 * with text built separately. The round-trip test goes through a helper that pushes, finishes and
 * records; tests that care about what comes out between two pushes call Push themselves with their
 * own callback. A transcoder is good for one input, so each run builds a fresh one, pushes all of
 * the raw bytes and calls Finish once. The long-line test handles inputs of 64 MiB and more, so it
 * needs far more memory and time than the others.
 */
#include "container/text/utf8_transcoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/text/encoding_detector.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::AsBytes;
using core::TextEncoding;

// The same bytes are kept twice: joined in `output` for comparing content, and one string per
// callback in `deliveries` for checking where the transcoder cut.
struct Outcome {
  std::string output;
  std::vector<std::string> deliveries;
  int64_t input_bytes = 0;
};

// Pushes `raw` in pieces of the given sizes (cycled), then finishes.
Outcome Transcode(Utf8Transcoder& t, const std::string& raw, const std::vector<size_t>& pieces) {
  Outcome run;
  auto deliver = [&](std::span<const std::byte> bytes) {
    std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    run.output += s;
    run.deliveries.push_back(std::move(s));
  };
  size_t at = 0;
  // `k` cycles through the sizes and the last piece is clamped: 10 bytes with pieces {3} go in as
  // 3, 3, 3 and 1. A list holding nothing but zeros would loop forever, and an empty list would
  // divide by zero.
  for (size_t k = 0; at < raw.size(); ++k) {
    size_t n = std::min(pieces[k % pieces.size()], raw.size() - at);
    t.Push(AsBytes(std::string_view(raw).substr(at, n)), deliver);
    at += n;
  }
  t.Finish(deliver);
  // Read after Finish, so the count covers the whole input.
  run.input_bytes = t.InputBytes();
  return run;
}

// Shift_JIS and both EUC-JP pages fall to the default and get an empty string, which the cases
// with `bom` set must therefore avoid.
std::string Bom(core::CodePage code_page) {
  switch (code_page) {
    case core::CodePage::Utf16Le:
      return "\xFF\xFE";
    case core::CodePage::Utf16Be:
      return "\xFE\xFF";
    case core::CodePage::Utf8:
      return "\xEF\xBB\xBF";
    default:
      return "";
  }
}

// The empty third entry puts two separators side by side, so a fold that swallowed or doubled a
// line end would show. The Japanese text mixes full-width and half-width forms, so characters of
// different byte lengths meet the cuts.
const std::vector<std::string> kLines = {"ログ 1 行目 ERROR", "二行目 ｶﾀｶﾅ Ａ～", "", "last line 終わり"};

// Four lines give three separators, or four when `final_separator` is set; without it the input
// ends in an unfinished line that only Finish can release.
std::string Join(const std::string& separator, bool final_separator) {
  std::string s;
  for (size_t i = 0; i < kLines.size(); ++i) {
    s += kLines[i];
    if (i + 1 < kLines.size() || final_separator) s += separator;
  }
  return s;
}

TEST(Utf8Transcoder, ConvertsEveryEncodingWithItsLineEndsWhateverThePieces) {
  // `decided` and `fold` differ in one row: for marked UTF-8 with CR LF the head decides CrLf, yet
  // the transcoder reports None and leaves the pairs as they are.
  struct Case {
    core::CodePage code_page;
    bool bom;
    std::string line_end;
    NewlineFold decided;  // by the head
    NewlineFold fold;     // applied by the transcoder
    std::string name;
    std::string expected_line_end;
  } cases[] = {
      {core::CodePage::ShiftJis, false, "\r\n", NewlineFold::CrLf, NewlineFold::CrLf, "shift_jis", "\n"},
      {core::CodePage::ShiftJis, false, "\r", NewlineFold::Cr, NewlineFold::Cr, "shift_jis", "\n"},
      {core::CodePage::ShiftJis, false, "\n", NewlineFold::None, NewlineFold::None, "shift_jis", "\n"},
      {core::CodePage::EucJp, false, "\r\n", NewlineFold::CrLf, NewlineFold::CrLf, "euc-jp", "\n"},
      {core::CodePage::EucJpJis, false, "\n", NewlineFold::None, NewlineFold::None, "euc-jp", "\n"},
      {core::CodePage::Utf16Le, false, "\r\n", NewlineFold::CrLf, NewlineFold::CrLf, "utf-16le", "\n"},
      {core::CodePage::Utf16Le, true, "\r", NewlineFold::Cr, NewlineFold::Cr, "utf-16le", "\n"},
      {core::CodePage::Utf16Be, true, "\r\n", NewlineFold::CrLf, NewlineFold::CrLf, "utf-16be", "\n"},
      {core::CodePage::Utf16Be, false, "\n", NewlineFold::None, NewlineFold::None, "utf-16be", "\n"},
      // UTF-8 is only copied: a mark is dropped but CR LF stays.
      {core::CodePage::Utf8, true, "\r\n", NewlineFold::CrLf, NewlineFold::None, "utf-8", "\r\n"},
      {core::CodePage::Utf8, false, "\r", NewlineFold::Cr, NewlineFold::Cr, "utf-8", "\n"},
      {core::CodePage::Utf8, true, "\r", NewlineFold::Cr, NewlineFold::Cr, "utf-8", "\n"},
  };
  // The seed is fixed, so a failing piece sequence comes back on the next run.
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    const auto& encoding = TextEncoding::ForCodePage(c.code_page);
    for (bool final_separator : {false, true}) {
      // The mark is kept out of `body` because the fold is decided on text without it; `raw` puts
      // it back in front for the transcoder to drop.
      const std::string body = encoding.Encode(Join(c.line_end, final_separator));
      const std::string raw = (c.bom ? Bom(c.code_page) : "") + body;
      const int32_t bom_length = c.bom ? static_cast<int32_t>(Bom(c.code_page).size()) : 0;
      const NewlineFold fold = NewlineFolding::Decide(encoding, AsBytes(body));
      ASSERT_EQ(fold, c.decided) << c.name << " " << static_cast<int>(c.code_page);
      ASSERT_TRUE(Utf8Transcoder::Applies(encoding, fold, bom_length));
      const std::string expected = Join(c.expected_line_end, final_separator);
      std::vector<size_t> random_pieces;
      // Sizes run from 1 to 9, so no push is empty.
      for (int i = 0; i < 16; ++i) random_pieces.push_back(1 + rng() % 9);
      // The first list pushes everything at once. Size 1 parts every multi-byte character and
      // every CR from its LF, and size 3 drifts against two-byte units, cutting UTF-16 at changing
      // offsets.
      for (const auto& pieces : std::vector<std::vector<size_t>>{{1 << 20}, {1}, {2}, {3}, random_pieces}) {
        Utf8Transcoder t(encoding, bom_length, fold == NewlineFold::Cr, fold);
        Outcome run = Transcode(t, raw, pieces);
        SCOPED_TRACE(c.name + " cp " + std::to_string(static_cast<int>(c.code_page)) + " piece " +
                     std::to_string(pieces[0]));
        EXPECT_EQ(run.output, expected);
        // The count includes the mark even though the output does not: it is measured against
        // `raw`, not `body`.
        EXPECT_EQ(run.input_bytes, static_cast<int64_t>(raw.size()));
        EXPECT_EQ(t.Name(), c.name);
        EXPECT_EQ(t.BomLength(), bom_length);
        EXPECT_EQ(t.Fold(), c.fold);
        // Every piece but the one Finish hands over ends a line.
        for (size_t i = 0; i + 1 < run.deliveries.size(); ++i)
          EXPECT_EQ(run.deliveries[i].back(), '\n') << "delivery " << i;
      }
    }
  }
}

// With a CR LF fold, a CR at the end of a push is ambiguous until the next byte arrives.
// Converting it early would part the pair, so even the complete-looking "a" stays behind with it.
TEST(Utf8Transcoder, KeepsACrLfPairTogetherAcrossPushes) {
  const auto& sjis = TextEncoding::ForCodePage(core::CodePage::ShiftJis);
  Utf8Transcoder t(sjis, 0, false, NewlineFold::CrLf);
  std::vector<std::string> deliveries;
  auto deliver = [&](std::span<const std::byte> b) { deliveries.emplace_back(reinterpret_cast<const char*>(b.data()), b.size()); };
  t.Push(AsBytes("a\r"), deliver);
  EXPECT_TRUE(deliveries.empty());  // the CR waits for what follows it
  // This push completes the first pair and brings a second one. The six raw bytes of both pushes
  // become four, each CR LF leaving as a single LF. The deliveries are joined first because their
  // number does not matter here.
  t.Push(AsBytes("\nb\r\n"), deliver);
  t.Finish(deliver);
  std::string all;
  for (auto& d : deliveries) all += d;
  EXPECT_EQ(all, "a\nb\n");
}

TEST(Utf8Transcoder, FoldsStrayPairsAndKeepsLineEndsAfterBadLeadBytes) {
  const auto& sjis = TextEncoding::ForCodePage(core::CodePage::ShiftJis);
  // Mostly LF with one pair: no fold is decided, yet the pair still becomes LF.
  const std::string mixed = "a\nb\nc\nd\r\ne\n";
  // Four lone LFs against one pair decide None, which the next check needs as its starting point.
  ASSERT_EQ(NewlineFolding::Decide(sjis, AsBytes(mixed)), NewlineFold::None);
  Utf8Transcoder t1(sjis, 0, false, NewlineFold::None);
  // Pieces of 4 split the input as "a\nb\n", "c\nd\r" and "\ne\n", so the stray pair is also cut
  // between its CR and LF.
  EXPECT_EQ(Transcode(t1, mixed, {4}).output, "a\nb\nc\nd\ne\n");
  // A lead byte directly before LF becomes a replacement; the line end stays.
  Utf8Transcoder t2(sjis, 0, false, NewlineFold::None);
  // 0x82 opens a two-byte Shift_JIS character, but LF cannot be its second byte. If the decoder
  // consumed the LF along with the bad lead byte, two lines would merge.
  EXPECT_EQ(Transcode(t2, std::string("x\x82\ny\n", 5), {1 << 20}).output, "x\uFFFD\ny\n");
  // A truncated final character decodes to a replacement at Finish.
  Utf8Transcoder t3(sjis, 0, false, NewlineFold::None);
  // The lone lead byte after the last line end could still be completed by another push, so only
  // Finish can settle that it is broken.
  EXPECT_EQ(Transcode(t3, "ok\n\x82", {1 << 20}).output, "ok\n\uFFFD");
}

// A run without line ends is held up to 64 MiB and then converted at a
// character boundary, never inside a character and never between a CR and
// the LF that may follow it.
TEST(Utf8Transcoder, CutsVeryLongLinesAtCharacterBoundaries) {
  const auto& sjis = TextEncoding::ForCodePage(core::CodePage::ShiftJis);
  {
    const std::string a = sjis.Encode("あ");  // two bytes
    // 70 MiB is more than kMaxPending, so the run must be cut once before Finish.
    const size_t chars = 35 * 1024 * 1024;   // 70 MiB of input
    std::string raw(chars * 2, '\0');
    for (size_t i = 0; i < raw.size(); i += 2) std::memcpy(raw.data() + i, a.data(), 2);
    Utf8Transcoder t(sjis, 0, false, NewlineFold::None);
    size_t first_delivery_at = 0;
    size_t pushed = 0;
    size_t out_bytes = 0;
    const std::string expected_piece = [] {
      std::string s;
      for (int i = 0; i < 4096; ++i) s += "あ";
      return s;
    }();
    // One flag gathers all the comparisons, so a mismatch gives a single failure instead of
    // thousands.
    bool only_a = true;
    auto deliver = [&](std::span<const std::byte> b) {
      // `pushed` already includes the piece being processed, so this records how much input had
      // arrived when the first output came.
      if (first_delivery_at == 0) first_delivery_at = pushed;
      out_bytes += b.size();
      // The character takes three bytes in UTF-8, so a remainder would mean a delivery that holds
      // part of one.
      EXPECT_EQ(b.size() % 3, 0u);
      // Compares in blocks of 4096 characters, 12,288 bytes. Each block starts on a character
      // because every delivery is expected to start on one.
      for (size_t i = 0; i < b.size(); i += expected_piece.size()) {
        size_t n = std::min(expected_piece.size(), b.size() - i);
        only_a = only_a && std::memcmp(b.data() + i, expected_piece.data(), n) == 0;
      }
    };
    // The piece size is odd, so every other push ends between the two bytes of a character and the
    // cut cannot simply be made at the end of the held bytes.
    for (size_t at = 0; at < raw.size(); at += 1'000'001) {
      size_t n = std::min<size_t>(1'000'001, raw.size() - at);
      pushed += n;
      t.Push(AsBytes(std::string_view(raw).substr(at, n)), deliver);
    }
    t.Finish(deliver);
    // 67 pushes bring 67,000,067 bytes, still under the limit of 67,108,864; the 68th brings
    // 68,000,068. That is the only push total between the two bounds, so output must start there
    // and not wait for Finish.
    EXPECT_GE(first_delivery_at, static_cast<size_t>(Utf8Transcoder::kMaxPending));
    EXPECT_LT(first_delivery_at, static_cast<size_t>(Utf8Transcoder::kMaxPending) + 1'000'001);
    EXPECT_EQ(out_bytes, chars * 3);
    EXPECT_TRUE(only_a);
  }
  // A CR that ends the held run waits for its LF, in UTF-8 as in Shift_JIS.
  for (core::CodePage cp : {core::CodePage::Utf8, core::CodePage::ShiftJis}) {
    const auto& encoding = TextEncoding::ForCodePage(cp);
    // With the CR added the input is exactly kMaxPending bytes, so the limit is reached with the
    // CR as the last byte held.
    std::string raw(Utf8Transcoder::kMaxPending - 1, 'a');
    raw += '\r';
    Utf8Transcoder t(encoding, 0, true, NewlineFold::Cr);
    std::string out;
    auto deliver = [&](std::span<const std::byte> b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); };
    t.Push(AsBytes(raw), deliver);
    EXPECT_EQ(out.size(), raw.size() - 1) << static_cast<int>(cp);  // converted, but without the CR
    t.Push(AsBytes("\nb"), deliver);
    t.Finish(deliver);
    // Two more raw bytes arrived but the pair folds to one LF, giving the letters plus "\nb". Had
    // the CR been converted on its own, a second LF would follow it.
    EXPECT_EQ(out.size(), raw.size() + 1) << static_cast<int>(cp);
    EXPECT_EQ(out.substr(out.size() - 3), "a\nb") << static_cast<int>(cp);
  }
}

TEST(Utf8Transcoder, NamesEncodingsAndMarks) {
  EXPECT_TRUE(Utf8Transcoder::Applies(TextEncoding::ForCodePage(core::CodePage::ShiftJis)));
  EXPECT_TRUE(Utf8Transcoder::Applies(TextEncoding::ForCodePage(core::CodePage::EucJpJis)));
  EXPECT_FALSE(Utf8Transcoder::Applies(TextEncoding::Utf8()));
  // UTF-8 with CR LF and no mark can be stored as it is; only a lone-CR fold or a mark makes UTF-8
  // need the transcoder.
  EXPECT_FALSE(Utf8Transcoder::Applies(TextEncoding::Utf8(), NewlineFold::CrLf, 0));
  EXPECT_TRUE(Utf8Transcoder::Applies(TextEncoding::Utf8(), NewlineFold::Cr, 0));
  EXPECT_TRUE(Utf8Transcoder::Applies(TextEncoding::Utf8(), NewlineFold::None, 3));
  // A mark alone is not enough: the encoding must be one the transcoder handles.
  EXPECT_FALSE(Utf8Transcoder::Applies(TextEncoding::ForCodePage(core::CodePage::Utf32Le), NewlineFold::None, 4));

  EXPECT_EQ(Utf8Transcoder::EncodingOf("shift_jis")->CodePage(), core::CodePage::ShiftJis);
  // Both EUC-JP tables are recorded as "euc-jp", so going from encoding to name and back turns
  // EucJpJis into EucJp.
  EXPECT_EQ(Utf8Transcoder::EncodingOf("euc-jp")->CodePage(), core::CodePage::EucJp);
  EXPECT_EQ(Utf8Transcoder::EncodingOf("utf-16le")->CodePage(), core::CodePage::Utf16Le);
  EXPECT_EQ(Utf8Transcoder::EncodingOf("utf-16be")->CodePage(), core::CodePage::Utf16Be);
  EXPECT_EQ(Utf8Transcoder::EncodingOf("utf-8")->CodePage(), core::CodePage::Utf8);
  EXPECT_EQ(Utf8Transcoder::EncodingOf("Shift_JIS"), nullptr);
  EXPECT_EQ(Utf8Transcoder::EncodingOf("utf-32le"), nullptr);
  // What a restore writes back starts with no mark of its own.
  EXPECT_EQ(Utf8Transcoder::EncodingOf("utf-16le")->Encode("a"), std::string("a\0", 2));

  EXPECT_EQ(Utf8Transcoder::BomOf("utf-16le", 2), "\xFF\xFE");
  EXPECT_EQ(Utf8Transcoder::BomOf("utf-16be", 2), "\xFE\xFF");
  EXPECT_EQ(Utf8Transcoder::BomOf("utf-8", 3), "\xEF\xBB\xBF");
  // The length must fit the name: zero gives no mark, and so does 2 for "utf-8", whose mark has 3
  // bytes.
  EXPECT_EQ(Utf8Transcoder::BomOf("utf-16le", 0), "");
  EXPECT_EQ(Utf8Transcoder::BomOf("utf-8", 2), "");
  EXPECT_EQ(Utf8Transcoder::BomOf("shift_jis", 2), "");

  EXPECT_EQ(Utf8Transcoder::NameOf(TextEncoding::ForCodePage(core::CodePage::EucJpJis)), "euc-jp");
  EXPECT_THROW(Utf8Transcoder::NameOf(TextEncoding::ForCodePage(core::CodePage::Utf32Le)), UnsupportedError);
}

}  // namespace
}  // namespace tarnik::qor
