#include "core/text/output_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnik::core {
namespace {

// The writes that reach the stream below, one string each, and its flushes.
class Recorder final : public OutputStream {
 public:
  void Write(std::span<const std::byte> bytes) override {
    writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  using OutputStream::Write;

  std::vector<std::string> writes;
};

// Small writes reach the stream below together, in pieces of at most the
// buffer's size; a large one goes straight on after what was collected
// before it; every byte arrives once and in order.
TEST(OutputWriter, CollectsSmallWritesAndPassesLargeOnes) {
  Recorder below;
  OutputWriter writer(below);
  std::mt19937 random(3);
  std::string all;
  for (int i = 0; i < 2'000; ++i) {
    const size_t size = i % 97 == 0 ? OutputWriter::kBufferSize + random() % 100'000 : random() % 300;
    const std::string piece(size, static_cast<char>('a' + i % 26));
    writer.Write(piece);
    all += piece;
  }
  writer.Flush();
  std::string arrived;
  for (size_t i = 0; i < below.writes.size(); ++i) {
    arrived += below.writes[i];
    // Collected as full as it gets: a piece went on alone only when the
    // next would not have fitted beside it.
    if (i > 0) {
      EXPECT_GT(below.writes[i - 1].size() + below.writes[i].size(), OutputWriter::kBufferSize) << i;
    }
  }
  EXPECT_EQ(arrived, all);
}

// Nothing is written before the buffer fills or the writer is flushed or
// closed; a failed write is not tried again by the next flush, and closing
// leaves the stream below open.
TEST(OutputWriter, WritesOnlyWhenFullOrFlushedAndNeverTwice) {
  class Failing final : public OutputStream {
   public:
    void Write(std::span<const std::byte>) override {
      ++attempts;
      throw IoError("no room");
    }
    using OutputStream::Write;
    void Close() override { closed = true; }
    int attempts = 0;
    bool closed = false;
  };
  Failing below;
  OutputWriter writer(below);
  writer.WriteLine("first");
  EXPECT_EQ(below.attempts, 0);
  EXPECT_THROW(writer.Flush(), IoError);
  EXPECT_EQ(below.attempts, 1);
  writer.Close();
  EXPECT_EQ(below.attempts, 1) << "the failed bytes were written again";
  EXPECT_FALSE(below.closed);

  Recorder recorded;
  OutputWriter lines(recorded);
  lines.WriteLine("a");
  lines.Write(std::string_view("b"));
  EXPECT_TRUE(recorded.writes.empty());
  lines.Close();
  EXPECT_EQ(recorded.writes, std::vector<std::string>{"a\nb"});
}

}  // namespace
}  // namespace tarnik::core
