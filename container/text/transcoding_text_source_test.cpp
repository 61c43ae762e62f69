/*
 * Exercises the wrapper on files in scratch directories: generated log text is encoded, written,
 * wrapped, drained with ReadAll and compared with what Folded says the line ends should become.
 * Checks of the recorded encoding come after the drain, because the wrapper reports it only once
 * the text has ended. Input that needs no conversion, the UTF-32 refusal, gzip trailers and the
 * inner source's progress figures have tests of their own. An in-memory source that throws on a
 * chosen read covers errors and disposal.
 */
#include "container/text/transcoding_text_source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <random>
#include <string>

#include "container/text/compressed_text_source.h"
#include "container/text/gzip_text_source.h"
#include "container/text/plain_file_text_source.h"
#include "core/compression/compression_test_support.h"
#include "core/compression/crc32.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor {
namespace {

using core::TextEncoding;
namespace t = core::testing;

constexpr size_t kBlock = 262'144;

// Log-like lines with plenty of Japanese, so detection has something to go on.
std::string JapaneseLog(size_t min_bytes, const std::string& line_end, uint32_t seed = 1) {
  // The modulus below must equal the number of entries here, eight, or words would be left out or
  // read past the end.
  static const char* words[] = {"接続", "エラー", "処理を完了しました", "ユーザー", "ERROR", "id=42", "タイムアウト", "サーバー"};
  // A fixed seed and a plain modulo instead of a distribution give the same text on every run.
  // Lines are appended whole, so the result may overshoot min_bytes, and a minimum of 0 gives an
  // empty string.
  std::mt19937 rng(seed);
  std::string s;
  for (int line = 0; s.size() < min_bytes; ++line) {
    s += "2024-05-01 12:00:" + std::to_string(line % 60);
    for (int w = 0; w < 6; ++w) s += std::string(" ") + words[rng() % 8];
    s += line_end;
  }
  return s;
}

// States the expected folding independently of the code under test: a CR before LF is dropped and
// a CR anywhere else, even at the very end, becomes LF. So CR LF gives one line end, and CR CR LF
// gives two.
std::string Folded(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ReadAll(ISequentialTextSource& source, size_t block = kBlock) {
  std::string out;
  std::string buffer(block, '\0');
  for (;;) {
    int32_t n = source.ReadBlock({reinterpret_cast<std::byte*>(buffer.data()), buffer.size()});
    if (n <= 0) break;
    // Every block but the last is full, or later block boundaries would shift.
    if (static_cast<size_t>(n) < block) {
      out.append(buffer.data(), static_cast<size_t>(n));
      // A short block has to be the last, so one more read must report the end.
      EXPECT_LE(source.ReadBlock({reinterpret_cast<std::byte*>(buffer.data()), buffer.size()}), 0);
      break;
    }
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

std::unique_ptr<ISequentialTextSource> WrapFile(const std::string& path) {
  return TranscodingTextSource::Wrap(std::make_unique<PlainFileTextSource>(path));
}

// Sizes count the UTF-8 text, not the file: a kana or kanji of three UTF-8 bytes takes two in
// Shift_JIS, EUC-JP and UTF-16, while ASCII doubles in UTF-16. The 3 MiB case exceeds both
// kReadSize and kInitialOutput, so it cannot pass in one piece. Newline stays empty for text that
// already ends its lines with LF.
TEST(TranscodingTextSource, ConvertsLegacyAndWideInputsAndRecordsTheirEncoding) {
  const std::string dir = t::ScratchDir("wrap");
  struct Case {
    std::string label;
    core::CodePage code_page;
    std::string bom;
    std::string line_end;
    size_t size;
    std::string name;
    std::optional<std::string> newline;
  } cases[] = {
      {"sjis-crlf-300k", core::CodePage::ShiftJis, "", "\r\n", 300 * 1024, "shift_jis", "crlf"},
      {"sjis-cr", core::CodePage::ShiftJis, "", "\r", 5000, "shift_jis", "cr"},
      {"eucjp-crlf", core::CodePage::EucJp, "", "\r\n", 400 * 1024, "euc-jp", "crlf"},
      {"utf16le-bom-lf", core::CodePage::Utf16Le, "\xFF\xFE", "\n", 700 * 1024, "utf-16le", std::nullopt},
      {"utf16be-bom-cr", core::CodePage::Utf16Be, "\xFE\xFF", "\r", 3000, "utf-16be", "cr"},
      {"utf8-bom-cr", core::CodePage::Utf8, "\xEF\xBB\xBF", "\r", 3 * 1024 * 1024, "utf-8", "cr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = JapaneseLog(c.size, c.line_end);
    // The mark is put in front by hand and is part of raw, hence OriginalLength below counts it.
    const std::string raw = c.bom + TextEncoding::ForCodePage(c.code_page).Encode(text);
    const std::string path = dir + "/" + c.label + ".txt";
    t::WriteFile(path, raw);
    auto source = WrapFile(path);
    // A non-null transcoder is how these tests tell that Wrap chose to convert.
    ASSERT_NE(dynamic_cast<TranscodingTextSource*>(source.get())->Transcoder(), nullptr);
    EXPECT_FALSE(source->NeedsWholeCrc());
    EXPECT_FALSE(source->Source().Encoding.has_value());  // known only at the end
    EXPECT_EQ(ReadAll(*source), Folded(text));
    const SidecarSource record = source->Source();
    ASSERT_TRUE(record.Encoding.has_value());
    EXPECT_EQ(record.Kind, "plain");
    EXPECT_EQ(record.Encoding->Name, c.name);
    EXPECT_EQ(record.Encoding->Bom, static_cast<int32_t>(c.bom.size()));
    EXPECT_EQ(record.Encoding->OriginalLength, static_cast<int64_t>(raw.size()));
    EXPECT_EQ(record.Encoding->Newline, c.newline);
    // The zeros do not describe the text just read. With a transcoder the caller's figures give
    // way to the wrapper's own account of the raw bytes, so this must not throw.
    source->VerifyComplete(0, 0, {});
  }
}

// Without a thread to read ahead, the reading thread reads the inner
// source itself: the same text comes out.
TEST(TranscodingTextSource, ReadsWithoutReadingAheadWhenItsThreadCannotStart) {
  const std::string dir = t::ScratchDir("refused");
  const std::string text = JapaneseLog(2 * 1024 * 1024, "\r\n");
  const std::string raw = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(text);
  const std::string path = dir + "/sjis.txt";
  t::WriteFile(path, raw);
  std::unique_ptr<ISequentialTextSource> source;
  {
    // The refusal lasts only while Wrap runs, yet the reads after this block must still manage
    // without the thread.
    testing::RefusedThreads refused(0);
    source = WrapFile(path);
  }
  EXPECT_EQ(ReadAll(*source), Folded(text));
  EXPECT_EQ(source->Source().Encoding->OriginalLength, static_cast<int64_t>(raw.size()));
  source->VerifyComplete(0, 0, {});
  source->Dispose();
}

TEST(TranscodingTextSource, UtfEightWithoutMarkPassesThroughUnchanged) {
  const std::string dir = t::ScratchDir("pass");
  for (const std::string line_end : {"\n", "\r\n"}) {
    // Sizes around the 262,144-byte head: nothing, a fraction of it, exactly its size, and more
    // than two heads.
    for (size_t size : {size_t{0}, size_t{100}, size_t{262'144}, size_t{600'000}}) {
      // The cut gives the exact size and may split a character or a CR LF pair. The bytes must
      // come back as they are, so the result is compared with text and not with Folded(text).
      std::string text = JapaneseLog(size, line_end).substr(0, size);
      const std::string path = dir + "/u" + std::to_string(size) + ".txt";
      t::WriteFile(path, text);
      auto source = WrapFile(path);
      EXPECT_EQ(dynamic_cast<TranscodingTextSource*>(source.get())->Transcoder(), nullptr);
      // With 65,536-byte reads the 262,144-byte file is exactly four full blocks, so its end shows
      // as an empty read; 600,000 bytes end in a short tenth block of 10,176.
      EXPECT_EQ(ReadAll(*source, 65'536), text) << size;
      EXPECT_FALSE(source->Source().Encoding.has_value());
    }
  }
}

TEST(TranscodingTextSource, RefusesUtf32WithBothLanguages) {
  const std::string dir = t::ScratchDir("utf32");
  const std::string path = dir + "/a.txt";
  t::WriteFile(path, TextEncoding::ForCodePage(core::CodePage::Utf32Le).Encode("\uFEFFhello\n"));
  try {
    // Wrap itself has to throw, before any ReadBlock by the caller, and the message carries the
    // bare file name although a full path was opened.
    WrapFile(path);
    FAIL() << "UTF-32 accepted";
  } catch (const UnsupportedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): a.txt / "
              "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: a.txt");
  }
}

// On the built-in gzip decoder the trailer check needs the CRC of what the
// decoder produced, which for a transcoded text are the raw bytes, not the
// UTF-8 the builder sees.
TEST(TranscodingTextSource, GzipTrailerIsCheckedAgainstTheRawBytes) {
  const std::string dir = t::ScratchDir("gzraw");
  const core::CodecLibraries builtin{.System = true, .SystemZlib = false};
  const std::string first = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(JapaneseLog(500'000, "\r\n", 1));
  struct Case {
    std::string label;
    std::string last_member;  // empty: a single member
  } cases[] = {
      {"single", ""},
      {"small-last-member", TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(JapaneseLog(1000, "\r\n", 2))},
      // Larger than the ring of raw bytes: the suffix comes from a second decode.
      {"large-last-member",
       TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(JapaneseLog(9'000'000, "\r\n", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string plain1 = dir + "/" + c.label + ".1";
    const std::string plain2 = dir + "/" + c.label + ".2";
    t::WriteFile(plain1, first);
    t::WriteFile(plain2, c.last_member);
    const std::string path = dir + "/" + c.label + ".gz";
    ASSERT_TRUE(t::Shell("gzip -1 -c '" + plain1 + "' > '" + path + "'"));
    if (!c.last_member.empty()) {
      // Gzip members written one after another form one valid file that decodes to the joined
      // texts. Each has its own trailer, so the last one covers only the last member's bytes.
      ASSERT_TRUE(t::Shell("gzip -1 -c '" + plain2 + "' >> '" + path + "'"));
    }
    auto wrap = [&] { return TranscodingTextSource::Wrap(std::make_unique<GzipTextSource>(path, builtin)); };
    auto source = wrap();
    EXPECT_FALSE(source->NeedsWholeCrc());  // the wrapper keeps the raw CRC itself
    const std::string utf8 = ReadAll(*source);
    EXPECT_EQ(utf8.size(),
              Folded(TextEncoding::ForCodePage(core::CodePage::ShiftJis).Decode(first + c.last_member)).size());
    // The builder's figures describe UTF-8 and carry no CRC; the wrapper swaps in its own.
    source->VerifyComplete(static_cast<int64_t>(utf8.size()), 0, {});
    EXPECT_EQ(source->Source().Encoding->OriginalLength, static_cast<int64_t>(first.size() + c.last_member.size()));

    // Damage the last trailer's CRC: the built-in decoder refuses it.
    std::string bytes = t::ReadFile(path);
    // A gzip member ends with a four-byte CRC and a four-byte length, so the eighth byte from the
    // end is the first of the CRC. The compressed data stays intact, and only the comparison with
    // the trailer can notice.
    bytes[bytes.size() - 8] ^= 0x01;
    t::WriteFile(path, bytes);
    auto damaged = wrap();
    // The error has to come out of the drain itself, without a call to VerifyComplete.
    EXPECT_THROW(ReadAll(*damaged), InvalidDataError);
  }
}

TEST(TranscodingTextSource, ProgressAndMetadataComeFromTheInnerSource) {
  const std::string dir = t::ScratchDir("inner");
  const std::string raw = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(JapaneseLog(2'000'000, "\r\n"));
  const std::string path = dir + "/p.txt";
  t::WriteFile(path, raw);
  auto source = WrapFile(path);
  EXPECT_EQ(source->CompressedLength(), static_cast<int64_t>(raw.size()));
  // Positions count raw bytes, and Wrap has consumed the head before the first ReadBlock.
  EXPECT_GE(source->CompressedPosition(), TranscodingTextSource::kHeadSize);  // reading ahead may be further
  EXPECT_FALSE(source->AllSources().has_value());
  EXPECT_FALSE(source->ExtraMetadata().has_value());
  ReadAll(*source);
  source->Dispose();
  // The position is still asked of the inner source after Dispose and must stand at the file's
  // end.
  EXPECT_EQ(source->CompressedPosition(), static_cast<int64_t>(raw.size()));
}

// An inner source that hands out Shift_JIS text and fails after a few reads.
class FailingSource final : public ISequentialTextSource {
 public:
  FailingSource(std::string text, int fail_at) : text_(std::move(text)), fail_at_(fail_at) {}
  int32_t ReadBlock(std::span<std::byte> destination) override {
    // Calls are counted from 1 and include the wrapper's read of the head.
    if (++reads_ == fail_at_) throw InvalidDataError("gzip: damaged");
    // Once the text is used up this is 0, which tells the wrapper that the source has ended.
    const size_t n = std::min(destination.size(), text_.size() - position_);
    std::memcpy(destination.data(), text_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  int64_t CompressedPosition() const override { return static_cast<int64_t>(position_); }
  int64_t CompressedLength() const override { return static_cast<int64_t>(text_.size()); }
  SidecarSource Source() const override {
    SidecarSource s;
    s.Kind = "gz";
    s.Name = "f.gz";
    return s;
  }
  bool NeedsWholeCrc() const override { return false; }
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override {}

 private:
  std::string text_;
  int fail_at_;
  int reads_ = 0;
  size_t position_ = 0;
};

TEST(TranscodingTextSource, InnerFailuresReachTheReaderAndDisposalStopsReadingAhead) {
  const std::string raw = TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(JapaneseLog(12'000'000, "\r\n"));
  // The raw text is at least two thirds of 12,000,000 bytes, so 8,000,000. Five reads of kReadSize
  // take 5,242,880, which leaves the sixth call to fail in mid-text.
  auto failing = TranscodingTextSource::Wrap(std::make_unique<FailingSource>(raw, 6));
  try {
    ReadAll(*failing);
    FAIL() << "the inner failure was lost";
  } catch (const InvalidDataError& e) {
    // The message must arrive unchanged even when the read-ahead thread was the one that met the
    // error.
    EXPECT_STREQ(e.what(), "gzip: damaged");
  }
  // Disposed while the read-ahead waits on a full queue: it stops, and
  // later reads are refused.
  auto source = TranscodingTextSource::Wrap(std::make_unique<FailingSource>(raw, 1 << 30));
  std::string block(kBlock, '\0');
  // Only one block is taken, so plenty of input is left when the source is disposed.
  EXPECT_EQ(source->ReadBlock({reinterpret_cast<std::byte*>(block.data()), block.size()}), static_cast<int32_t>(kBlock));
  source->Dispose();
  EXPECT_THROW(source->ReadBlock({reinterpret_cast<std::byte*>(block.data()), block.size()}), ObjectDisposedError);
}

}  // namespace
}  // namespace tarnik::qor
