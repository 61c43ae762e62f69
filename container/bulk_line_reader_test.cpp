/*
 * Checks BulkLineReader against a deliberately simple model of the same text. Fixture builds a
 * real indexed document and, beside it, a plain list of line starts from which the Naive methods
 * derive the expected answers. The reader under test gets its bytes from ChoppySource, whose short
 * reads exercise the loops that join partial data. Further tests fix exact values for long lines,
 * byte-order marks and empty text, and cover batch sizes, progress, ownership of offsets, refusals
 * and cancellation.
 */
#include "container/bulk_line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "core/text/line_document.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::DetectedEncoding;
using core::NewlineStyle;
using core::TextEncoding;

// Reads at most a few hundred bytes at a time, odd counts included, so that
// every loop must carry partial units and lines across reads.
class ChoppySource final : public core::IByteSource {
 public:
  explicit ChoppySource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    if (offset >= Length()) return 0;
    // Gives 301 to 307 bytes depending on the offset, or less when the destination or the
    // remaining data is smaller. Even the reader's first request of 1,024 bytes is cut short.
    size_t n = std::min<size_t>({destination.size(), bytes_.size() - static_cast<size_t>(offset),
                                 static_cast<size_t>(301 + offset % 7)});
    std::memcpy(destination.data(), bytes_.data() + offset, n);
    return static_cast<int32_t>(n);
  }

 private:
  std::string bytes_;
};

// A document over `raw` with its index built the ordinary way.
struct Fixture {
  std::unique_ptr<core::LineDocument> document;
  // Must stay declared before `raw`: members are initialized in declaration order, and the
  // constructor copies `bytes` here before moving it into `raw`.
  ChoppySource data;
  std::string raw;
  int32_t bom = 0;
  int unit = 1;
  std::string separator;  // as encoded
  std::vector<int64_t> starts;  // naive line starts

  Fixture(std::string bytes, core::CodePage code_page, int32_t bom_length, NewlineStyle newline, int32_t block_lines)
      : data(bytes), raw(std::move(bytes)), bom(bom_length) {
    const auto& encoding = TextEncoding::ForCodePage(code_page);
    DetectedEncoding detected;
    detected.Encoding = &encoding;
    detected.BomLength = bom_length;
    detected.HasBom = bom_length > 0;
    document = std::make_unique<core::LineDocument>(std::make_unique<core::MemoryByteSource>(raw), detected, newline,
                                                    block_lines);
    document->BuildIndex({}, {});
    unit = encoding.UnitSize();
    // CR LF text is split at the line feed alone; NaiveText removes the carriage return
    // afterwards.
    separator = encoding.Encode(newline == NewlineStyle::Cr ? "\r" : "\n");
    starts.push_back(bom);
    // Steps by one encoded separator, which is one unit, so in UTF-16 a match cannot begin in the
    // middle of a unit.
    for (size_t at = static_cast<size_t>(bom); at + separator.size() <= raw.size(); at += separator.size()) {
      if (raw.compare(at, separator.size(), separator) == 0) starts.push_back(static_cast<int64_t>(at + separator.size()));
    }
    // A separator at the very end opens no further line. For a three-byte mark followed by
    // "a\nb\n" the starts 3, 5, 7 become 3, 5. The size test keeps the single start of an empty
    // text.
    if (starts.size() > 1 && starts.back() == static_cast<int64_t>(raw.size())) starts.pop_back();
  }
  // A text with nothing after its mark has 0 lines although `starts` still holds one entry.
  int64_t TotalLines() const { return raw.size() <= static_cast<size_t>(bom) ? 0 : static_cast<int64_t>(starts.size()); }
  // The line is the last start at or before the offset. With starts 3 and 5, offset 6 has no
  // greater start, so the index is 2 - 1 = 1.
  int64_t NaiveLine(int64_t offset) const {
    offset = std::clamp<int64_t>(offset, bom, static_cast<int64_t>(raw.size()));
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    int64_t line = static_cast<int64_t>(it - starts.begin()) - 1;
    return std::min(std::max<int64_t>(line, 0), std::max<int64_t>(TotalLines() - 1, 0));
  }
  // Line numbers past the last give the data's length, the same rule LinesToOffsets follows.
  int64_t NaiveStart(int64_t line) const {
    return line < static_cast<int64_t>(starts.size()) ? starts[static_cast<size_t>(line)]
                                                      : static_cast<int64_t>(raw.size());
  }
  // Searches forward from the line's start to the next separator, or to the end of the data,
  // without using the later entries of `starts`.
  std::string NaiveText(int64_t line, const TextEncoding& encoding, NewlineStyle newline) const {
    const size_t start = static_cast<size_t>(NaiveStart(line));
    size_t end = raw.size();
    for (size_t at = start; at + separator.size() <= raw.size(); at += separator.size())
      if (raw.compare(at, separator.size(), separator) == 0) {
        end = at;
        break;
      }
    std::string bytes = raw.substr(start, end - start);
    const std::string cr = encoding.Encode("\r");
    if (newline != NewlineStyle::Cr && bytes.size() >= cr.size() && bytes.compare(bytes.size() - cr.size(), cr.size(), cr) == 0)
      bytes.resize(bytes.size() - cr.size());
    return encoding.Decode(bytes);
  }
};

// About one line in ten is empty and one in ten has 3,000 to 7,999 letters, which needs many
// reads; the others have up to 89. Without `final_end` the last line has no line end.
std::string RandomLines(std::mt19937& rng, int lines, const std::string& line_end, bool final_end) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    const int kind = rng() % 10;
    size_t length = kind == 0 ? 0 : kind == 1 ? 3000 + rng() % 5000 : rng() % 90;
    for (size_t k = 0; k < length; ++k) s += static_cast<char>('a' + rng() % 26);
    // Characters outside ASCII make byte counts and character counts differ in UTF-8.
    if (rng() % 17 == 0) s += "日本";
    if (i + 1 < lines || final_end) s += line_end;
  }
  return s;
}

// Runs each encoding and line end with and without a final line end, on one thread (inline) and on
// four (split into ranges). The fixed seed repeats the same generator sequence on each run.
TEST(BulkLineReader, AgreesWithANaiveMapOnRandomTexts) {
  std::mt19937 rng(42);
  struct Case {
    core::CodePage code_page;
    std::string bom;
    NewlineStyle newline;
    std::string line_end;
  } cases[] = {
      {core::CodePage::Utf8, "", NewlineStyle::Lf, "\n"},
      {core::CodePage::Utf8, "\xEF\xBB\xBF", NewlineStyle::CrLf, "\r\n"},
      {core::CodePage::Utf8, "", NewlineStyle::Cr, "\r"},
      {core::CodePage::Utf16Le, "\xFF\xFE", NewlineStyle::CrLf, "\r\n"},
      {core::CodePage::Utf16Be, "\xFE\xFF", NewlineStyle::Lf, "\n"},
  };
  for (const auto& c : cases) {
    for (bool final_end : {false, true}) {
      for (int32_t threads : {1, 4}) {
        const auto& encoding = TextEncoding::ForCodePage(c.code_page);
        const std::string raw = c.bom + encoding.Encode(RandomLines(rng, 700, c.line_end, final_end));
        Fixture f(raw, c.code_page, static_cast<int32_t>(c.bom.size()), c.newline, 16);
        SCOPED_TRACE("cp " + std::to_string(static_cast<int>(c.code_page)) + " final " + std::to_string(final_end) +
                     " threads " + std::to_string(threads));
        // Settles first that the index and the model agree on the line count, since the later
        // comparisons build on it.
        ASSERT_EQ(f.document->TotalLines(), f.TotalLines());
        BulkLineReader reader(*f.document, f.data, threads);

        // Offsets: every line start, the byte before it, random ones, the edges; unsorted.
        std::vector<int64_t> offsets = {0, 1, static_cast<int64_t>(raw.size()), static_cast<int64_t>(raw.size()) + 50};
        for (int64_t s : f.starts) {
          offsets.push_back(s);
          // One unit before a start is the end of the previous separator, which still belongs to
          // the line it closes.
          if (s >= f.unit) offsets.push_back(s - f.unit);
        }
        for (int i = 0; i < 2000; ++i) offsets.push_back(static_cast<int64_t>(rng() % (raw.size() + 1)));
        // Rounds down to whole units, because the reader scans in units and an odd offset in
        // UTF-16 would split one.
        for (auto& o : offsets) o -= o % f.unit;
        // Shuffled input takes the path through a sorting permutation; the sorted pass further
        // down takes the one without.
        std::shuffle(offsets.begin(), offsets.end(), rng);
        auto lines = reader.OffsetsToLines(offsets);
        for (size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(lines[i], f.NaiveLine(offsets[i])) << offsets[i];
        std::sort(offsets.begin(), offsets.end());
        lines = reader.OffsetsToLines(offsets);
        for (size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(lines[i], f.NaiveLine(offsets[i])) << offsets[i];

        // Line numbers, including ones past the last line inside the last block.
        std::vector<int64_t> wanted;
        for (int64_t l = 0; l < f.TotalLines(); ++l) wanted.push_back(l);
        // The first line number the reader would refuse, as its block has no checkpoint. Numbers
        // from the line count up to here are accepted and give the data's length.
        const int64_t limit = static_cast<int64_t>(f.document->Index()->CheckpointCount()) * 16;
        for (int64_t l = f.TotalLines(); l < limit; ++l) wanted.push_back(l);
        std::shuffle(wanted.begin(), wanted.end(), rng);
        auto starts = reader.LinesToOffsets(wanted);
        for (size_t i = 0; i < wanted.size(); ++i) ASSERT_EQ(starts[i], f.NaiveStart(wanted[i])) << wanted[i];

        // Texts of every line, in batches.
        std::vector<int64_t> line_starts(f.starts.begin(), f.starts.end());
        // Runs on across batches, so it also checks that texts come in the order of the offsets.
        size_t k = 0;
        for (auto& batch : reader.ReadLines(line_starts)) {
          for (auto& text : batch) {
            ASSERT_EQ(text, f.NaiveText(static_cast<int64_t>(k), encoding, c.newline)) << k;
            ++k;
          }
        }
        EXPECT_EQ(k, line_starts.size());
      }
    }
  }
}

// The long line is far larger than the 65,536-byte scan buffer, so the buffer has to grow several
// times, and at 307 bytes a read at most it takes over ten thousand reads.
TEST(BulkLineReader, ReadsVeryLongLinesEmptyLinesAndAFinalCr) {
  const std::string long_line(3 * 1024 * 1024 + 17, 'L');
  const std::string raw = "first\r\n\r\n" + long_line + "\r\nlast\r";
  Fixture f(raw, core::CodePage::Utf8, 0, NewlineStyle::CrLf, 256);
  BulkLineReader reader(*f.document, f.data, 2);
  // "first" and its line end fill bytes 0 to 6, the empty line is bytes 7 and 8, and the long line
  // starts at 9. The last line follows it and its two-byte line end.
  const std::vector<int64_t> offsets = {0, 7, 9, static_cast<int64_t>(9 + long_line.size() + 2)};
  std::vector<std::string> texts;
  for (auto& batch : reader.ReadLines(offsets))
    for (auto& t : batch) texts.push_back(std::move(t));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "first");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], long_line);
  EXPECT_EQ(texts[3], "last");  // the final CR is not part of the text
  // An offset inside the byte-order mark is line 0; past the end, the last line.
  Fixture b("\xEF\xBB\xBF" "a\nb\n", core::CodePage::Utf8, 3, NewlineStyle::Lf, 256);
  BulkLineReader rb(*b.document, b.data, 1);
  EXPECT_EQ(rb.OffsetsToLines(std::vector<int64_t>{0, 1, 3, 5, 6, 99}), (std::vector<int64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(rb.LinesToOffsets(std::vector<int64_t>{0, 1}), (std::vector<int64_t>{3, 5}));
  Fixture empty("", core::CodePage::Utf8, 0, NewlineStyle::Lf, 256);
  BulkLineReader re(*empty.document, empty.data, 1);
  EXPECT_EQ(re.OffsetsToLines(std::vector<int64_t>{0, 10}), (std::vector<int64_t>{0, 0}));
}

TEST(BulkLineReader, MapYieldsBatchesInOrderWithProgress) {
  std::string raw;
  for (int i = 0; i < 1000; ++i) raw += "line " + std::to_string(i) + "\n";
  Fixture f(raw, core::CodePage::Utf8, 0, NewlineStyle::Lf, 256);
  BulkLineReader reader(*f.document, f.data, 4);
  std::vector<int64_t> offsets(200'000);
  // Cycles through the 1,000 starts, so the offsets are repeated and not sorted as a whole.
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = f.starts[i % f.starts.size()];
  std::vector<double> reports;
  std::mutex mutex;
  auto progress = [&](double v) {
    // The reader calls the sink from its worker threads, so the vector needs the lock.
    std::lock_guard lock(mutex);
    reports.push_back(v);
  };
  std::vector<size_t> sizes;
  size_t i = 0;
  for (auto& batch : reader.Map(offsets, [](std::string&& text) { return text.size(); }, progress)) {
    sizes.push_back(batch.size());
    for (size_t length : batch) {
      ASSERT_EQ(length, ("line " + std::to_string(i % f.starts.size())).size());
      ++i;
    }
  }
  // 200,000 offsets are three full batches, 196,608 in all, and a rest of 3,392.
  EXPECT_EQ(sizes, (std::vector<size_t>{65'536, 65'536, 65'536, 3'392}));
  ASSERT_FALSE(reports.empty());
  // The closing 1.0 comes from the call to Next that finds no more offsets, after the workers have
  // finished. Earlier reports may be out of order, so they are checked for range alone.
  EXPECT_EQ(reports.back(), 1.0);
  for (double v : reports) EXPECT_TRUE(v >= 0 && v <= 1.0);
}

TEST(BulkLineReader, BatchesOwnOffsetsComputedOnTheWay) {
  std::string raw;
  for (int i = 0; i < 300; ++i) raw += "row " + std::to_string(i) + "\n";
  Fixture f(raw, core::CodePage::Utf8, 0, NewlineStyle::Lf, 16);
  BulkLineReader reader(*f.document, f.data, 4);
  std::vector<int64_t> wanted;
  // Descending line numbers, 299 down to 2, give 100 offsets that are unsorted as well.
  for (int64_t l = 299; l >= 0; l -= 3) wanted.push_back(l);
  // The offsets are a temporary that is gone before the first batch is read;
  // fresh allocations of the same size then reuse its memory.
  auto batches = reader.ReadLines(reader.LinesToOffsets(wanted));
  auto shared = std::make_shared<const std::vector<int64_t>>(reader.LinesToOffsets(wanted));
  auto lengths = reader.Map(shared, [](std::string&& text) { return text.size(); });
  // Drops the test's own reference before anything is read; the sequence must keep the offsets
  // alive by itself.
  shared.reset();
  std::vector<std::vector<int64_t>> clobber;
  // A sequence still pointing at released memory could now see -1, an offset ChoppySource rejects
  // by throwing.
  for (int i = 0; i < 8; ++i) clobber.emplace_back(wanted.size(), int64_t{-1});
  size_t k = 0;
  for (auto& batch : batches)
    for (auto& text : batch) EXPECT_EQ(text, "row " + std::to_string(wanted[k++]));
  EXPECT_EQ(k, wanted.size());
  k = 0;
  for (auto& batch : lengths)
    for (size_t length : batch) EXPECT_EQ(length, ("row " + std::to_string(wanted[k++])).size());
  EXPECT_EQ(k, wanted.size());
}

TEST(BulkLineReader, RefusesMissingIndexBadLinesAndStopsOnCancellation) {
  const std::string raw = "a\nb\nc\n";
  DetectedEncoding detected;
  // BuildIndex is not called on this document, so the constructor must refuse it.
  core::LineDocument unindexed(std::make_unique<core::MemoryByteSource>(raw), detected, NewlineStyle::Lf, 256);
  core::MemoryByteSource data(raw);
  try {
    BulkLineReader reader(unindexed, data, 1);
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), "line index is not built");
  }

  // Two lines to a block, so twice the checkpoint count is the first line of a block that does not
  // exist.
  Fixture f(raw, core::CodePage::Utf8, 0, NewlineStyle::Lf, 2);
  BulkLineReader reader(*f.document, f.data, 4);
  EXPECT_THROW(reader.LinesToOffsets(std::vector<int64_t>{-1}), ArgumentOutOfRangeError);
  EXPECT_THROW(reader.LinesToOffsets(std::vector<int64_t>{2 * f.document->Index()->CheckpointCount()}),
               ArgumentOutOfRangeError);

  CancellationSource cancel;
  cancel.Cancel();
  // The value 2 is valid both as an offset and as a line number here, so cancellation is the one
  // reason to fail. The size sends the work through the parallel path.
  std::vector<int64_t> many(100'000, 2);
  EXPECT_THROW(reader.OffsetsToLines(many, {}, cancel.Token()), CancelledError);
  EXPECT_THROW(reader.LinesToOffsets(many, {}, cancel.Token()), CancelledError);
  // Creating the sequence reads nothing and does not throw; the cancelled token is noticed when
  // the first batch is asked for.
  auto batches = reader.ReadLines(many, {}, cancel.Token());
  EXPECT_THROW(batches.Next(), CancelledError);
}

}  // namespace
}  // namespace tarnik::qor
