#include "investigation/output/replayed_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text/byte_stream.h"

namespace tarnik::qor::investigation {
namespace {

// A run's whole output: lines that differ from each other.
std::string WholeOutput() {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += std::to_string(i) + "\tline " + std::to_string(i * 7919 % 10007) + "\n";
  return text;
}

// One attempt: writes `text` in pieces of `piece` bytes and stops after
// `stop` bytes (a failure met there); what it leaves written.
ReplayedOutput::Written Attempt(core::OutputStream& sink, const ReplayedOutput::Written& before,
                                const std::string& text, size_t piece, size_t stop) {
  ReplayedOutput output(sink, before);
  for (size_t at = 0; at < stop; at += piece) {
    output.Write(std::string_view(text).substr(at, std::min(piece, stop - at)));
  }
  if (stop == text.size()) output.CheckComplete();
  return output.Now();
}

// Whatever an attempt met its failure after, and however the attempts cut
// their writes, the output of the next attempt completes it exactly.
TEST(ReplayedOutputTest, TheNextAttemptCompletesTheOutputExactly) {
  const std::string whole = WholeOutput();
  struct Case {
    size_t stop;
    size_t first_piece;
    size_t second_piece;
  } cases[] = {
      {0, 100, 100},           {1, 1, 4096},          {100, 7, 1},
      {4096, 4096, 4096},      {4097, 4096, 333},     {10'000, 5000, 7},
      {whole.size() - 1, 64, 65'536}, {whole.size(), 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stop) + " " + std::to_string(c.first_piece) + " " + std::to_string(c.second_piece));
    core::StringOutputStream sink;
    const ReplayedOutput::Written written = Attempt(sink, {}, whole, c.first_piece, c.stop);
    EXPECT_EQ(written.Bytes, static_cast<int64_t>(c.stop));
    EXPECT_EQ(sink.Contents(), whole.substr(0, c.stop));
    Attempt(sink, written, whole, c.second_piece, whole.size());
    EXPECT_EQ(sink.Contents(), whole);
  }
}

// A second attempt that fails before the first one's end leaves the first
// one's account; a third attempt still completes the output.
TEST(ReplayedOutputTest, AnAttemptThatStopsEarlierKeepsWhatWasWritten) {
  const std::string whole = WholeOutput();
  core::StringOutputStream sink;
  const ReplayedOutput::Written first = Attempt(sink, {}, whole, 1000, 9000);
  const ReplayedOutput::Written second = Attempt(sink, first, whole, 300, 2000);
  EXPECT_EQ(second.Bytes, 9000);
  EXPECT_EQ(second.Tail, first.Tail);
  const ReplayedOutput::Written third = Attempt(sink, second, whole, 777, 12'000);
  EXPECT_EQ(third.Bytes, 12'000);
  Attempt(sink, third, whole, 4096, whole.size());
  EXPECT_EQ(sink.Contents(), whole);
}

// Other bytes where bytes were already written (the text changed between
// the attempts), or fewer of them: the attempt fails and writes nothing more.
TEST(ReplayedOutputTest, OtherBytesThanTheWrittenOnesFail) {
  const std::string whole = WholeOutput();
  struct Case {
    const char* name;
    size_t changed_at;  // in the second attempt's output
    size_t second_stop;
    bool fails;
  } cases[] = {
      {"the last byte written differs", 8999, 0, true},
      {"a byte in the compared tail differs", 9000 - ReplayedOutput::kCompared, 0, true},
      {"a byte after what was written differs", 9000, 0, false},
      {"the attempt ends before what was written", whole.size(), 8999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::StringOutputStream sink;
    const ReplayedOutput::Written written = Attempt(sink, {}, whole, 512, 9000);
    std::string second = whole;
    if (c.changed_at < second.size()) second[c.changed_at] = '#';
    const size_t stop = c.second_stop > 0 ? c.second_stop : second.size();
    if (c.fails) {
      EXPECT_THROW(
          {
            ReplayedOutput output(sink, written);
            output.Write(std::string_view(second).substr(0, stop));
            output.CheckComplete();
          },
          OutputDivergedError);
      EXPECT_EQ(sink.Contents(), whole.substr(0, 9000));
    } else {
      Attempt(sink, written, second, 512, second.size());
      EXPECT_EQ(sink.Contents(), second);
    }
  }
}

}  // namespace
}  // namespace tarnik::qor::investigation
