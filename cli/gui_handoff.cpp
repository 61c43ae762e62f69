/*
 * Turns a finished pipeline run into a binary result file. From decides whether the run can be
 * handed over and copies the needed snapshots, WriteTemp creates the file, and Write encodes the
 * hand-off into it through Encoder's buffer. CheckCounts runs in WriteTemp before the file exists
 * and again in Write, so a direct caller of Write is also refused before the first byte goes out.
 */
#include "cli/gui_handoff.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "cli/gui_replay_plan.h"
#include "core/files/temporary_file.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::cli {
namespace {

using investigation::OffsetLine;

constexpr size_t kWriteBuffer = 1 << 20;

// Collects the encoding in a 1 MiB buffer in front of the stream.
class Encoder {
 public:
  // There is no flush on destruction: whoever uses the encoder has to call Flush at the end, or
  // the last part of the buffer is lost.
  explicit Encoder(core::OutputStream& stream) : stream_(stream) { buffer_.reserve(kWriteBuffer); }

  template <typename T>
  void Number(T value) {
    le::Append(buffer_, value);
    if (buffer_.size() >= kWriteBuffer) Flush();
  }
  void Bool(bool value) { Number<uint8_t>(value ? 1 : 0); }
  void Count(size_t count) { Number<int32_t>(GuiHandoff::CountField(count)); }
  // The UTF-8 byte count in seven-bit groups, lowest first, then the bytes.
  void Text(std::string_view text) {
    uint64_t length = text.size();
    // The loop runs at least once, so an empty text still writes its length as one zero byte. A
    // length of 300 gives AC 02: the low seven bits are 2C, marked with 80 because 2 remains.
    do {
      uint8_t group = length & 0x7F;
      length >>= 7;
      if (length != 0) group |= 0x80;
      buffer_.push_back(static_cast<char>(group));
    } while (length != 0);
    buffer_.append(text);
    if (buffer_.size() >= kWriteBuffer) Flush();
  }
  void Pairs(const std::vector<OffsetLine>& pairs) {
    // Offset and line alternate here, unlike in a stage, where the hits come first and the lines
    // after them.
    Count(pairs.size());
    for (const OffsetLine& pair : pairs) {
      Number<int64_t>(pair.Offset);
      Number<int64_t>(pair.Line);
    }
  }
  void Flush() {
    stream_.Write(buffer_);
    buffer_.clear();
  }

 private:
  core::OutputStream& stream_;
  std::string buffer_;
};

// Every count the file will carry, checked before the file is created.
void CheckCounts(const GuiHandoff& handoff) {
  // The results are dropped; the calls are made for the exception they throw on a count that is
  // too large.
  GuiHandoff::CountField(handoff.Stages.size());
  for (const HandoffStage& stage : handoff.Stages) {
    GuiHandoff::CountField(stage.Hits.size());
    // Write stores one count for both lists, so unequal lengths would shift the fields that follow
    // for a reader.
    if (stage.Lines.size() != stage.Hits.size()) {
      throw InvalidOperationError("hand-off stage with " + std::to_string(stage.Hits.size()) + " hits and " +
                                  std::to_string(stage.Lines.size()) + " line numbers");
    }
  }
  if (handoff.Tally) GuiHandoff::CountField(handoff.Tally->Top.size());
  if (handoff.Pairs) GuiHandoff::CountField(handoff.Pairs->size());
  if (handoff.Sequences) {
    GuiHandoff::CountField(handoff.Sequences->size());
    for (const auto& sequence : *handoff.Sequences) GuiHandoff::CountField(sequence.size());
  }
}

}  // namespace

int32_t GuiHandoff::CountField(size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw UnsupportedError("the result is too large to hand to RuvEzad (the app): " +
                           FormatN0(static_cast<int64_t>(count)) + " items, at most 2,147,483,647 / " +
                           "結果が大きすぎて RuvEzad（GUI）に渡せません: " + FormatN0(static_cast<int64_t>(count)) +
                           " 件（最大 2,147,483,647 件）");
  }
  return static_cast<int32_t>(count);
}

std::optional<GuiHandoff> GuiHandoff::From(const qor::PipelineSpec& spec,
                                           const investigation::InvestigationResult& result, int64_t source_length,
                                           int64_t total_lines, int64_t elapsed_ticks) {
  // Plan indices address the snapshots by stage position, which holds only when there is one
  // snapshot for each stage.
  if (!result.Stages || result.Stages->size() != spec.Stages.size()) return std::nullopt;
  const GuiReplayPlan plan = GuiReplayPlan::From(spec, std::nullopt);
  if (!plan.CanReplay() || plan.HasShape()) return std::nullopt;
  const std::vector<investigation::StageSnapshot>& snapshots = *result.Stages;
  const auto in_range = [&](int32_t index) { return index >= 0 && static_cast<size_t>(index) < snapshots.size(); };

  GuiHandoff handoff;
  for (int32_t index : plan.StageIndices) {
    // Only a seq-range start has a replayed stage outside the pipeline, and
    // its range gives the plan a shape.
    if (!in_range(index)) return std::nullopt;
    const investigation::StageSnapshot& snapshot = snapshots[static_cast<size_t>(index)];
    handoff.Stages.push_back({snapshot.Hits, snapshot.Lines, snapshot.Truncated});
  }
  // Without a stage after the replayed ones the hand-off is still made, with its three optional
  // results unset.
  if (in_range(plan.NextIndex)) {
    const investigation::StageSnapshot& next = snapshots[static_cast<size_t>(plan.NextIndex)];
    if (plan.TallyKey) {
      handoff.Tally = next.Tally;
    } else if (plan.TextStage && plan.TextStage->Is<qor::SortStage>()) {
      std::vector<OffsetLine> pairs;
      // The shorter list sets the length, so nothing is read past an end: three hits with two
      // lines give two pairs.
      const size_t n = std::min(next.Hits.size(), next.Lines.size());
      pairs.reserve(n);
      for (size_t i = 0; i < n; ++i) pairs.push_back({next.Hits[i], next.Lines[i]});
      handoff.Pairs = std::move(pairs);
    } else if (plan.TextStage && plan.TextStage->Is<qor::SeqStage>()) {
      // A sequence stage without recorded sequences hands over an empty list, which is written as
      // kind 2 with count 0 and so differs from no following result.
      handoff.Sequences = next.Sequences.value_or(std::vector<std::vector<OffsetLine>>{});
    }
  }
  handoff.SourceLength = source_length;
  handoff.TotalLines = total_lines;
  handoff.ElapsedTicks = elapsed_ticks;
  return handoff;
}

void GuiHandoff::Write(const GuiHandoff& handoff, core::OutputStream& stream) {
  CheckCounts(handoff);
  Encoder out(stream);
  for (char c : kMagic) out.Number<uint8_t>(static_cast<uint8_t>(c));
  out.Number<int32_t>(kVersion);
  out.Number<int64_t>(handoff.SourceLength);
  out.Number<int64_t>(handoff.TotalLines);
  out.Number<int64_t>(handoff.ElapsedTicks);
  out.Count(handoff.Stages.size());
  // The single hit count serves both arrays. A stage of n hits takes 5 + 16n bytes, so two hits
  // take 37.
  for (const HandoffStage& stage : handoff.Stages) {
    out.Bool(stage.Truncated);
    out.Count(stage.Hits.size());
    for (int64_t hit : stage.Hits) out.Number<int64_t>(hit);
    for (int64_t line : stage.Lines) out.Number<int64_t>(line);
  }
  out.Bool(handoff.Tally.has_value());
  if (handoff.Tally) {
    const investigation::TallyResult& tally = *handoff.Tally;
    out.Number<int64_t>(tally.TotalMatches);
    out.Number<int64_t>(tally.ScannedLines);
    out.Number<int32_t>(tally.UniqueValues);
    out.Number<int64_t>(tally.OtherCount);
    out.Bool(tally.Truncated);
    out.Number<int64_t>(tally.DroppedMatches);
    out.Count(tally.Top.size());
    for (const investigation::TallyEntry& entry : tally.Top) {
      out.Text(entry.Value);
      out.Number<int64_t>(entry.Count);
    }
  }
  // One byte tells the reader what follows: 1 for pairs, 2 for sequences, 0 for neither. Pairs are
  // tested first and would win if both were set.
  if (handoff.Pairs) {
    out.Number<uint8_t>(1);
    out.Pairs(*handoff.Pairs);
  } else if (handoff.Sequences) {
    out.Number<uint8_t>(2);
    out.Count(handoff.Sequences->size());
    for (const auto& sequence : *handoff.Sequences) out.Pairs(sequence);
  } else {
    out.Number<uint8_t>(0);
  }
  out.Flush();
}

std::string GuiHandoff::WriteTemp(const GuiHandoff& handoff) {
  CheckCounts(handoff);
  std::error_code ec;
  // Both steps report through the same error code, and the second runs only if the first
  // succeeded. Making the folder absolute keeps the returned path valid for a process with another
  // working directory.
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (!ec) folder = std::filesystem::absolute(folder, ec);
  if (ec) throw IoError("no temporary folder for the viewer's result file: " + ec.message());
  const std::string path = (folder / ("zkq-open-" + RandomHex(16) + ".zkqh")).string();
  // The file holds text of the searched files and lies in a shared folder:
  // only its owner may read it, and nothing already there (a planted link
  // or file) is ever opened in its place. A file that could not be written
  // whole goes again.
  std::optional<core::TemporaryFile> file = core::TemporaryFile::TryCreate(path, 0600);
  // The stream takes ownership of a duplicate descriptor, so closing it leaves the temporary
  // file's own descriptor alone.
  PosixFile written = file ? FileHandle(file->Descriptor()).Duplicate() : PosixFile();
  if (!written.IsOpen()) {
    // Saved at once, because building the message may overwrite errno.
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      throw AccessDeniedError("cannot create the viewer's result file: " + path + ": " + std::strerror(error));
    }
    throw IoError("cannot create the viewer's result file: " + path + ": " + std::strerror(error));
  }
  {
    core::FileOutputStream stream(written.Release(), path);
    Write(handoff, stream);
    stream.Close();
  }
  // Reached only after writing and closing have both succeeded. An exception before this point
  // leaves the file uncommitted, and it is removed.
  file->Commit();
  return path;
}

}  // namespace tarnik::qor::cli
