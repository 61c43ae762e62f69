// The one line loop of every search: large reads of a byte source, complete
// lines handed to the matcher chosen once per scan (a byte literal, a clue in
// front of the expression, or the expression alone), the expression held to
// a line's first 64 KiB, lines numbered only as far as hits need, and every
// hit reported to a sink that is a template parameter, so no hit costs an
// indirect call in the loop itself.
//
// What is searched and how is one value, LineScan. Its Road says which of
// two readings of long lines and of an inverted clue search the scan keeps:
// the first search of a file reads along once, emits a long line whole and
// counts its own hits; later scans of the engine hold at most a megabyte of a
// line, emit its head and share one hit limit between their tasks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/clue_finder.h"
#include "core/search/hit_limit.h"
#include "core/search/line_hit.h"
#include "core/search/line_walk.h"
#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_options.h"
#include "core/search/search_plan.h"
#include "core/text/byte_source.h"
#include "core/text/line_separator.h"
#include "core/text/long_line.h"
#include "core/text/newline_counter.h"
#include "core/text/text_encoding.h"
#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"
#include "runtime/errors.h"

namespace tarnik::core {

// A stretch of text to search: [Start, End) beginning at a line start, the
// number of its first line, and (in a line-shape plan) the container block
// whose lines it holds.
struct BlockRange {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t FirstLine = 0;
  int32_t Block = -1;
  bool operator==(const BlockRange&) const = default;
  std::string ToString() const;
};

// Line checkpoints of the text a read-along scan reads, gathered in the same
// pass: the caller gets a line index without a second scan.
struct RawGrepIndexMarks {
  int32_t BlockLines = 256;
  // [0] is the start offset; then the offset just after every BlockLines-th
  // line end (the start of lines BlockLines, 2 x BlockLines, ...).
  std::vector<int64_t> Checkpoints;
  int64_t Separators = 0;          // line ends counted
  bool EndsWithSeparator = false;  // the last byte read ends a line
  int64_t BytesCovered = 0;        // the marks describe [start, start + BytesCovered)
};

// The two readings a scan can keep where the first search and the later
// scans have always differed (see LineScan).
enum class ScanRoad : uint8_t {
  // Later scans: a line of a megabyte or more is tested on its head (an
  // expression on its first 64 KiB through the ordinary line test, a literal
  // on all of it) and reported as its first bytes, incomplete; an inverted
  // search tests every line as it is; the hits count against a HitLimit that
  // may be shared, so a scan stops once an (N+1)-th hit exists.
  Later,
  // The first search: a line longer than a read block (ZK_BLOCK) is read on
  // with every byte shown to the observer, tested by the literal over its
  // whole length or by the expression on its first 64 KiB, and reported
  // whole; an inverted search also lets its clue propose the lines to test,
  // and gives the clue up as a forward search does; the scan stops at exactly
  // the options' limit.
  ReadAlong,
};

// What one scan searches and how: the value every driver fills in.
struct LineScan {
  IByteSource* Source = nullptr;
  const TextEncoding* Encoding = nullptr;
  LineSeparator Separator;
  PreparedSearch* Search = nullptr;
  bool Invert = false;
  // Hits on the lines it names are left out before they count against the
  // limit. Called once per hit.
  std::function<bool(int64_t line)> Skip;
  // The later road's limit, shared with the scan's other tasks; null: one of
  // the options' own. The read-along road counts the options' limit itself.
  HitLimit* Limit = nullptr;
  // Whether hits carry line numbers (counted only as far as hits need them).
  bool CountLines = true;
  ScanRoad Road = ScanRoad::Later;
  // Reads into `room` at `at`, never past `end`, the end of the stretch being
  // read; empty: the source's own ReadAsync.
  std::function<int64_t(int64_t at, std::span<std::byte> room, int64_t end)> Read;
  // The read-along road only: every stretch read (see RawGrep::ReadObserver),
  // the line checkpoints, the ZK_TRACE timings, and ZK_NOCOUNT (line ends on
  // the clue path left uncounted, for measurement).
  std::function<void(int64_t offset, std::span<const std::byte> bytes)> Observer;
  RawGrepIndexMarks* Marks = nullptr;
  bool Trace = false;
  bool NoCount = false;
  // The read-along road's read block (ZK_BLOCK at start-up).
  int32_t BlockBytes = SearchSettings::kDefaultGrepBlock;
  const CancellationToken* Cancel = nullptr;
};

// How one scan went.
struct LineSearchResult {
  int64_t Hits = 0;       // lines reported
  bool Stopped = false;   // the hit limit stopped the scan
  // Lines longer than 64 KiB that the expression tested on their first
  // 64 KiB only.
  int64_t HeadOnlyLines = 0;
};

// What a traced read-along scan measured, in nanoseconds and counts.
struct LineSearchTrace {
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  int64_t Read = 0, Find = 0, Count = 0, Decode = 0, Regex = 0, Emit = 0;
  int64_t Bytes = 0, ClueLines = 0, MatchLines = 0;
};

// A line shape's verdict on a line (the same values as the container's).
enum class LineVerdict : uint8_t { NoMatch = 0, Match = 1, Undecided = 2 };

// The line shapes of a scan without any: never consulted.
struct NoLineShapes {
  void StartBlock(int32_t) {}
  int64_t BlockLines() const { return 0; }
  LineVerdict VerdictAt(int64_t) const { return LineVerdict::Undecided; }
  static int64_t SkipLines(std::span<const std::byte>, int64_t, int64_t, int64_t, int64_t&) { return -1; }
};

// Reads and helpers of the loop that need no template.
class LineReads {
 public:
  // The expression sees at most this many bytes of a line, its head.
  static constexpr int32_t kMatchBytes = 65'536;
  // The later road's buffer, read size and long-line threshold.
  static constexpr int64_t kLaterBuffer = 2'097'152;
  static constexpr int64_t kLaterRead = 1'048'576;
  // The read-along road reads at most this much at once: small enough to
  // stay in a core's L2 cache between the copy and the scan.
  static constexpr int64_t kReadAlongPiece = 512 * 1024;

  // The read block of the read-along road from a configured text (ZK_BLOCK
  // at start-up; see RawGrep::ParseBlockSize).
  static int32_t ParseBlockSize(const char* value);

  // Reads on from `from` in 64 KiB pieces (each reported to the observer)
  // and returns the offset of the first separator unit at or after it, or
  // where reading stopped.
  static int64_t LineEndAsync(IByteSource& source, int64_t from, int64_t end, const CancellationToken& cancellation,
                              const std::function<void(int64_t, std::span<const std::byte>)>& observer,
                              const LineSeparator& separator);
  // Reads [line_start, line_end) whole and drops a final CR: the line a
  // read-along scan reports. `line` is reused.
  static std::span<const std::byte> ReadLineAsync(IByteSource& source, int64_t line_start, int64_t line_end,
                                                  const CancellationToken& cancellation,
                                                  const LineSeparator& separator, std::vector<std::byte>& line);
  // (the next line start at or after `from`, whether a separator was found);
  // (end, false) when none lies before `end`.
  static std::pair<int64_t, bool> SkipToNextLineAsync(IByteSource& source, int64_t from, int64_t end,
                                                      const CancellationToken& cancel, const LineSeparator& separator);
  // Whether a line literal may be found in raw bytes: a literal that holds
  // the separator byte, or ends with the CR a line end drops, could be
  // found across a line end, so the expression decides it line by line.
  static bool ScansAsLiteral(const SearchPlan& plan, const LineSeparator& separator);
  // The trace line a read-along scan prints on standard error.
  // The trace line of a read-along scan that read in `block_bytes` blocks
  // and counted line ends on the clue path unless `no_count`.
  static std::string TraceLine(const LineSearchTrace& trace, const SearchPlan& plan, bool gave_up, bool literal,
                               int32_t block_bytes, bool no_count);
};

// The line checkpoints a read-along scan gathers while reading.
class LineMarks {
 public:
  LineMarks(RawGrepIndexMarks* marks, int64_t start);
  // Bytes [offset, offset + n) were read: whole lines with a one-byte LF.
  void Region(int64_t offset, const std::byte* p, int64_t n);
  // Whole lines of a wide text, on the unit grid from `offset`.
  void WideRegion(int64_t offset, const std::byte* p, int64_t n, const LineSeparator& sep);
  // A separator unit ends at `after` (wide texts and long lines).
  void Separator(int64_t after);
  // Bytes without a separator end the text.
  void Tail(int64_t end);
  void Finish(int64_t start);
  bool On() const { return marks_ != nullptr; }

 private:
  RawGrepIndexMarks* marks_;
  int64_t next_ = 0;
  int64_t covered_ = 0;
};

template <typename Sink, typename Shapes = NoLineShapes>
class LineSearcher {
  using Bytes = std::span<const std::byte>;
  using Clock = std::chrono::steady_clock;

 public:
  // `shapes`, when given, decides lines by their shape; ranges must then
  // name their block.
  LineSearcher(const LineScan& scan, Sink& sink, Shapes* shapes = nullptr)
      : scan_(scan),
        source_(*scan.Source),
        encoding_(*scan.Encoding),
        prepared_(*scan.Search),
        cancel_(*scan.Cancel),
        sink_(sink),
        shapes_(shapes),
        invert_(scan.Invert),
        read_along_(scan.Road == ScanRoad::ReadAlong),
        count_lines_(scan.CountLines),
        no_count_(scan.NoCount),
        separator_(scan.Separator),
        unit_(scan.Separator.UnitSize),
        plan_(prepared_.For(encoding_)),
        watch_(plan_->UsesShortClue()),
        marks_(nullptr, 0),
        has_skip_(static_cast<bool>(scan.Skip)) {
    if (read_along_) {
      stop_after_ = prepared_.Options().HitLimit();
    } else {
      limit_ = scan.Limit;
      if (!limit_) {
        own_limit_ = std::make_unique<HitLimit>(prepared_.Options().HitLimit());
        limit_ = own_limit_.get();
      }
      batch_ = limit_->Batch();
    }
    literal_ = LineReads::ScansAsLiteral(*plan_, separator_);
    literal_length_ = static_cast<int64_t>(plan_->Literal().size());
    if (!literal_) {
      regex_ = prepared_.RentRegex();
      utf8_ = encoding_.CodePage() == CodePage::Utf8;
      if (!utf8_) decoded_.reserve(LineReads::kMatchBytes * 3 + 16);
      if (unit_ == 1) finder_ = plan_->NewClueFinder();
    }
    if (scan.Trace && read_along_) {
      trace_owner_ = std::make_unique<LineSearchTrace>();
      trace_ = trace_owner_.get();
    }
  }

  ~LineSearcher() {
    if (regex_) prepared_.ReturnRegex(std::move(regex_));
  }

  LineSearcher(const LineSearcher&) = delete;
  LineSearcher& operator=(const LineSearcher&) = delete;

  // Searches ascending ranges. Ranges that follow on one another are read as
  // one stretch unless line shapes decide (those go block by block).
  LineSearchResult Run(std::span<const BlockRange> ranges) {
    if (read_along_) {
      // One stretch from the text's start: the whole text as it reads.
      marks_ = LineMarks(scan_.Marks, ranges.empty() ? 0 : ranges[0].Start);
    }
    buffer_ = BufferPool::Shared().Rent(static_cast<size_t>(BufferBytes()));
    for (size_t r = 0; r < ranges.size(); ++r) {
      const BlockRange& range = ranges[r];
      if (stop_) break;
      if (!read_along_ && limit_->Reached()) {
        stop_ = true;
        break;
      }
      if (count_lines_) {
        line_ = range.FirstLine;
        counted_to_ = range.Start;
      }
      if (shapes_) {
        shapes_->StartBlock(range.Block);
        next_index_ = 0;
      }
      int64_t end = range.End;
      while (!shapes_ && r + 1 < ranges.size() && ranges[r + 1].Start == end) end = ranges[++r].End;
      ReadStretch(range.Start, end);
    }
    if (!read_along_) {
      limit_->Add(pending_);
      pending_ = 0;
    } else if (!ranges.empty()) {
      marks_.Finish(ranges[0].Start);
    }
    return LineSearchResult{hits_, stop_, head_only_};
  }

  // Complete lines (the last may lack its separator) starting at `offset`,
  // pushed by a driver that reads for itself. Line numbers then count from
  // `first_line` at the first region pushed.
  void Push(Bytes region, int64_t offset) { ProcessRegion(region, offset, false); }
  void StartAt(int64_t offset, int64_t first_line) {
    line_ = first_line;
    counted_to_ = offset;
  }

  bool Literal() const { return literal_; }
  bool GaveUp() const { return gave_up_; }
  const LineSearchTrace* Trace() const { return trace_; }
  const SearchPlan& Plan() const { return *plan_; }

 private:
  int64_t BufferBytes() const {
    return read_along_ ? 2 * static_cast<int64_t>(scan_.BlockBytes) : LineReads::kLaterBuffer;
  }
  int64_t ReadBytes() const {
    return read_along_ ? std::min<int64_t>(scan_.BlockBytes, LineReads::kReadAlongPiece) : LineReads::kLaterRead;
  }
  // A line without a separator in this many bytes is long.
  int64_t LongBytes() const { return read_along_ ? scan_.BlockBytes : LineReads::kLaterRead; }

  int64_t ReadAt(int64_t at, std::span<std::byte> room, int64_t end) {
    Clock::time_point t0;
    if (trace_) t0 = Clock::now();
    const int64_t got = scan_.Read ? scan_.Read(at, room, end) : source_.ReadAsync(at, room, cancel_);
    if (trace_) {
      trace_->Read += Nanos(t0);
      trace_->Bytes += got;
    }
    if (got > 0 && scan_.Observer) scan_.Observer(at, room.first(static_cast<size_t>(got)));
    return got;
  }

  // Whether the scan must stop: its own hits, or (later road) the shared limit.
  bool Stopping() {
    if (stop_) return true;
    if (!read_along_ && limit_->Reached()) stop_ = true;
    return stop_;
  }

  void ReadStretch(int64_t start, int64_t end) {
    LineWalk::Stretch(
        start, end, StretchBuffer{buffer_.data(), BufferBytes(), ReadBytes(), LongBytes()}, separator_, cancel_,
        [&](int64_t at, std::span<std::byte> room) { return ReadAt(at, room, end); },
        [&](Bytes region, int64_t offset, bool tail) {
          ProcessRegion(region, offset, false);
          const int64_t length = static_cast<int64_t>(region.size());
          if (tail) {
            marks_.Tail(offset + length);
            return true;
          }
          if (marks_.On()) {
            if (unit_ == 1) marks_.Region(offset, region.data(), length);
            else marks_.WideRegion(offset, region.data(), length, separator_);
          }
          return Stopping();
        },
        [&](Bytes head, int64_t offset) {
          const int64_t next = read_along_ ? LongLineWhole(head, offset, end) : LongLineHead(head, offset, end);
          return stop_ ? int64_t{-1} : next;
        });
  }

  // ---- Long lines ----

  // The later road: a line of kLaterRead bytes or more whose first
  // `head.size()` bytes are in the buffer, starting at region_start. Returns
  // the next line start.
  int64_t LongLineHead(Bytes head, int64_t region_start, int64_t end) {
    const int64_t filled = static_cast<int64_t>(head.size());
    int64_t next;
    bool found;
    if (literal_) {
      const bool head_match = plan_->FindLiteral(head) >= 0;
      const int64_t keep = head_match ? 0 : std::min(filled, literal_length_ - 1);
      LongLine::Matcher matcher;
      if (!head_match) matcher = [this](Bytes b) { return plan_->FindLiteral(b); };
      const auto rest = LongLine::ScanRestAsync(source_, region_start + filled, end, separator_.Value,
                                                Sub(head, filled - keep, filled), matcher, {}, cancel_);
      if ((rest.Matched || head_match) != invert_) AddHit(head, region_start, 0, filled, false);
      if (shapes_) ++next_index_;
      found = rest.SeparatorFound && rest.LineEnd < end;
      next = found ? rest.LineEnd + 1 : end;
    } else {
      // The head stands for the whole line: whatever tests it (clue and
      // expression alike) sees its first kMatchBytes only, so the line
      // counts as tested on its head, unless its line shape settled it
      // (ProcessLinesByShape counts it then).
      long_head_ = true;
      ProcessRegion(Sub(head, 0, LineReads::kMatchBytes), region_start, true);
      long_head_ = false;
      if (!shapes_) ++head_only_;
      // Continue on the unit grid: a partly read unit is read again.
      const int64_t from = region_start + filled - (filled % unit_);
      std::tie(next, found) = LineReads::SkipToNextLineAsync(source_, from, end, cancel_, separator_);
    }
    if (count_lines_) {
      counted_to_ = next;
      if (found) ++line_;
    }
    return next;
  }

  // The read-along road: a line longer than a block, whose first bytes are
  // in the buffer, read on to its end and reported whole. Returns the next
  // line start.
  int64_t LongLineWhole(Bytes head, int64_t line_start, int64_t end) {
    const int64_t f = static_cast<int64_t>(head.size());
    bool matched;
    int64_t line_end;
    if (literal_) {
      matched = plan_->FindLiteral(head) >= 0;
      const int64_t keep = matched ? 0 : std::min<int64_t>(literal_length_ - 1, f);
      LongLine::Matcher matcher;
      if (!matched) matcher = [this](Bytes b) { return plan_->FindLiteral(b); };
      const LongLine::Result r = LongLine::ScanRestAsync(source_, line_start + f, end, '\n', Sub(head, f - keep, f),
                                                         matcher, scan_.Observer, cancel_);
      line_end = r.LineEnd;
      matched = matched || r.Matched;
      // A literal never ends with CR here, so the line's final CR cannot be
      // part of what was found.
    } else {
      const int64_t n = std::min<int64_t>(f, LineReads::kMatchBytes);
      matched = MatchesContent(Sub(head, 0, n - (n % unit_)));
      // Wide units: continue from the unit grid (a partial unit is read again).
      line_end = LineReads::LineEndAsync(source_, line_start + f - (f % unit_), end, cancel_, scan_.Observer,
                                         separator_);
      if (LongerThanWindow(line_start, std::min(line_end, end))) ++head_only_;
    }
    if (matched != invert_) {
      Clock::time_point t0;
      if (trace_) t0 = Clock::now();
      const Bytes line = LineReads::ReadLineAsync(source_, line_start, std::min(line_end, end), cancel_, separator_,
                                                  long_line_);
      Report(line_start, line, true);
      if (trace_) trace_->Emit += Nanos(t0);
    }
    if (line_end < end) marks_.Separator(line_end + unit_);
    else marks_.Tail(end);
    const int64_t next = line_end + unit_;
    if (count_lines_) {
      ++line_;
      counted_to_ = next;
    }
    std::vector<std::byte>().swap(long_line_);
    return next;
  }

  // Whether the line [line_start, line_end), a final CR left out, is longer
  // than the expression's window. Only a line of the window and one unit
  // (possible with the smallest block) needs its last unit read to tell.
  bool LongerThanWindow(int64_t line_start, int64_t line_end) {
    const int64_t length = line_end - line_start;
    if (length != LineReads::kMatchBytes + unit_) return length > LineReads::kMatchBytes;
    std::byte last[4];
    const std::span<std::byte> unit(last, static_cast<size_t>(unit_));
    if (source_.ReadAsync(line_end - unit_, unit, cancel_) < unit_) return true;
    return !separator_.EndsWithCarriageReturn(unit);
  }

  // ---- Regions of complete lines ----

  void ProcessRegion(Bytes region, int64_t region_offset, bool partial) {
    const int64_t first_line = line_;
    bool by_clue = false;
    if (shapes_) {
      ProcessLinesByShape(region, region_offset, partial);
    } else if (invert_) {
      if (read_along_) ProcessLinesProposed(region, region_offset, partial);
      else ProcessLinesInverted(region, region_offset, partial);
    } else if (literal_) {
      by_clue = true;
      ProcessBytes(region, region_offset, partial);
    } else if (finder_) {
      by_clue = true;
      ProcessCandidateLines(region, region_offset, partial);
    } else {
      ForEachLine(region, region_offset, !partial,
                  [&](int64_t s, int64_t e) { return ExpressionMatches(Sub(region, s, e)); });
    }
    if (count_lines_ && !stop_) {
      const int64_t from = counted_to_ - region_offset;
      if (from < static_cast<int64_t>(region.size()))
        line_ += Count(Sub(region, std::max<int64_t>(from, 0), static_cast<int64_t>(region.size())), by_clue);
      counted_to_ = region_offset + static_cast<int64_t>(region.size());
    }
    if (read_along_) {
      // The first search decides on the lines it counted, inverted or not;
      // a scan stopped by its limit counted up to the hit line, inclusive.
      if (watch_.GiveUp(line_ - first_line + (stop_ ? 1 : 0))) GiveUpClue();
    } else if (!shapes_ && !invert_ && watch_.Deciding() && !partial) {
      if (watch_.GiveUp(separator_.CountSeparators(region))) finder_.reset();
    }
  }

  void GiveUpClue() {
    finder_.reset();
    gave_up_ = true;
  }

  // Literal plans: only lines holding the literal are looked at.
  void ProcessBytes(Bytes region, int64_t region_offset, bool partial) {
    ForEachProposedLine(
        region, region_offset, !partial,
        [&](int64_t p) {
          const int64_t m = plan_->FindLiteral(Sub(region, p, static_cast<int64_t>(region.size())));
          return m < 0 ? m : p + m;
        },
        [](int64_t, int64_t) { return true; });
  }

  // Clue plans: only lines holding the clue go to the expression.
  void ProcessCandidateLines(Bytes region, int64_t region_offset, bool partial) {
    finder_->ResetCache();
    ForEachProposedLine(
        region, region_offset, !partial, [&](int64_t p) { return finder_->IndexOf(region, p); },
        [&](int64_t s, int64_t e) { return ExpressionMatches(Sub(region, s, e)); });
  }

  // The lines of the region that find(from) proposes (the position of the
  // next literal or clue at or after `from`, or -1), each a hit when
  // is_hit(start, end) says so, until the scan must stop. Lines are numbered
  // in registers until a hit needs the number.
  template <typename Find, typename IsHit>
  [[gnu::always_inline]] void ForEachProposedLine(Bytes region, int64_t region_offset, bool complete, Find find,
                                                  IsHit is_hit) {
    int64_t line = line_;
    int64_t counted = counted_to_ - region_offset;
    bool stopped = false;
    LineWalk::Proposed(
        region, separator_.Value,
        [&](int64_t p) {
          if (!trace_) [[likely]] return find(p);
          const Clock::time_point t0 = Clock::now();
          const int64_t at = find(p);
          trace_->Find += Nanos(t0);
          if (at >= 0) ++trace_->ClueLines;
          return at;
        },
        [&](int64_t s, int64_t e, bool last) {
          if (watch_.Deciding()) watch_.AddHit();
          if (count_lines_ && counted < s) {
            line += Count(Sub(region, std::max<int64_t>(counted, 0), s), true);
            counted = s;
          }
          if (is_hit(s, e)) {
            if (count_lines_) {
              line_ = line;
              counted_to_ = region_offset + s;
            }
            if (AddHit(region, region_offset, s, e, complete, true)) return stopped = true;
          }
          if (count_lines_ && !last) {
            ++line;
            counted = e + unit_;
          }
          return false;
        });
    if (count_lines_ && !stopped) {
      line_ = line;
      counted_to_ = region_offset + counted;
    }
  }

  // Every line of the region, the last one up to the region's end, that
  // is_hit(start, end) names is a hit, until the scan must stop. Lines are
  // numbered as they pass, in a register until a hit needs the number.
  template <typename IsHit>
  [[gnu::always_inline]] void ForEachLine(Bytes region, int64_t region_offset, bool complete, IsHit is_hit) {
    int64_t passed = 0;
    int64_t after = 0;  // the start of the line after the last one passed
    bool stopped = false;
    LineWalk::Every(region, separator_, [&](int64_t s, int64_t e, bool last) {
      if (is_hit(s, e)) {
        if (count_lines_) {
          line_ += passed;
          passed = 0;
          counted_to_ = region_offset + s;
        }
        if (AddHit(region, region_offset, s, e, complete)) return stopped = true;
      }
      if (!last) {
        ++passed;
        after = e + unit_;
      }
      return false;
    });
    if (count_lines_ && !stopped) {
      line_ += passed;
      counted_to_ = region_offset + after;
    }
  }

  // The later road's inverted search: every line tested as it is.
  void ProcessLinesInverted(Bytes region, int64_t region_offset, bool partial) {
    ForEachLine(region, region_offset, !partial, [&](int64_t s, int64_t e) { return !LineMatches(Sub(region, s, e)); });
  }

  // The read-along road's inverted search: the clue, while it is kept,
  // proposes the lines the expression tests; a line it does not propose is
  // a hit untested.
  void ProcessLinesProposed(Bytes region, int64_t region_offset, bool partial) {
    int64_t clue = -1;
    if (finder_) {
      finder_->ResetCache();
      clue = finder_->IndexOf(region, 0);
    }
    ForEachLine(region, region_offset, !partial, [&](int64_t s, int64_t e) {
      bool candidate = true;
      if (finder_) {
        if (clue >= 0 && clue < s) clue = finder_->IndexOf(region, s);
        candidate = clue >= 0 && clue < e;
        if (candidate && watch_.Deciding()) watch_.AddHit();
      }
      const bool matched = candidate && MatchesContent(TrimCr(Sub(region, s, e)));
      return matched != invert_;
    });
  }

  void ProcessLinesByShape(Bytes region, int64_t region_offset, bool partial) {
    const int64_t length = static_cast<int64_t>(region.size());
    const LineVerdict skip = invert_ ? LineVerdict::Match : LineVerdict::NoMatch;
    const int64_t block_lines = shapes_->BlockLines();
    int64_t p = 0;
    while (p < length) {
      int64_t k = next_index_;
      while (k < block_lines && shapes_->VerdictAt(k) == skip) ++k;
      if (k > next_index_) {
        int64_t passed = 0;
        const int64_t q = Shapes::SkipLines(region, length, p, k - next_index_, passed);
        if (q < 0) {
          next_index_ += passed + (region[static_cast<size_t>(length - 1)] != std::byte{'\n'} ? 1 : 0);
          return;
        }
        next_index_ = k;
        p = q;
        if (p >= length) return;
      }
      int64_t e = separator_.IndexOfSeparator(region, p);
      const bool last = e < 0;
      if (last) e = length;
      const LineVerdict verdict = next_index_ < block_lines ? shapes_->VerdictAt(next_index_) : LineVerdict::Undecided;
      ++next_index_;
      bool matched = verdict == LineVerdict::Match;
      if (verdict == LineVerdict::Undecided) {
        if (long_head_) ++head_only_;
        matched = LineMatches(Sub(region, p, e));
      }
      if (matched != invert_ && AddHit(region, region_offset, p, e, !partial)) return;
      if (last) return;
      p = e + unit_;
    }
  }

  // ---- Line tests ----

  // A line tested whole (the later road's inverted and shape-undecided
  // lines): the literal, else a clue check and the expression on the head.
  bool LineMatches(Bytes line) {
    line = TrimCr(line);
    if (literal_) return plan_->FindLiteral(line) >= 0;
    if (static_cast<int64_t>(line.size()) > LineReads::kMatchBytes) [[unlikely]] {
      if (!ReachesTheTest(line)) return false;
    }
    const Bytes head = line.first(std::min<size_t>(line.size(), LineReads::kMatchBytes));
    if (!plan_->MayMatch(head)) return false;
    return Test(head);
  }

  // Whether a line longer than kMatchBytes goes on to be tested on its head,
  // counting it when it does: a clue missing from the whole line settles it.
  [[gnu::noinline]] bool ReachesTheTest(Bytes line) {
    if (!plan_->MayMatch(line)) return false;
    ++head_only_;
    return true;
  }

  // An expression plan's test of one line (the clue, if any, already passed).
  bool ExpressionMatches(Bytes line) { return MatchesContent(TrimCr(line)); }

  // The line's content (CR already dropped): the literal, or the expression
  // on its head.
  bool MatchesContent(Bytes line) {
    if (literal_) return plan_->FindLiteral(line) >= 0;
    if (static_cast<int64_t>(line.size()) > LineReads::kMatchBytes) [[unlikely]] ++head_only_;
    return Test(line.first(std::min<size_t>(line.size(), LineReads::kMatchBytes)));
  }

  bool Test(Bytes head) {
    Clock::time_point t0;
    std::string_view text;
    if (utf8_) {
      text = std::string_view(reinterpret_cast<const char*>(head.data()), head.size());
    } else {
      if (trace_) t0 = Clock::now();
      decoded_.clear();
      encoding_.DecodeAppend(head, decoded_);
      if (trace_) trace_->Decode += Nanos(t0);
      text = decoded_;
    }
    if (!trace_) return regex_->IsMatch(text);
    t0 = Clock::now();
    const bool m = regex_->IsMatch(text);
    trace_->Regex += Nanos(t0);
    return m;
  }

  // ---- Hits ----

  // Records one hit line [line_start, line_end) of the region; true when the
  // caller must stop. `by_clue`: found by the literal or clue (ZK_NOCOUNT).
  [[gnu::always_inline]] bool AddHit(Bytes region, int64_t region_offset, int64_t line_start, int64_t line_end,
                                     bool complete, bool by_clue = false) {
    const int64_t offset = region_offset + line_start;
    if (count_lines_) CountTo(region, region_offset, line_start, by_clue);
    if (has_skip_ && scan_.Skip(line_)) return false;
    if (trace_) [[unlikely]] {
      const Clock::time_point t0 = Clock::now();
      Report(offset, TrimCr(Sub(region, line_start, line_end)), complete);
      trace_->Emit += Nanos(t0);
      return stop_;
    }
    Report(offset, TrimCr(Sub(region, line_start, line_end)), complete);
    return stop_;
  }

  [[gnu::always_inline]] void Report(int64_t offset, Bytes text, bool complete) {
    sink_.Hit(LineHit{line_, offset, text, complete});
    ++hits_;
    if (trace_) [[unlikely]] ++trace_->MatchLines;
    if (read_along_) {
      if (hits_ >= stop_after_) stop_ = true;
      return;
    }
    bool reached;
    if (++pending_ >= batch_) {
      reached = limit_->Add(pending_);
      pending_ = 0;
    } else {
      reached = limit_->Reached();
    }
    if (reached) stop_ = true;
  }

  // Counts the line ends from counted_to_ up to region[at].
  [[gnu::always_inline]] void CountTo(Bytes region, int64_t region_offset, int64_t at, bool by_clue) {
    const int64_t from = std::max<int64_t>(counted_to_ - region_offset, 0);
    if (from < at) line_ += Count(Sub(region, from, at), by_clue);
    counted_to_ = region_offset + at;
  }

  int64_t Count(Bytes bytes, bool by_clue) {
    if (no_count_ && by_clue) return 0;
    if (trace_) [[unlikely]] {
      const Clock::time_point t0 = Clock::now();
      const int64_t n = Separators(bytes);
      trace_->Count += Nanos(t0);
      return n;
    }
    return Separators(bytes);
  }
  int64_t Separators(Bytes bytes) const {
    return unit_ == 1 ? NewlineCounter::CountByte(bytes, separator_.Value) : separator_.CountSeparators(bytes);
  }

  // ---- Bytes ----

  static Bytes Sub(Bytes bytes, int64_t from, int64_t to) {
    return Bytes(bytes.data() + from, static_cast<size_t>(to - from));
  }
  static int64_t Nanos(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  }

  Bytes TrimCr(Bytes line) const {
    if (unit_ == 1) return (!line.empty() && line.back() == std::byte{'\r'}) ? line.first(line.size() - 1) : line;
    if (line.size() >= static_cast<size_t>(unit_) && separator_.EndsWithCarriageReturn(line))
      return line.first(line.size() - static_cast<size_t>(unit_));
    return line;
  }

  const LineScan& scan_;
  IByteSource& source_;
  const TextEncoding& encoding_;
  PreparedSearch& prepared_;
  const CancellationToken& cancel_;
  Sink& sink_;
  Shapes* shapes_;
  const bool invert_;
  const bool read_along_;
  const bool count_lines_;
  const bool no_count_;
  const LineSeparator separator_;
  const int64_t unit_;
  std::shared_ptr<const SearchPlan> plan_;
  ClueWatch watch_;
  LineMarks marks_;
  std::unique_ptr<HitLimit> own_limit_;
  HitLimit* limit_ = nullptr;
  int64_t batch_ = 1;
  int64_t stop_after_ = 0;
  bool literal_ = false;
  int64_t literal_length_ = 0;
  bool utf8_ = true;
  std::unique_ptr<Regex> regex_;
  std::string decoded_;
  std::unique_ptr<ClueFinder> finder_;
  bool gave_up_ = false;
  PooledBuffer buffer_;
  std::vector<std::byte> long_line_;
  std::unique_ptr<LineSearchTrace> trace_owner_;
  LineSearchTrace* trace_ = nullptr;
  const bool has_skip_;

  int64_t hits_ = 0;
  int64_t pending_ = 0;
  bool stop_ = false;
  // Lines longer than kMatchBytes tested on their head only.
  int64_t head_only_ = 0;
  // The region being processed is the head of a line of kLaterRead or more.
  bool long_head_ = false;
  int64_t line_ = 0;
  int64_t counted_to_ = 0;
  int64_t next_index_ = 0;
};

}  // namespace tarnik::core
