/*
 * Runs the streaming search over in-memory texts and checks that its output equals, byte for byte,
 * what a collecting scan or a simple reference search gives in input order. Output streams that
 * record, hash, fail or cancel stand at the far end, while the writers handed to the workers
 * format hits and, in some tests, hold back, throw or cancel at a chosen hit. Chunk sizes and
 * worker counts are picked so that cuts, parking and direct writing come into play. One test
 * drives the chunk orderer by itself, without threads, to fix the order in which chunks finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "engine/chunk_order.h"
#include "engine/engine_test_support.h"
#include "engine/parallel_search_service.h"
#include "runtime/errors.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;
using test::LineEnd;

// Keeps every write; can fail at a chosen write.
class Collect final : public core::OutputStream {
 public:
  void Write(std::span<const std::byte> bytes) override {
    std::lock_guard lock(mutex_);
    // The count does not advance on a failure, so every later write fails as well. With fail_at_
    // 2, two writes succeed and the third throws.
    if (fail_at_ >= 0 && writes_ == fail_at_) throw IoError("output gone");
    ++writes_;
    largest_ = std::max(largest_, bytes.size());
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  size_t Largest() {
    std::lock_guard lock(mutex_);
    return largest_;
  }
  // Takes no lock, so call it before the stream starts.
  void FailAt(int write) { fail_at_ = write; }

 private:
  // Writes come from whichever worker holds the turn, not from the test's thread.
  std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
  // Negative means that no write fails.
  int fail_at_ = -1;
  size_t largest_ = 0;
};

// "<line>\t<offset>\t<text>\n", the text decoded.
HitWriter Formatter(const TextEncoding& encoding) {
  // Holds the encoding by reference, so the encoding must outlive the writer.
  return [&encoding](std::string& out, const core::LineHit& hit) {
    out += std::to_string(hit.Line) + "\t" + std::to_string(hit.Offset) + "\t" + (hit.Complete ? "" : "[head]") +
           encoding.Decode(hit.Text) + "\n";
  };
}

// Gives the layout of Formatter for collected hits. It reads Texts for every hit, so the scan
// needs a text budget that covers them all; it has no "[head]" mark, so it suits texts with short
// lines.
std::string Format(const ScanHits& hits) {
  std::string out;
  for (size_t i = 0; i < hits.Offsets.size(); ++i)
    out += std::to_string(hits.Lines[i]) + "\t" + std::to_string(hits.Offsets[i]) + "\t" + (*hits.Texts)[i] + "\n";
  return out;
}

// An encoded text with the reference that knows its lines. line_of points into reference, so it
// must not be used after the fixture is gone.
struct Fixture {
  std::string bytes;
  int32_t start;
  const TextEncoding* encoding;
  std::unique_ptr<test::Reference> reference;
  LineOf line_of;
};

std::unique_ptr<Fixture> Make(LineEnd end, core::CodePage code_page, int lines = 3'000) {
  auto f = std::make_unique<Fixture>();
  f->bytes = test::Encode(test::LogLines(lines, false), end, code_page, true);
  f->start = test::BomLength(code_page);
  f->encoding = &TextEncoding::ForCodePage(code_page);
  // Used just to find the separator, so that the reference splits lines exactly where the scans
  // do.
  core::MemoryByteSource probe(f->bytes);
  f->reference = std::make_unique<test::Reference>(f->bytes, f->start, *f->encoding,
                                                   ParallelSearchService::SeparatorOf(probe, *f->encoding));
  // Captures the reference's heap address, which stays the same when the fixture's owner is moved.
  f->line_of = [r = f->reference.get()](int64_t offset) { return r->LineOf(offset); };
  return f;
}

// The expected bytes come from one collecting scan on a single shard; every split into workers and
// chunks must reproduce them, for matching and for inverted searches.
TEST(ParallelSearchStream, StreamedBytesEqualTheCollectedResultFormatted) {
  struct Case {
    LineEnd end;
    core::CodePage code_page;
  };
  // A literal and an expression, each with and without regard to case, so that both ways of
  // matching a line are streamed.
  const std::vector<SearchOptions> plans{{"ERROR", false, false, {}},
                                         {"error", false, true, {}},
                                         {"code=4\\d\\d", true, false, {}},
                                         {"worker-[0-3] CODE", true, true, {}}};
  // Covers the three line ends and both byte orders of UTF-16, where a line end takes two bytes
  // per character and a cut must not split a unit.
  for (Case c : {Case{LineEnd::Lf, core::CodePage::Utf8}, Case{LineEnd::CrLf, core::CodePage::Utf8},
                 Case{LineEnd::Cr, core::CodePage::Utf8}, Case{LineEnd::Lf, core::CodePage::Utf16Le},
                 Case{LineEnd::CrLf, core::CodePage::Utf16Be}}) {
    const auto f = Make(c.end, c.code_page);
    core::MemoryByteSource source(f->bytes);
    for (const SearchOptions& options : plans) {
      for (bool invert : {false, true}) {
        // The budget of 2^40 bytes is far above the text's size, so every hit keeps the text that
        // Format needs.
        const ScanHits collected = ParallelSearchService::ScanAsync({.Source = source,
                                                                     .Start = f->start,
                                                                     .Encoding = *f->encoding,
                                                                     .Options = options,
                                                                     .Shards = 1,
                                                                     .Lines = f->line_of,
                                                                     .Invert = invert},
                                                                    int64_t{1} << 40);
        const std::string expected = Format(collected);
        // The first pair puts the whole text in one chunk. The others cut it into many, and 997 is
        // odd, so it is no whole number of UTF-16 units.
        for (auto [workers, chunk] : {std::pair{1, int64_t{1} << 30}, std::pair{3, int64_t{4'096}},
                                      std::pair{8, int64_t{997}}}) {
          SCOPED_TRACE(options.Pattern + " cp " + std::to_string(static_cast<int>(c.code_page)) + " workers " +
                       std::to_string(workers) + " chunk " + std::to_string(chunk) + (invert ? " invert" : ""));
          Collect out;
          const int64_t written = ParallelSearchService::StreamAsync(
                                      {.Source = source,
                                       .Start = f->start,
                                       .Encoding = *f->encoding,
                                       .Options = options,
                                       .Shards = workers,
                                       .Lines = f->line_of,
                                       .Invert = invert},
                                      chunk, [&] { return Formatter(*f->encoding); }, out)
                                      .Hits;
          // The returned count is summed from per-chunk counts, apart from the bytes, so both are
          // checked.
          EXPECT_EQ(written, static_cast<int64_t>(collected.Offsets.size()));
          EXPECT_EQ(out.Text(), expected);
        }
      }
    }
  }
}

// Each worker asks the factory for one writer, so the number of writers made tells how many
// workers were started.
TEST(ParallelSearchStream, WorkersOnlyForChunksAndHitLimitNotApplied) {
  const auto f = Make(LineEnd::Lf, core::CodePage::Utf8);
  core::MemoryByteSource source(f->bytes);
  const int64_t span = static_cast<int64_t>(f->bytes.size());
  // A third of the text rounded up gives 3 chunks, so 3 of 8 workers start: a span of 10 would
  // give chunks of 4 and 10 / 4 rounds up to 3. Twice the span gives one chunk and one worker.
  // Chunks of 1,000 bytes are plentiful, so both workers start.
  for (auto [workers, chunk, started] : {std::tuple{8, (span + 2) / 3, 3}, std::tuple{8, span * 2, 1},
                                         std::tuple{2, int64_t{1'000}, 2}}) {
    // Atomic because the factory runs on the worker threads.
    std::atomic<int> made{0};
    Collect out;
    const SearchOptions limited{"ERROR", false, false, 3};
    const int64_t written =
        ParallelSearchService::StreamAsync(
            {.Source = source, .Encoding = *f->encoding, .Options = limited, .Shards = workers, .Lines = f->line_of},
            chunk,
            [&] {
              ++made;
              return Formatter(*f->encoding);
            },
            out)
            .Hits;
    EXPECT_EQ(made.load(), started);
    EXPECT_EQ(written, static_cast<int64_t>(f->reference->Hits(limited, false).size()));
    // More hits than the limit of 3 shows that the text really tests the limit being ignored;
    // without this, a text with few matches would pass for nothing.
    EXPECT_GT(written, 3);
  }
}

TEST(ParallelSearchStream, SkipLeavesLinesOut) {
  const auto f = Make(LineEnd::Lf, core::CodePage::Utf8);
  core::MemoryByteSource source(f->bytes);
  const SearchOptions options{"o", false, false, {}};
  Collect none;
  // With every line skipped, the count must be 0 as well as the output empty: skipped hits are not
  // counted.
  EXPECT_EQ(ParallelSearchService::StreamAsync(
                {.Source = source,
                 .Encoding = *f->encoding,
                 .Options = options,
                 .Shards = 3,
                 .Lines = f->line_of,
                 .Skip = [](int64_t) { return true; }},
                2'000, [&] { return Formatter(*f->encoding); }, none)
                .Hits,
            0);
  EXPECT_EQ(none.Text(), "");
  Collect even;
  // The skip goes by line number, so a chunk whose first line were numbered wrongly would drop the
  // wrong half of the hits.
  const int64_t written = ParallelSearchService::StreamAsync(
                              {.Source = source,
                               .Encoding = *f->encoding,
                               .Options = options,
                               .Shards = 3,
                               .Lines = f->line_of,
                               .Skip = [](int64_t line) { return line % 2 == 1; }},
                              2'000, [&] { return Formatter(*f->encoding); }, even)
                              .Hits;
  std::string expected;
  int64_t count = 0;
  for (const auto& hit : f->reference->Hits(options, false)) {
    // Mirrors the skip above: hits on odd lines are left out and those on even lines kept.
    if (hit.Line % 2 == 1) continue;
    ++count;
    expected += std::to_string(hit.Line) + "\t" + std::to_string(hit.Offset) + "\t" + hit.Text + "\n";
  }
  EXPECT_EQ(written, count);
  EXPECT_EQ(even.Text(), expected);
}

// Sources with nothing to search return 0 without output, while a worker count of 0 raises even
// though the other arguments are usable.
TEST(ParallelSearchStream, EmptySourceAndBadArguments) {
  core::MemoryByteSource empty("");
  Collect out;
  const SearchOptions options{"x", false, false, {}};
  const HitWriterFactory factory = [] { return HitWriter([](std::string&, const core::LineHit&) {}); };
  EXPECT_EQ(ParallelSearchService::StreamAsync(
                {.Source = empty, .Encoding = TextEncoding::Utf8(), .Options = options, .Shards = 4}, 100, factory, out)
                .Hits,
            0);
  // The text is just a UTF-8 byte-order mark. Starting at 3, the mark's length, leaves a span of
  // 0, the same as an empty source.
  core::MemoryByteSource bom("\xEF\xBB\xBF");
  EXPECT_EQ(ParallelSearchService::StreamAsync(
                {.Source = bom, .Start = 3, .Encoding = TextEncoding::Utf8(), .Options = options, .Shards = 4}, 100,
                factory, out)
                .Hits,
            0);
  EXPECT_EQ(out.Text(), "");
  try {
    // Start stays 0 here, so 3 bytes remain to be searched and the error cannot be mistaken for
    // the empty case.
    ParallelSearchService::StreamAsync(
        {.Source = bom, .Encoding = TextEncoding::Utf8(), .Options = options, .Shards = 0}, 100, factory, out);
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    // The request's field is called Shards, but the error names the parameter by its streaming
    // role.
    EXPECT_EQ(e.ParamName(), "workers");
  }
}

// Output order is input order even when a later chunk finishes first: its
// buffer is parked and written right after the earlier ones.
TEST(ParallelSearchStream, LaterChunkFinishingFirstIsParked) {
  std::string text;
  // The lines add up to 16,890 bytes, so half is 8,445 and chunks of half + 1 make exactly two.
  // The added byte keeps an odd length from leaving a third chunk of one byte.
  for (int i = 0; i < 2'000; ++i) text += "hit " + std::to_string(i) + "\n";
  core::MemoryByteSource source(text);
  test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const int64_t half = static_cast<int64_t>(text.size()) / 2;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex, as both workers read or set it.
  bool second_started = false;
  Collect out;
  const int64_t written =
      ParallelSearchService::StreamAsync(
          test::Utf8Scan(source, {"hit", false, false, {}}, 2, [&](int64_t o) { return reference.LineOf(o); }),
          half + 1,
          [&] {
            return HitWriter([&](std::string& buffer, const core::LineHit& hit) {
              std::unique_lock lock(mutex);
              // A hit's offset tells its chunk: those from half onwards belong to the second. This
              // needs two workers, since the one with the first chunk blocks here until the other
              // reports a hit.
              if (hit.Offset >= half) {
                second_started = true;
                changed.notify_all();
              } else {
                // The first chunk holds back until the second one is under way.
                changed.wait(lock, [&] { return second_started; });
              }
              buffer += std::to_string(hit.Line) + ":" +
                        std::string(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size()) + "\n";
            });
          },
          out)
          .Hits;
  EXPECT_EQ(written, 2'000);
  std::string expected;
  // Lines are numbered from 0, so line i holds "hit i" and the first output line is "0:hit 0".
  for (int i = 0; i < 2'000; ++i) expected += std::to_string(i) + ":hit " + std::to_string(i) + "\n";
  EXPECT_EQ(out.Text(), expected);
}

// Hashes what is written instead of keeping it, and notes the largest write.
class Digest final : public core::OutputStream {
 public:
  void Write(std::span<const std::byte> bytes) override {
    // The running hash depends on the bytes and their order, not on how they were divided into
    // writes, so hit-by-hit writes can be compared with the stream's larger pieces.
    hash_.Update(bytes.data(), bytes.size());
    size_ += bytes.size();
    // The 2 MiB bound separates a parked buffer written at once from the direct pieces that follow
    // it.
    if (bytes.size() > 2 * 1'048'576) ++large_writes_;
  }
  Xxh3Stream hash_;
  size_t size_ = 0;
  int large_writes_ = 0;
};

// A chunk whose output outgrows the parking limit waits for its turn and then
// writes straight through in pieces of about 1 MiB; the order holds.
TEST(ParallelSearchStream, HugeChunkOutputWritesDirectlyInOrder) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "hit " + std::to_string(i) + "\n";
  core::MemoryByteSource source(text);
  test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const int64_t half = static_cast<int64_t>(text.size()) / 2;
  // Only the second chunk's hits are large: about 75 MiB of output.
  const std::string pad(800 * 1024, '.');
  // Shared by the expected digest and the stream's writers, so that the two can differ just in
  // order or completeness.
  auto format = [&](std::string& buffer, int64_t line, int64_t offset) {
    buffer += std::to_string(line);
    if (offset >= half) buffer += pad;
    buffer += "\n";
  };
  Digest expected;
  // Every line contains "hit", so the line starts are also the expected hits.
  for (int64_t start : reference.Starts()) {
    std::string piece;
    format(piece, reference.LineOf(start), start);
    expected.Write(std::as_bytes(std::span(piece)));
  }
  // If the output did not exceed the parking limit, the second chunk would stay parked and direct
  // writing would go untested.
  ASSERT_GT(expected.size_, static_cast<size_t>(ChunkOrder::kParkLimit));
  Digest out;
  ParallelSearchService::StreamAsync(
      test::Utf8Scan(source, {"hit", false, false, {}}, 2, [&](int64_t o) { return reference.LineOf(o); }), half + 1,
      [&] {
        return HitWriter([&](std::string& buffer, const core::LineHit& hit) {
          format(buffer, hit.Line, hit.Offset);
        });
      },
      out);
  EXPECT_EQ(out.size_, expected.size_);
  EXPECT_EQ(out.hash_.Digest(), expected.hash_.Digest());
  // The buffer that reached the limit, then pieces of about 1 MiB.
  EXPECT_EQ(out.large_writes_, 1);
}

TEST(ParallelSearchStream, CancellationStopsEveryWorkerAndTheOutput) {
  const auto f = Make(LineEnd::Lf, core::CodePage::Utf8, 20'000);
  core::MemoryByteSource source(f->bytes);
  const SearchOptions options{"o", false, false, {}};
  Collect full;
  // An uncancelled run with the same chunk size supplies the whole output that the cancelled one
  // is measured against.
  ParallelSearchService::StreamAsync(
      {.Source = source, .Encoding = *f->encoding, .Options = options, .Shards = 4, .Lines = f->line_of}, 8'192,
      [&] { return Formatter(*f->encoding); }, full);
  const std::string expected = full.Text();

  CancellationSource cancel;
  // Copied into the factory and into each writer, so its use count shows whether any of them is
  // still alive after the call.
  auto alive = std::make_shared<int>(0);
  std::atomic<int64_t> seen{0};
  Collect out;
  EXPECT_THROW(ParallelSearchService::StreamAsync(
                   {.Source = source,
                    .Encoding = *f->encoding,
                    .Options = options,
                    .Shards = 4,
                    .Lines = f->line_of,
                    .Cancel = cancel.Token()},
                   8'192,
                   [&, alive] {
                     HitWriter format = Formatter(*f->encoding);
                     return HitWriter([&, alive, format](std::string& b, const core::LineHit& hit) {
                       // The atomic increment gives the value 500 to exactly one hit, so one
                       // worker cancels while the others are still scanning.
                       if (++seen == 500) cancel.Cancel();
                       format(b, hit);
                     });
                   },
                   out),
               CancelledError);
  // Every worker has ended: their writers are gone, and nothing is written
  // after the call returned.
  EXPECT_EQ(alive.use_count(), 1);
  const std::string got = out.Text();
  EXPECT_LT(got.size(), expected.size());
  // Cancelling may cut the output short but not leave a hole: the bytes written must be the
  // beginning of the full output.
  EXPECT_EQ(expected.compare(0, got.size(), got), 0) << "the output is not a prefix of the whole";
}

// Cancels the run when the first bytes reach it, as Ctrl+C arriving while
// the output is being compressed; keeps what it is given.
class CancelOnWrite final : public core::OutputStream {
 public:
  explicit CancelOnWrite(CancellationSource& run) : run_(run) {}
  void Write(std::span<const std::byte> bytes) override {
    // Keeps the bytes before cancelling, so the write that triggers the cancellation still counts
    // as done.
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    run_.Cancel();
  }
  using core::OutputStream::Write;
  const std::string& Text() const { return text_; }

 private:
  CancellationSource& run_;
  std::string text_;
};

// A slow output (a compressor) can have every later chunk parked in front of
// it when Ctrl+C comes: the chunk being written is the last one written.
TEST(ParallelSearchStream, CancellationLeavesParkedChunksUnwritten) {
  CancellationSource run;
  CancelOnWrite out(run);
  // No worker threads are started: the test's thread completes the chunks itself, which makes
  // their order certain.
  ChunkOrder order(out, 4, 0, run.Token());
  // Chunks 1 to 3 finish before chunk 0, so they are parked and nothing reaches the output yet.
  order.Complete(1, "one\n");
  order.Complete(2, "two\n");
  order.Complete(3, "three\n");
  // Chunk 0 has the turn and is written at once. That write cancels the run, so the call throws
  // instead of going on to the three parked chunks.
  EXPECT_THROW(order.Complete(0, "zero\n"), CancelledError);
  EXPECT_EQ(out.Text(), "zero\n");
  // Workers waiting for their turn or for room stop too.
  ASSERT_TRUE(order.Failed());
  // Chunk 0 failed to complete, so no other thread could ever end this wait; it returns because
  // the order has failed. The check above stops the test before it could hang here.
  EXPECT_THROW(order.WaitTurn(1), CancelledError);
  EXPECT_THROW(order.WaitForRoom(2), CancelledError);
}

TEST(ParallelSearchStream, FailingWriterOrOutputStopsTheScan) {
  const auto f = Make(LineEnd::Lf, core::CodePage::Utf8, 20'000);
  core::MemoryByteSource source(f->bytes);
  const SearchOptions options{"o", false, false, {}};
  std::atomic<int64_t> seen{0};
  Collect out;
  try {
    ParallelSearchService::StreamAsync(
        {.Source = source, .Encoding = *f->encoding, .Options = options, .Shards = 4, .Lines = f->line_of}, 8'192,
        [&] {
          return HitWriter([&](std::string& b, const core::LineHit&) {
            // One hit alone sees the value 300, so a single worker fails with this error and the
            // others are stopped because of it.
            if (++seen == 300) throw IoError("writer broke");
            b += "x\n";
          });
        },
        out);
    FAIL();
  } catch (const CancelledError&) {
    // Stopped workers end with a cancellation of their own; reporting that one would lose the
    // actual cause.
    FAIL() << "the writer's failure was hidden";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "writer broke");
  }
  // Far fewer hits were formatted than the text holds.
  EXPECT_LT(seen.load(), static_cast<int64_t>(f->reference->Hits(options, false).size()));

  Collect failing;
  // Two writes pass and the third throws, so the failure comes in the middle of the stream, after
  // output has already been written.
  failing.FailAt(2);
  EXPECT_THROW(ParallelSearchService::StreamAsync(
                   {.Source = source, .Encoding = *f->encoding, .Options = options, .Shards = 4, .Lines = f->line_of},
                   8'192, [&] { return Formatter(*f->encoding); }, failing),
               IoError);
}

TEST(ParallelSearchStream, LongLineArrivesAsItsHead) {
  std::string text = "a\n" + std::string(3 * 1'048'576, 'z') + "NEEDLE\nb NEEDLE\n";
  core::MemoryByteSource source(text);
  std::vector<std::pair<int64_t, bool>> seen;
  Collect out;
  ParallelSearchService::StreamAsync(
      {.Source = source,
       .Encoding = TextEncoding::Utf8(),
       .Options = {"NEEDLE", false, false, {}},
       .Shards = 2,
       .Lines = [&](int64_t o) { return o < 2                   ? 0
                                        : o < 3 * 1'048'576 + 9 ? 1
                                                                : 2; }},
      1 << 20,
      [&] {
        return HitWriter([&](std::string& b, const core::LineHit& hit) {
          // Writes the text's size instead of the text, which keeps the expected output short.
          b +=
              std::to_string(hit.Line) + (hit.Complete ? " whole " : " head ") + std::to_string(hit.Text.size()) + "\n";
        });
      },
      out);
  // The head runs from byte 2 to byte 2,097,152, so it has 2,097,150 bytes and ends before the
  // NEEDLE that made the line a hit. "b NEEDLE" is 8 bytes and arrives whole.
  EXPECT_EQ(out.Text(), "1 head " + std::to_string(1'048'576 + 1'048'576 - 2) + "\n2 whole 8\n");
}

}  // namespace
}  // namespace tarnik::qor
