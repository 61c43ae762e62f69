// Result writers: a finished result by its shape, and the per-hit callbacks
// of a streaming search.
#include <algorithm>
#include <charconv>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "container/bulk_line_reader.h"
#include "container/document_access.h"
#include "core/text/filter_blocks.h"
#include "core/text/line_separator.h"
#include "opening/merged_source_map.h"
#include "investigation/investigation_engine.h"
#include "investigation/output/json_lines.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/output/result_writer.h"
#include "investigation/tally.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor::investigation {

namespace {

// How many hits with texts at hand are written between two looks at the cancel token.
constexpr size_t kCancelEvery = 1'024;
// Context lines gathered before they are read and written together, which bounds the list of line
// numbers and flags.
constexpr size_t kLineBatch = 65'536;
constexpr size_t kRecordBatch = 65'536;
constexpr size_t kBlockBatch = 4'096;
// Bytes of block text one batch renders at most, and the size from which a
// block is streamed to the writer on its own: memory stays bounded however
// long the blocks are.
constexpr int64_t kBlockBatchBytes = 32 << 20;
constexpr int64_t kDirectBlockBytes = 8 << 20;
// Serves both as the largest single read and as the amount of gathered text at which output is
// handed to the writer.
constexpr int64_t kReadPiece = 1 << 20;

// The file name (null when none) and printed number of a hit line. The name
// points into the map or at the display name, so nothing is copied per hit.
struct Located {
  const std::string* file;
  int64_t number;
};

Located Locate(int64_t line, const PrintOptions& print) {
  const MergedSourceMap* map = print.Parts.get();
  const FileNameChoice choice = print.FileNames;
  const std::string* part = nullptr;
  if (map != nullptr) {
    auto located = map->Locate(line);
    // The name must be one the map owns, because this pointer is used after the pair is gone.
    part = &located.first;
    line = located.second;
  }
  Located where{nullptr, line + 1};
  // This comes after the map lookup because the number is counted within the part even when the
  // name is not shown.
  if (choice == FileNameChoice::Never) return where;
  // A part is named under Default as well as Always; a single input is named under Always alone.
  if (part != nullptr) where.file = part;
  else if (choice == FileNameChoice::Always) where.file = &print.DisplayName;
  return where;
}

std::optional<std::string> Copy(const std::string* text) {
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

void AppendNumber(std::string& out, int64_t value) {
  // A 64-bit value needs at most 20 characters, a sign and 19 digits, so the conversion cannot run
  // out of room and its error needs no check.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The text form's "file:" and "number<TAB>" before a hit's text.
void AppendPrefix(std::string& out, const Located& where, bool with_line_number) {
  if (where.file != nullptr) {
    out += *where.file;
    out += ':';
  }
  if (with_line_number) {
    AppendNumber(out, where.number);
    out += '\t';
  }
}

void AppendLine(std::string& out, int64_t line, std::string_view text, const PrintOptions& print) {
  // Declared outside the branch because text becomes a view into it and is read until the end of
  // the function.
  std::string masked;
  if (print.Masker != nullptr) {
    // Only the text of the hit is masked. The file name and number are added afterwards and stay
    // as they are.
    masked = print.Masker->Apply(text);
    text = masked;
  }
  const Located where = Locate(line, print);
  if (print.Json()) {
    // Neither form adds a line end here; callers that write whole lines append it themselves.
    out += print.LineNumbers ? JsonLines::Hit(Copy(where.file), where.number, text)
                             : JsonLines::HitWithoutNumber(Copy(where.file), text);
    return;
  }
  AppendPrefix(out, where, print.LineNumbers);
  out += text;
}

// Reads a byte range of the scan source piece by piece and hands each line
// on, decoded and without its line end, so a block of any length is never
// held whole. A source that ends before the range does raises: the input
// changed under the run.
class RangeLines {
 public:
  // Both references must outlive this object. The separator is taken from the encoding, so line
  // ends are found in units of its width, and searching for the line feed alone covers both common
  // line endings, as Emit cuts a carriage return.
  RangeLines(core::IByteSource& source, const core::TextEncoding& encoding)
      : source_(source), encoding_(encoding), separator_(core::LineSeparator::For(encoding, core::NewlineStyle::Lf)) {}

  template <typename Sink>
  void Each(int64_t start, int64_t end, Sink&& sink) {
    // Holds the line not yet finished. If one piece ends in "ab\r" and the next starts with
    // "\ncd", the first leaves "ab\r" here, the second completes it, and the sink gets "ab" and
    // later "cd". A single line is therefore held whole, however long it is.
    std::string carry;
    std::string piece;
    int64_t position = start;
    while (position < end) {
      const int64_t want = std::min(kReadPiece, end - position);
      piece.resize(static_cast<size_t>(want));
      const int32_t got = source_.Read(position, std::as_writable_bytes(std::span(piece)));
      // A short read is fine and the loop goes on from where it ended; no bytes at all before the
      // end of the range means the source has shrunk.
      if (got <= 0) throw ShortRead(start, end, position);
      piece.resize(static_cast<size_t>(got));
      position += got;
      carry += piece;
      const auto bytes = std::as_bytes(std::span(carry));
      int64_t from = 0;
      for (;;) {
        const int64_t at = separator_.IndexOfSeparator(bytes, from);
        if (at < 0) break;
        Emit(bytes.subspan(static_cast<size_t>(from), static_cast<size_t>(at - from)), sink);
        from = at + separator_.UnitSize;
      }
      // The handed-on lines are removed in one go after the inner loop, since bytes is a view of
      // carry and must stay valid until then.
      carry.erase(0, static_cast<size_t>(from));
    }
    // The last line may have no line end. A range that does end in one leaves carry empty, so no
    // extra empty line is reported.
    if (!carry.empty()) Emit(std::as_bytes(std::span(carry)), sink);
  }

  static IoError ShortRead(int64_t start, int64_t end, int64_t at) {
    return IoError("the input changed while it was read: bytes " + std::to_string(start) + " to " +
                   std::to_string(end) + " end at " + std::to_string(at));
  }

 private:
  template <typename Sink>
  void Emit(std::span<const std::byte> line, Sink& sink) {
    // The carriage return is as wide as the line feed in this encoding, so one unit is cut.
    if (separator_.EndsWithCarriageReturn(line)) line = line.first(line.size() - separator_.UnitSize);
    sink(encoding_.Decode(line));
  }

  core::IByteSource& source_;
  const core::TextEncoding& encoding_;
  core::LineSeparator separator_;
};

struct Writers {
  core::OutputStream& writer;
  const PrintOptions& print;

  void Line(int64_t line, std::string_view text) const {
    std::string out;
    AppendLine(out, line, text, print);
    out += '\n';
    writer.Write(out);
  }
};

void WriteSequences(const InvestigationResult& result, core::OutputStream& writer, bool json,
                    const CancellationToken& cancel) {
  std::vector<int64_t> printed;
  for (const auto& sequence : result.Sequences) {
    cancel.ThrowIfCancelled();
    printed.assign(sequence.begin(), sequence.end());
    for (int64_t& line : printed) ++line;
    std::string out;
    if (json) {
      out = JsonLines::Sequence(printed);
    } else {
      for (size_t i = 0; i < printed.size(); ++i) {
        if (i > 0) out += '\t';
        AppendNumber(out, printed[i]);
      }
    }
    out += '\n';
    writer.Write(out);
  }
}

// Settles the byte range of each block, groups the ranges into batches, then writes the batches in
// order while the following one is rendered in the background. At most two batches of rendered
// text exist at a time.
void WriteBlocks(const InvestigationResult& result, core::DocumentSession& session, const Writers& w,
                 const CancellationToken& cancel) {
  // Needed beyond saving work: the first background task below reads batches[0], which would not
  // exist.
  if (result.Blocks.empty()) return;
  core::IByteSource& source = DocumentAccess::ScanSource(session);
  const core::TextEncoding& encoding = session.Document().Encoding();
  std::vector<ByteRange> ranges;
  // The ranges found by the search are used when there is one for each block; otherwise they are
  // worked out from the line numbers.
  if (result.BlockBytes && result.BlockBytes->size() == result.Blocks.size()) {
    ranges = *result.BlockBytes;
  } else {
    const BulkLineReader reader = BulkLineReader::For(session);
    const int64_t total = session.Document().TotalLines().value_or(0);
    for (const BlockRange& r :
         InvestigationEngine::BlockByteRanges(reader, result.Blocks, total, session.Source().Length(), cancel)) {
      ranges.push_back({r.Start, r.End});
    }
  }

  // Batches of up to 4,096 blocks and 32 MiB of text; a block of 8 MiB or
  // more is a batch of its own, streamed straight to the writer.
  struct Batch {
    // A half-open range of block indexes.
    size_t from, to;
    bool direct;
  };
  std::vector<Batch> batches;
  for (size_t i = 0; i < ranges.size();) {
    const int64_t size = ranges[i].End - ranges[i].Start;
    if (size >= kDirectBlockBytes) {
      batches.push_back({i, i + 1, true});
      ++i;
      continue;
    }
    size_t j = i;
    int64_t bytes = 0;
    while (j < ranges.size() && j - i < kBlockBatch) {
      const int64_t next = ranges[j].End - ranges[j].Start;
      // Blocks of 7 MiB go four to a batch, since a fifth would make 35 MiB. A large block also
      // ends the batch, to become its own in the next round. The first block is always taken, as
      // the check above has ruled out a large one, so j moves past i and the outer loop advances.
      if (next >= kDirectBlockBytes || (j > i && bytes + next > kBlockBatchBytes)) break;
      bytes += next;
      ++j;
    }
    batches.push_back({i, j, false});
    i = j;
  }

  // Appends block k's lines to `out`, calling `after_line` after each.
  auto render_block = [&](size_t k, std::string& out, const auto& after_line) {
    // Each call has its own reader state, but blocks rendered in parallel share source and
    // encoding, so both must allow use from several threads at once.
    RangeLines lines(source, encoding);
    // Only the first line number is stored with the block; the rest follow by counting the lines
    // as they are read.
    int64_t line = result.Blocks[k].First;
    lines.Each(ranges[k].Start, ranges[k].End, [&](std::string&& text) {
      AppendLine(out, line++, text, w.print);
      out += '\n';
      after_line();
    });
  };
  auto render = [&](const Batch& batch) {
    std::vector<std::string> rendered(batch.to - batch.from);
    // A direct batch yields one empty string as its text would be too much to hold; the writing
    // loop below streams it instead.
    if (batch.direct) return rendered;
    tbb::parallel_for(size_t{0}, rendered.size(), [&](size_t i) {
      cancel.ThrowIfCancelled();
      render_block(batch.from + i, rendered[i], [] {});
    });
    return rendered;
  };
  auto separator = [&](size_t k) {
    // k counts over the whole result and not within a batch, so just the very first block goes
    // without the separator. JSON output has none, which keeps each line a JSON value.
    if (k > 0 && !w.print.Json()) w.writer.Write(std::string_view("--\n"));
  };

  // The next batch is rendered on the pool while this one is written (the
  // group, destroyed first, waits for it on every path).
  std::vector<std::string> next;
  tbb::task_group ahead;
  ahead.run([&] { next = render(batches[0]); });
  for (size_t b = 0; b < batches.size(); ++b) {
    cancel.ThrowIfCancelled();
    // The task assigns next, so it must have ended before next is moved out, and next must be
    // moved out before another task is started.
    ahead.wait();
    std::vector<std::string> rendered = std::move(next);
    // b is captured by value because the loop raises it while the task may still be running.
    if (b + 1 < batches.size()) ahead.run([&, b] { next = render(batches[b + 1]); });
    const Batch& batch = batches[b];
    if (batch.direct) {
      separator(batch.from);
      std::string out;
      // Streams on this thread, handing text over whenever about 1 MiB has gathered, while the
      // next batch is rendered.
      render_block(batch.from, out, [&] {
        if (out.size() >= static_cast<size_t>(kReadPiece)) {
          w.writer.Write(out);
          out.clear();
        }
      });
      w.writer.Write(out);
      continue;
    }
    for (size_t i = 0; i < rendered.size(); ++i) {
      separator(batch.from + i);
      w.writer.Write(rendered[i]);
      // Swapping with an empty string gives the memory back at once; clearing would keep the
      // capacity until the whole batch is done.
      std::string().swap(rendered[i]);
    }
  }
}

void WriteRecords(const InvestigationResult& result, const Writers& w, const CancellationToken& cancel) {
  if (result.Records.empty()) return;
  const RecordFormatter* formatter = w.print.Formatter.get();
  const MergedSourceMap* map = w.print.Parts.get();
  // Checked after the empty case, so a result without records passes even when there is no
  // formatter.
  if (formatter == nullptr) throw InvalidOperationError("records are written with the formatter that made them");
  for (size_t from = 0; from < result.Records.size(); from += kRecordBatch) {
    cancel.ThrowIfCancelled();
    const size_t to = std::min(result.Records.size(), from + kRecordBatch);
    std::vector<std::string> rendered(to - from);
    // Records are rendered in any order, but each goes to its own slot, so the output keeps the
    // order of the result.
    tbb::parallel_for(from, to, [&](size_t i) {
      const FormatRecord& record = result.Records[i];
      std::optional<std::string> file;
      int64_t line = record.Line;
      if (map != nullptr) {
        auto [name, within] = map->Locate(line);
        file = name;
        line = within;
      } else {
        // The formatter gets a name whatever FileNames says; that choice governs hit lines and is
        // not consulted for records.
        file = w.print.DisplayName;
      }
      const OutputMasker* masker = w.print.Masker.get();
      rendered[i - from] = w.print.Json() ? JsonLines::Record(formatter->JsonPairs(record, file, line + 1, masker))
                                          : formatter->Render(record, file, line + 1, masker);
    });
    std::string out;
    for (const std::string& line : rendered) {
      out += line;
      out += '\n';
    }
    w.writer.Write(out);
  }
}

// Without context the lines are written in the order of the result, from kept texts if there is
// one for each line, else read again by offset. With context they are sorted, widened into groups
// and read in batches.
void WriteLines(const InvestigationResult& result, core::DocumentSession& session, const Writers& w,
                const CancellationToken& cancel) {
  if (result.Lines.empty()) return;
  if (result.OutputContext <= 0) {
    if (result.Texts && result.Texts->size() == result.Lines.size()) {
      for (size_t i = 0; i < result.Lines.size(); ++i) {
        if (i % kCancelEvery == 0) cancel.ThrowIfCancelled();
        w.Line(result.Lines[i], (*result.Texts)[i]);
      }
      return;
    }
    const BulkLineReader reader = BulkLineReader::For(session);
    // Offsets recorded by the search spare the lookup, but only when there is one for each line.
    std::vector<int64_t> offsets = result.Hits.size() == result.Lines.size()
                                       ? result.Hits
                                       : reader.LinesToOffsets(result.Lines, {}, cancel);
    // Pairs texts with line numbers by position, so the reader must return one text for each
    // offset, in the order given.
    size_t i = 0;
    for (auto& batch : reader.ReadLines(std::move(offsets), {}, cancel)) {
      for (std::string& text : batch) w.Line(result.Lines[i++], text);
    }
    return;
  }
  // Groups are built from ascending lines, and the result itself is left in its own order, hence
  // the copy.
  std::vector<int64_t> sorted = result.Lines;
  std::sort(sorted.begin(), sorted.end());
  const int64_t total = session.Document().TotalLines().value_or(0);
  const std::vector<core::FilterBlock> groups = core::FilterBlocks::Build(sorted, result.OutputContext, total);
  const BulkLineReader reader = BulkLineReader::For(session);
  std::vector<int64_t> lines;
  std::vector<char> marked;
  auto flush = [&] {
    if (lines.empty()) return;
    cancel.ThrowIfCancelled();
    std::vector<int64_t> offsets = reader.LinesToOffsets(lines, {}, cancel);
    size_t i = 0;
    for (auto& batch : reader.ReadLines(std::move(offsets), {}, cancel)) {
      for (std::string& text : batch) {
        if (marked[i] && !w.print.Json()) w.writer.Write(std::string_view("--\n"));
        w.Line(lines[i], text);
        ++i;
      }
    }
    lines.clear();
    marked.clear();
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    for (int64_t line = groups[g].StartLine; line <= groups[g].EndLine; ++line) {
      lines.push_back(line);
      marked.push_back(g > 0 && line == groups[g].StartLine ? 1 : 0);
      if (lines.size() == kLineBatch) flush();
    }
  }
  // Writes what is left below a full batch; flush does nothing when the last batch came out even.
  flush();
}

// The decoded text of a streamed hit: its bytes when they are the whole
// line, else the line read again through the reader, one caller at a time.
std::string TextOfHit(const core::TextEncoding& encoding, std::span<const std::byte> bytes, bool complete,
                      int64_t offset, const BulkLineReader* reader, std::mutex& lock, const CancellationToken& cancel) {
  if (complete) return encoding.Decode(bytes);
  if (reader == nullptr) throw InvalidOperationError("a cut line needs a line reader");
  // The reader is shared by the callers of a streaming search, so reading again is done by one at
  // a time. Whole lines return above without waiting for the lock.
  std::lock_guard guard(lock);
  for (auto& batch : reader->ReadLines(std::vector<int64_t>{offset}, {}, cancel)) {
    if (!batch.empty()) return std::move(batch.front());
  }
  return {};
}

}  // namespace

// Gives the line as WriteLines would print it, but without a line end.
std::string ResultWriter::FormatLine(int64_t line, std::string_view text, const PrintOptions& print) {
  std::string out;
  AppendLine(out, line, text, print);
  return out;
}

void ResultWriter::WriteRankingAsync(const InvestigationResult& result, core::OutputStream& writer,
                                     const PrintOptions& print) {
  if (print.Csv()) {
    // Only the fields filled here are handed on, with the number of ranked entries standing as the
    // count of unique values.
    TallyResult tally;
    tally.Top = result.Ranking;
    tally.TotalMatches = result.RankingTotal;
    tally.UniqueValues = static_cast<int32_t>(result.Ranking.size());
    writer.Write(Tally::ToCsv(tally, print.KeyName.value_or("value")));
    return;
  }
  std::string out;
  for (const TallyEntry& entry : result.Ranking) {
    if (print.Json()) {
      out += JsonLines::Tally(entry.Value, entry.Count);
    } else {
      out += entry.Value;
      out += '\t';
      AppendNumber(out, entry.Count);
      out += '\t';
      // The third column is the share of all matches in percent: 3 of 8 gives 37.5. A total below
      // one would mean dividing by zero, so it prints a fixed zero.
      out += result.RankingTotal < 1
                 ? std::string("0.00")
                 : FormatF2(static_cast<double>(entry.Count) * 100.0 / static_cast<double>(result.RankingTotal));
    }
    out += '\n';
    if (out.size() >= static_cast<size_t>(kReadPiece)) {
      writer.Write(out);
      out.clear();
    }
  }
  writer.Write(out);
}

// Must run before anything else is written, as the mark counts only at the very start of a file.
// The header is left out for JSON, where a row of column names would not be a JSON line.
void ResultWriter::WriteHeadAsync(core::OutputStream& writer, const PrintOptions& print, bool records) {
  if (print.ByteOrderMark) writer.Write(std::string_view("\xEF\xBB\xBF"));
  if (records && print.CsvHeader && !print.Json()) writer.Write(RecordFormatter::Header(*print.CsvHeader) + "\n");
}

void ResultWriter::WriteAsync(const InvestigationResult& result, core::DocumentSession& session,
                              core::OutputStream& writer, const PrintOptions& print, const CancellationToken& cancel) {
  WriteHeadAsync(writer, print, result.Shape == PipelineShape::Records);
  const Writers w{writer, print};
  switch (result.Shape) {
    case PipelineShape::Ranking:
      WriteRankingAsync(result, writer, print);
      return;
    case PipelineShape::Sequences:
      WriteSequences(result, writer, print.Json(), cancel);
      return;
    case PipelineShape::Blocks:
      WriteBlocks(result, session, w, cancel);
      return;
    case PipelineShape::Records:
      WriteRecords(result, w, cancel);
      return;
    default:
      // Every remaining shape is written as plain hit lines.
      WriteLines(result, session, w, cancel);
      return;
  }
}

std::string ResultWriter::ReadRange(core::IByteSource& source, int64_t start, int64_t end) {
  // An end before the start gives an empty string instead of a huge size from the negative
  // difference.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(end - start, 0)), '\0');
  int64_t filled = 0;
  while (filled < static_cast<int64_t>(bytes.size())) {
    // A read may return fewer bytes than asked for, so each one continues where the last stopped.
    const int32_t n = source.Read(start + filled, std::as_writable_bytes(std::span(bytes)).subspan(static_cast<size_t>(filled)));
    if (n <= 0) throw RangeLines::ShortRead(start, end, start + filled);
    filled += n;
  }
  return bytes;
}

std::vector<std::string> ResultWriter::SplitLines(std::string_view bytes, const core::TextEncoding& encoding) {
  // Decoding comes first so that the line feed can be searched for as a single character, whatever
  // the width of the encoding's units.
  const std::string text = encoding.Decode(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line end adds no empty line, while an empty line in between is kept: "a\r\n\r\nb\n"
  // gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      std::string_view last(text.data() + start, text.size() - start);
      if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
      lines.emplace_back(last);
      break;
    }
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The callback holds its own copy of the print options but only refers to the encoding, the reader
// and the lock, so those three must outlive it. Output goes to the buffer the caller passes in,
// and the lock is taken just to read a cut line again.
HitWriter ResultWriter::HitWriterFor(const core::TextEncoding& encoding, const PrintOptions& print,
                                     const BulkLineReader* reader, std::mutex& lock, const CancellationToken& cancel) {
  const bool utf8 = encoding.CodePage() == core::CodePage::Utf8;
  // Names are UTF-8 already: a part name or the display name is appended as
  // it is, without a copy per hit.
  return [&encoding, print, reader, &lock, cancel, utf8](std::string& out, const core::LineHit& hit) {
    const OutputMasker* masker = print.Masker.get();
    const Located where = Locate(hit.Line, print);
    const std::span<const std::byte> bytes = hit.Text;
    const bool complete = hit.Complete;
    // The line as it is when its bytes are the whole line and valid UTF-8;
    // else decoded (and masked) as the collected road has it.
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string decoded;
    std::string_view text = raw;
    // The validity check scans the whole line and so stands last, reached when the cheaper
    // conditions already hold.
    if (!(complete && masker == nullptr && utf8 && core::utf8::IsValid(raw))) {
      decoded = TextOfHit(encoding, bytes, complete, hit.Offset, reader, lock, cancel);
      // Masking works on the whole decoded line, so a match that lies beyond the cut is covered
      // too.
      if (masker != nullptr) decoded = masker->Apply(decoded);
      text = decoded;
    }
    if (print.Json()) {
      // A null number tells AppendHit to leave it out, matching HitWithoutNumber in the collected
      // form.
      JsonLines::AppendHit(out, where.file, print.LineNumbers ? &where.number : nullptr, text);
    } else {
      AppendPrefix(out, where, print.LineNumbers);
      out += text;
    }
    out += '\n';
  };
}

HitWriter ResultWriter::RecordWriterFor(const core::TextEncoding& encoding, const PrintOptions& print,
                                        const BulkLineReader* reader, std::mutex& lock,
                                        const std::function<void(int32_t)>& record_counter,
                                        const CancellationToken& cancel) {
  // Raised when the callback is made, so a missing formatter shows before the search delivers its
  // first hit.
  if (print.Formatter == nullptr) throw InvalidOperationError("records are written with the formatter that made them");
  return [&encoding, print, reader, &lock, record_counter, cancel](std::string& out, const core::LineHit& hit) {
    const RecordFormatter& formatter = *print.Formatter;
    const OutputMasker* masker = print.Masker.get();
    const int64_t line = hit.Line;
    // The text is extracted unmasked and the masker is passed on to the formatter. Masking digits
    // first would turn "code=42" into "code=##", and a pattern such as code=(\d+) would no longer
    // match.
    std::string text = TextOfHit(encoding, hit.Text, hit.Complete, hit.Offset, reader, lock, cancel);
    std::optional<std::string> file = print.DisplayName;
    int64_t shown = line;
    if (print.Parts != nullptr) {
      auto [name, within] = print.Parts->Locate(line);
      file = name;
      shown = within;
    }
    int32_t written = 0;
    // One hit can yield several records or none, so records are counted apart from hits.
    for (const FormatRecord& record : formatter.Extract(line, text)) {
      out += print.Json() ? JsonLines::Record(formatter.JsonPairs(record, file, shown + 1, masker))
                          : formatter.Render(record, file, shown + 1, masker);
      out += '\n';
      ++written;
    }
    // A hit without records reports nothing, and the counter itself may be empty, which would
    // throw if called.
    if (written >= 1 && record_counter) record_counter(written);
  };
}

}  // namespace tarnik::qor::investigation
