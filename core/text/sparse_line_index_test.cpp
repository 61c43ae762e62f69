#include "core/text/sparse_line_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/text/line_document.h"
#include "core/text/newline_counter.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

struct Layout {
  const char* name;
  CodePage code_page;
  NewlineStyle newline;
  int bom;
};

// Encodes lines in a layout: unit-wide characters and the layout's line end.
std::string Encode(const Layout& layout, const std::vector<std::string>& lines, bool final_end) {
  const auto& enc = TextEncoding::ForCodePage(layout.code_page);
  std::string eol = layout.newline == NewlineStyle::CrLf ? "\r\n" : layout.newline == NewlineStyle::Cr ? "\r" : "\n";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || final_end) text += eol;
  }
  std::string bom;
  if (layout.bom == 2) bom = layout.code_page == CodePage::Utf16Le ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  return bom + enc.Encode(text);
}

// Naive reference: start offsets of every line found by decoding unit by unit.
std::vector<int64_t> NaiveLineStarts(const std::string& bytes, const Layout& layout, int64_t& total) {
  int unit = layout.code_page == CodePage::Utf16Le || layout.code_page == CodePage::Utf16Be ? 2 : 1;
  uint32_t sep = layout.newline == NewlineStyle::Cr ? 13 : 10;
  std::vector<int64_t> starts{layout.bom};
  int64_t count = 0;
  size_t i = layout.bom;
  for (; i + unit <= bytes.size(); i += unit) {
    uint32_t v = unit == 1 ? static_cast<uint8_t>(bytes[i])
                 : layout.code_page == CodePage::Utf16Le
                     ? static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)
                     : (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    if (v == sep) {
      ++count;
      starts.push_back(static_cast<int64_t>(i + unit));
    }
  }
  int64_t scanned = layout.bom + static_cast<int64_t>((bytes.size() - layout.bom) / unit * unit);
  bool ends = !starts.empty() && starts.back() == scanned && count > 0;
  total = scanned <= layout.bom ? 0 : (ends ? count : count + 1);
  return starts;
}

std::vector<std::string> RandomLines(std::mt19937& rng, int n) {
  // Characters whose UTF-16 units contain 0x0A or 0x0D bytes test the unit alignment.
  const char* pieces[] = {"a", "xyz", "日本", "\u0A41", "\u410A", "\u0D0D", "ERROR", " ", "\u0A0A"};
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    std::string line;
    int len = static_cast<int>(rng() % 12);
    if (rng() % 50 == 0) len = 4000;  // some long lines
    for (int k = 0; k < len; ++k) line += pieces[rng() % 9];
    lines.push_back(line);
  }
  return lines;
}

// Serves every read short and of odd length, so wide code units are cut in
// two between reads.
class ShortOddReads final : public IByteSource {
 public:
  explicit ShortOddReads(std::string bytes) : inner_(std::move(bytes)) {}
  int64_t Length() const override { return inner_.Length(); }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    size_t odd = 1 + 2 * static_cast<size_t>(offset % 31);
    return inner_.Read(offset, destination.first(std::min(destination.size(), odd)));
  }

 private:
  MemoryByteSource inner_;
};

const Layout kLayouts[] = {
    {"LF", CodePage::Utf8, NewlineStyle::Lf, 0},          {"CRLF", CodePage::Utf8, NewlineStyle::CrLf, 0},
    {"CR", CodePage::Utf8, NewlineStyle::Cr, 0},          {"UTF-16LE", CodePage::Utf16Le, NewlineStyle::Lf, 2},
    {"UTF-16BE", CodePage::Utf16Be, NewlineStyle::Lf, 2},     {"UTF-16LE CR", CodePage::Utf16Le, NewlineStyle::Cr, 2},
    {"UTF-16BE CRLF", CodePage::Utf16Be, NewlineStyle::CrLf, 2},
};

TEST(SparseLineIndex, MatchesNaiveCountForEveryLayout) {
  std::mt19937 rng(7);
  for (const auto& layout : kLayouts) {
    for (int round = 0; round < 3; ++round) {
      auto lines = RandomLines(rng, 700 + round * 300);
      std::string bytes = Encode(layout, lines, round != 1);
      if (round == 2 && layout.bom) bytes += 'x';  // an odd trailing byte is never counted
      int64_t total;
      auto starts = NaiveLineStarts(bytes, layout, total);
      MemoryByteSource source(bytes);
      const auto& enc = TextEncoding::ForCodePage(layout.code_page);
      auto separator = LineSeparator::For(enc, layout.newline);
      auto index = SparseLineIndex::Build(source, layout.bom, layout.newline, 256, {}, {}, separator);
      ASSERT_EQ(index->TotalLines(), total) << layout.name;
      int64_t scanned = layout.bom + static_cast<int64_t>((bytes.size() - layout.bom) / separator.UnitSize *
                                                          separator.UnitSize);
      EXPECT_EQ(index->FileLength(), scanned) << layout.name;
      // Checkpoint k is the start of line k*256.
      for (int32_t k = 0; k < index->CheckpointCount(); ++k)
        ASSERT_EQ(index->CheckpointAt(k), starts[static_cast<size_t>(k) * 256]) << layout.name << " k=" << k;
      EXPECT_EQ(index->CheckpointCount(), static_cast<int32_t>((starts.size() - 1) / 256 + 1)) << layout.name;

      // Offset to line on both sides of checkpoints and inside units.
      DetectedEncoding detected{&enc, layout.name, layout.bom > 0, layout.bom};
      LineDocument doc(std::make_unique<MemoryByteSource>(bytes), detected, layout.newline, 256);
      doc.SetIndex(std::move(index));
      for (size_t line = 0; line + 1 < starts.size() && static_cast<int64_t>(line) < total; line += 37) {
        int64_t s = starts[line];
        EXPECT_EQ(doc.OffsetToLineIndex(s), static_cast<int64_t>(line)) << layout.name;
        if (s > layout.bom) {
          EXPECT_EQ(doc.OffsetToLineIndex(s - 1), static_cast<int64_t>(line) - 1) << layout.name;
        }
        if (separator.UnitSize == 2 && starts[line + 1] - s >= 4) {
          EXPECT_EQ(doc.OffsetToLineIndex(s + 1), static_cast<int64_t>(line)) << layout.name;
        }
      }
      for (int32_t k = 1; k < doc.Index()->CheckpointCount(); ++k) {
        int64_t cp = doc.Index()->CheckpointAt(k);
        if (cp >= static_cast<int64_t>(bytes.size())) continue;
        EXPECT_EQ(doc.OffsetToLineIndex(cp), int64_t{k} * 256);
        EXPECT_EQ(doc.OffsetToLineIndex(cp - 1), int64_t{k} * 256 - 1);
      }
      EXPECT_EQ(doc.OffsetToLineIndex(-5), 0);
      EXPECT_EQ(doc.OffsetToLineIndex(static_cast<int64_t>(bytes.size()) + 10), std::max<int64_t>(total - 1, 0));

      // A source that answers with short reads of odd length counts the same.
      LineDocument short_reads(std::make_unique<ShortOddReads>(bytes), detected, layout.newline, 256);
      short_reads.SetIndex(SparseLineIndex::Build(source, layout.bom, layout.newline, 256, {}, {}, separator));
      for (int k = 0; k < 300; ++k) {
        int64_t offset = static_cast<int64_t>(rng() % (bytes.size() + 1));
        ASSERT_EQ(short_reads.OffsetToLineIndex(offset), doc.OffsetToLineIndex(offset))
            << layout.name << " at " << offset;
      }
    }
  }
}

TEST(SparseLineIndex, SmallFilesAndExactBlocks) {
  struct Case {
    std::string bytes;
    int64_t total;
    int32_t checkpoints;
  } cases[] = {
      {"", 0, 1}, {"a", 1, 1}, {"a\n", 1, 1}, {"a\nb", 2, 1},
  };
  for (const auto& c : cases) {
    MemoryByteSource source(c.bytes);
    auto index = SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, {}, {});
    EXPECT_EQ(index->TotalLines(), c.total) << c.bytes;
    EXPECT_EQ(index->CheckpointCount(), c.checkpoints);
  }
  std::string lines;
  for (int i = 0; i < 256; ++i) lines += "line\n";
  MemoryByteSource source(lines);
  auto index = SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, {}, {});
  EXPECT_EQ(index->TotalLines(), 256);
  ASSERT_EQ(index->CheckpointCount(), 2);
  EXPECT_EQ(index->CheckpointAt(1), static_cast<int64_t>(lines.size()));
  MemoryByteSource bom_only("\xEF\xBB\xBF");
  auto b = SparseLineIndex::Build(bom_only, 3, NewlineStyle::Lf, 256, {}, {});
  EXPECT_EQ(b->TotalLines(), 0);
  EXPECT_EQ(b->FileLength(), 3);
  EXPECT_THROW(SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 0, {}, {}), ArgumentOutOfRangeError);
}

// Large enough for the multi-threaded scan; must agree with the serial one.
TEST(SparseLineIndex, PipelinedScanAgreesWithNaive) {
  std::mt19937 rng(11);
  std::string bytes;
  bytes.reserve(40 << 20);
  while (bytes.size() < (40u << 20)) {
    int len = static_cast<int>(rng() % 200);
    bytes.append(static_cast<size_t>(len), 'x');
    bytes.push_back('\n');
  }
  bytes += "tail";
  MemoryByteSource source(bytes);
  std::vector<double> progress;
  const int64_t rented = BufferPool::Shared().Outstanding();
  auto index = SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, [&](double p) { progress.push_back(p); }, {});
  // The workers' read buffers went back to the pool with the scan.
  EXPECT_EQ(BufferPool::Shared().Outstanding(), rented);
  int64_t count = NewlineCounter::Count(AsBytes(bytes));
  EXPECT_EQ(index->TotalLines(), count + 1);
  int64_t seen = 0;
  int32_t k = 1;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && ++seen % 256 == 0) {
      ASSERT_LT(k, index->CheckpointCount());
      ASSERT_EQ(index->CheckpointAt(k++), static_cast<int64_t>(i + 1));
    }
  }
  EXPECT_EQ(k, index->CheckpointCount());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
}

// Two builds finishing together: one index is published, and whatever a
// reader got hold of stays the document's index (it is never replaced, so
// never freed under the reader).
TEST(LineDocument, RacingInstallsPublishOneIndexForGood) {
  const std::string bytes = "a\nb\nc\n";
  MemoryByteSource source(bytes);
  for (int round = 0; round < 200; ++round) {
    LineDocument doc(std::make_unique<MemoryByteSource>(bytes), {&TextEncoding::Utf8(), "UTF-8", false, 0},
                     NewlineStyle::Lf, 256);
    std::atomic<int> ready{0}, published{0};
    std::vector<const SparseLineIndex*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::shared_ptr<const SparseLineIndex> index = SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, {}, {});
        ready.fetch_add(1);
        while (ready.load() < 4) std::this_thread::yield();
        if (doc.SetIndex(index)) published.fetch_add(1);
        seen[static_cast<size_t>(t)] = doc.Index();
        // What a reader holds is still in use by the document.
        EXPECT_EQ(seen[static_cast<size_t>(t)]->TotalLines(), 3);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(published.load(), 1);
    for (const SparseLineIndex* p : seen) EXPECT_EQ(p, doc.Index());
    EXPECT_EQ(doc.SharedIndex().get(), doc.Index());
  }
}

// Counts what a build asks of its source, and cancels the run at a chosen read.
class WatchedSource final : public IByteSource {
 public:
  WatchedSource(std::string bytes, CancellationSource& cancel, int cancel_at_read)
      : inner_(std::move(bytes)), cancel_(cancel), cancel_at_read_(cancel_at_read) {}
  int64_t Length() const override {
    ++asked_;
    return inner_.Length();
  }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    ++asked_;
    if (++reads_ == cancel_at_read_) cancel_.Cancel();
    return inner_.Read(offset, destination);
  }
  int Asked() const { return asked_; }

 private:
  MemoryByteSource inner_;
  CancellationSource& cancel_;
  int cancel_at_read_;
  mutable int asked_ = 0;
  int reads_ = 0;
};

// BuildAsync is Build for a run that may be cancelled: it finishes before it
// returns, with Build's index, and a run cancelled before the start or
// during the scan raises CancelledError; one cancelled before the start
// never touches the source.
TEST(SparseLineIndex, BuildAsyncIsACancellableBuild) {
  std::mt19937 rng(11);
  std::string bytes;
  for (const std::string& line : RandomLines(rng, 40000)) bytes += line + "\n";
  ASSERT_GT(bytes.size(), static_cast<size_t>(SparseLineIndex::kScanBuffer));  // more than one read
  {
    CancellationSource never;
    MemoryByteSource source(bytes);
    auto built = SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, {}, {});
    auto async = SparseLineIndex::BuildAsync(source, 0, NewlineStyle::Lf, 256, {}, never.Token());
    ASSERT_EQ(async->TotalLines(), built->TotalLines());
    ASSERT_EQ(async->FileLength(), built->FileLength());
    ASSERT_EQ(async->CheckpointCount(), built->CheckpointCount());
    for (int32_t k = 0; k < built->CheckpointCount(); ++k) ASSERT_EQ(async->CheckpointAt(k), built->CheckpointAt(k));
  }
  {
    CancellationSource cancel;
    cancel.Cancel();
    WatchedSource source(bytes, cancel, 0);
    EXPECT_THROW(SparseLineIndex::BuildAsync(source, 0, NewlineStyle::Lf, 256, {}, cancel.Token()), CancelledError);
    EXPECT_EQ(source.Asked(), 0);
    EXPECT_THROW(SparseLineIndex::Build(source, 0, NewlineStyle::Lf, 256, {}, cancel.Token()), CancelledError);
  }
  {
    CancellationSource cancel;
    WatchedSource source(bytes, cancel, 1);
    EXPECT_THROW(SparseLineIndex::BuildAsync(source, 0, NewlineStyle::Lf, 256, {}, cancel.Token()), CancelledError);
  }
}

TEST(NewlineCounter, AgreesWithNaiveAtAllLengthsAndOffsets) {
  std::mt19937 rng(3);
  std::string data(70000, 'a');
  for (auto& c : data) c = rng() % 5 == 0 ? '\n' : static_cast<char>(rng());
  for (size_t start : {0u, 1u, 7u, 63u}) {
    for (size_t len : {0u, 1u, 63u, 64u, 65u, 1000u, 16320u, 16384u, 69000u}) {
      std::string_view view(data.data() + start, std::min(len, data.size() - start));
      int64_t naive = 0;
      for (char c : view) naive += c == '\n';
      EXPECT_EQ(NewlineCounter::Count(AsBytes(view)), naive) << start << "+" << len;
    }
  }
  std::string all_lf(100000, '\n');  // every byte a hit: per-byte counters must not overflow
  EXPECT_EQ(NewlineCounter::Count(AsBytes(all_lf)), 100000);
}

TEST(LineSeparator, SpanHelpers) {
  LineSeparator lf;
  EXPECT_EQ(lf.ToString(), "LineSeparator { Value = 10, UnitSize = 1, ByteInUnit = 0, IsSingleByteLf = True }");
  auto s = AsBytes("ab\ncd\n");
  EXPECT_EQ(lf.NextLineStart(s, 0), 3);
  EXPECT_EQ(lf.NextLineStart(s, 6), -1);
  EXPECT_EQ(lf.IndexOfSeparator(s, 3), 5);
  EXPECT_EQ(lf.LineStartBefore(s, 0), 0);
  EXPECT_EQ(lf.LineStartBefore(s, 4), 3);
  EXPECT_EQ(lf.LineStartBefore(s, 3), 3);
  EXPECT_EQ(lf.CountSeparators(s), 2);
  EXPECT_TRUE(lf.EndsWithCarriageReturn(AsBytes("x\r")));

  auto be = LineSeparator::For(TextEncoding::ForCodePage(CodePage::Utf16Be), NewlineStyle::Lf);
  EXPECT_EQ(be.ByteInUnit, 1);
  // U+0A41 and U+410A contain the LF byte but are not separators; 00 0A is.
  std::string units("\x0A\x41\x41\x0A\x00\x0A\x00\x62", 8);
  EXPECT_EQ(be.NextLineStart(AsBytes(units), 0, 0), 6);
  EXPECT_EQ(be.CountSeparators(AsBytes(units), 0), 1);
  // With phase 1 the grid shifts and 00 0A is no longer aligned.
  EXPECT_EQ(be.CountSeparators(AsBytes(units), 1), 0);
  EXPECT_EQ(be.LineStartBefore(AsBytes(units), 8, 0), 6);
  EXPECT_EQ(be.LineStartBefore(AsBytes(units), 5, 0), 0);
  EXPECT_TRUE(be.EndsWithCarriageReturn(AsBytes(std::string("\x00\x0D", 2))));
  auto le32 = LineSeparator::For(TextEncoding::ForCodePage(CodePage::Utf32Le), NewlineStyle::Cr);
  EXPECT_EQ(le32.Value, 13);
  EXPECT_EQ(le32.UnitSize, 4);
}

TEST(AppendOnlyLongList, ReadersSeeWrittenValuesAcrossSegments) {
  AppendOnlyLongList list;
  for (int i = 0; i < 100000; ++i) list.Add(i * 3);
  EXPECT_EQ(list.Count(), 100000);
  for (int i : {0, 1023, 1024, 3071, 3072, 99999}) EXPECT_EQ(list[i], i * 3);
  AppendOnlyLongList concurrent;
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) concurrent.Add(i);
  });
  int64_t checked = 0;
  while (checked < 200000) {
    int32_t n = concurrent.Count();
    for (int32_t i = static_cast<int32_t>(checked); i < n; ++i) ASSERT_EQ(concurrent[i], i);
    checked = n;
  }
  writer.join();
}

}  // namespace
}  // namespace tarnik::core
