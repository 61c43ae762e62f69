#include "core/search/raw_grep.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/search/ascii_case_fold.h"
#include "core/search/clue_finder.h"
#include "core/text/encoding_detector.h"
#include "core/text/long_line.h"
#include "core/text/newline_counter.h"
#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_plan.h"
#include "core/text/text_encoding.h"
#include "runtime/buffer_pool.h"
#include "runtime/number_format.h"

namespace tarnik::core {

namespace {

constexpr int32_t kMinBlock = 65'536;
constexpr int32_t kMaxBlock = 67'108'864;
constexpr int32_t kDefaultBlock = 4'194'304;
constexpr int32_t kLineEndPiece = 65'536;
// Bytes per read while scanning: small enough to stay in a core's L2 cache
// between the copy out of the page cache and the scan.
constexpr int64_t kReadPiece = 512 * 1024;

using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
}

std::span<const std::byte> Sub(const std::byte* p, int64_t from, int64_t to) {
  return {p + from, static_cast<size_t>(to - from)};
}

// What a traced run measured; reported as one line on standard error.
struct Trace {
  Clock::time_point started = Clock::now();
  int64_t read = 0, find = 0, count = 0, decode = 0, regex = 0, emit = 0;
  int64_t bytes = 0, clue_lines = 0, match_lines = 0;
};

// The line checkpoints gathered while reading.
class Marker {
 public:
  explicit Marker(RawGrepIndexMarks* marks, int64_t start) : marks_(marks) {
    if (!marks_) return;
    if (marks_->BlockLines <= 0) marks_->BlockLines = 256;
    marks_->Checkpoints.assign(1, start);
    marks_->Separators = 0;
    marks_->EndsWithSeparator = false;
    marks_->BytesCovered = 0;
    next_ = marks_->BlockLines;
  }
  // Bytes [offset, offset + n) were read: whole lines with a one-byte LF.
  void Region(int64_t offset, const std::byte* p, int64_t n) {
    if (!marks_ || n <= 0) return;
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    int64_t i = 0;
    constexpr int64_t kChunk = 4096;
    while (i < n) {
      int64_t m = std::min(kChunk, n - i);
      int64_t c = NewlineCounter::Count(Sub(p, i, i + m));
      if (marks_->Separators + c < next_) {
        marks_->Separators += c;
      } else {
        for (int64_t k = i; k < i + m; ++k) {
          if (b[k] == '\n' && ++marks_->Separators == next_) {
            marks_->Checkpoints.push_back(offset + k + 1);
            next_ += marks_->BlockLines;
          }
        }
      }
      i += m;
    }
    marks_->EndsWithSeparator = b[n - 1] == '\n';
    covered_ = std::max(covered_, offset + n);
  }
  // Whole lines of a wide text, on the unit grid from `offset`.
  void WideRegion(int64_t offset, const std::byte* p, int64_t n, const LineSeparator& sep) {
    if (!marks_ || n <= 0) return;
    std::span<const std::byte> span(p, static_cast<size_t>(n));
    const int64_t unit = sep.UnitSize;
    for (int64_t i = 0; i + unit <= n; i += unit)
      if (sep.IsSeparatorUnit(span, i)) Separator(offset + i + unit);
    covered_ = std::max(covered_, offset + n);
  }
  // A separator unit ends at `after` (wide texts and long lines).
  void Separator(int64_t after) {
    if (!marks_) return;
    if (++marks_->Separators == next_) {
      marks_->Checkpoints.push_back(after);
      next_ += marks_->BlockLines;
    }
    marks_->EndsWithSeparator = true;
    covered_ = std::max(covered_, after);
  }
  // Bytes without a separator end the text.
  void Tail(int64_t end) {
    if (!marks_) return;
    if (end > covered_) marks_->EndsWithSeparator = false;
    covered_ = std::max(covered_, end);
  }
  void Finish(int64_t start) {
    if (marks_) marks_->BytesCovered = covered_ > start ? covered_ - start : 0;
  }

 private:
  RawGrepIndexMarks* marks_;
  int64_t next_ = 0;
  int64_t covered_ = 0;
};

class GrepRun {
 public:
  GrepRun(IByteSource& source, int32_t start, const TextEncoding& encoding, const SearchOptions& options,
          bool invert, const RawGrep::LineSink& sink, const CancellationToken& cancellation,
          RawGrepIndexMarks* marks, const RawGrep::ReadObserver& observer, std::shared_ptr<PreparedSearch> shared)
      : source_(source),
        start_(start),
        encoding_(encoding),
        sink_(sink),
        cancel_(cancellation),
        observer_(observer),
        invert_(invert),
        marker_(marks, start),
        settings_(options.Settings),
        prepared_(shared ? std::move(shared) : std::make_shared<PreparedSearch>(options)),
        plan_(prepared_->For(encoding)),
        watch_(plan_->UsesShortClue()) {
    separator_ = LineSeparator::For(encoding, NewlineStyle::Lf);
    fast_ = separator_.IsSingleByteLf();
    unit_ = separator_.UnitSize;
    limit_ = options.HitLimit();
    // A literal that holds a line feed, or ends with the CR that a line end
    // drops, could be found across a line end in raw bytes; the expression
    // decides such patterns line by line instead.
    literal_ = plan_->IsLiteral() && fast_ && plan_->Literal().find('\n') == std::string::npos &&
               plan_->Literal().back() != '\r';
    if (!literal_) {
      regex_ = prepared_->RentRegex();
      utf8_ = encoding.CodePage() == CodePage::Utf8;
    }
    if (fast_) finder_ = plan_->NewClueFinder();
    use_clue_ = finder_ != nullptr;
    if (settings_.Trace) {
      trace_ = std::make_unique<Trace>();
      AsciiCaseFold::TraceEnabled.store(true);
      AsciiCaseFold::AnchorHits.store(0);
    }
  }

  ~GrepRun() {
    if (regex_) prepared_->ReturnRegex(std::move(regex_));
  }

  RawGrep::Result Run() {
    const int64_t length = source_.Length();
    const int64_t block = settings_.GrepBlock;
    const int64_t capacity = 2 * block;
    PooledBuffer buffer = BufferPool::Shared().Rent(static_cast<size_t>(capacity));
    std::byte* buf = buffer.data();
    int64_t read_pos = start_, line_start = start_, line_no = 0, carried = 0;

    for (;;) {
      cancel_.ThrowIfCancelled();
      // Never more than the room left: carried bytes of a long partial line
      // can exceed one block. Reads stop at kReadPiece so the bytes are
      // still in the core's own cache when the scan looks at them; a line
      // is long only when it outgrows a whole block.
      int64_t want = std::min({length - read_pos, std::min<int64_t>(block, kReadPiece), capacity - carried});
      int64_t got = 0;
      if (want >= 1) {
        Clock::time_point t0;
        if (trace_) t0 = Clock::now();
        got = source_.ReadAsync(read_pos, std::span<std::byte>(buf + carried, static_cast<size_t>(want)), cancel_);
        if (trace_) {
          trace_->read += Nanos(t0);
          trace_->bytes += got;
        }
        if (got > 0) {
          if (observer_) observer_(read_pos, Sub(buf, carried, carried + got));
          read_pos += got;
        }
      }
      const int64_t f = carried + got;
      if (f == 0) break;
      const bool at_end = read_pos >= length || (want >= 1 && got == 0);

      int64_t last = LastSeparator(buf, f);
      if (last < 0) {
        if (!at_end && f < block) {
          carried = f;
          continue;
        }
        if (!at_end) {
          LongLine(buf, f, line_start, line_no, length);
          if (stop_) break;
          ++line_no;
          read_pos = line_start;
          carried = 0;
          continue;
        }
        // The whole buffer is the last line.
        Scan(buf, f, line_start, line_no);
        marker_.Tail(line_start + f);
        break;
      }
      const int64_t complete = last + unit_;
      line_no = Scan(buf, complete, line_start, line_no);
      if (fast_) marker_.Region(line_start, buf, complete);
      else marker_.WideRegion(line_start, buf, complete, separator_);
      if (stop_) break;
      carried = f - complete;
      if (carried > 0) std::memmove(buf, buf + complete, static_cast<size_t>(carried));
      line_start += complete;
      if (!at_end) continue;
      if (carried > 0) {
        Scan(buf, carried, line_start, line_no);
        marker_.Tail(line_start + carried);
      }
      break;
    }
    marker_.Finish(start_);
    if (trace_) Report();
    return {emitted_, stop_, head_only_};
  }

 private:
  // The index of the last separator unit in buf[0, f), or -1.
  int64_t LastSeparator(const std::byte* buf, int64_t f) const {
    if (fast_) {
      const void* hit = memrchr(buf, '\n', static_cast<size_t>(f));
      return hit ? static_cast<const std::byte*>(hit) - buf : -1;
    }
    std::span<const std::byte> span(buf, static_cast<size_t>(f));
    for (int64_t i = (f / unit_) * unit_ - unit_; i >= 0; i -= unit_)
      if (separator_.IsSeparatorUnit(span, i)) return i;
    return -1;
  }

  // The first separator unit at or after `from` in [from, to), or `to`.
  int64_t NextSeparator(const std::byte* p, int64_t from, int64_t to) const {
    if (fast_) {
      const void* hit = std::memchr(p + from, '\n', static_cast<size_t>(to - from));
      return hit ? static_cast<const std::byte*>(hit) - p : to;
    }
    int64_t at = separator_.IndexOfSeparator(Sub(p, 0, to), from, 0);
    return at < 0 ? to : at;
  }

  // The end of the line's content: a CR (unit) before the line end dropped.
  int64_t ContentEnd(const std::byte* p, int64_t s, int64_t e) const {
    if (fast_) return (e > s && p[e - 1] == std::byte{'\r'}) ? e - 1 : e;
    if (e - s >= unit_ && separator_.EndsWithCarriageReturn(Sub(p, s, e))) return e - unit_;
    return e;
  }

  int64_t Count(const std::byte* p, int64_t from, int64_t to) {
    if (to <= from) return 0;
    Clock::time_point t0;
    if (trace_) t0 = Clock::now();
    int64_t n = settings_.CountLines ? NewlineCounter::Count(Sub(p, from, to)) : 0;
    if (trace_) trace_->count += Nanos(t0);
    return n;
  }

  int64_t Scan(const std::byte* p, int64_t count, int64_t base, int64_t first_line) {
    int64_t next = (!invert_ && (literal_ || use_clue_)) ? ScanByClue(p, count, base, first_line)
                                                         : ScanLines(p, count, base, first_line);
    if (watch_.GiveUp(next - first_line)) {
      finder_.reset();
      use_clue_ = false;
      gave_up_ = true;
    }
    return next;
  }

  int64_t ScanByClue(const std::byte* p, int64_t count, int64_t base, int64_t line_no) {
    if (finder_) finder_->ResetCache();
    const std::span<const std::byte> region(p, static_cast<size_t>(count));
    const int64_t literal_length = static_cast<int64_t>(plan_->Literal().size());
    int64_t pos = 0;
    while (pos < count) {
      Clock::time_point t0;
      if (trace_) t0 = Clock::now();
      int64_t clue;
      if (literal_) {
        int64_t at = plan_->FindLiteral(region.subspan(static_cast<size_t>(pos)));
        clue = at < 0 ? -1 : pos + at;
      } else {
        clue = finder_->IndexOf(region, pos);
      }
      if (trace_) trace_->find += Nanos(t0);
      if (clue < 0) break;
      if (trace_) ++trace_->clue_lines;
      if (watch_.Deciding()) watch_.AddHit();
      const void* before = clue > pos ? memrchr(p + pos, '\n', static_cast<size_t>(clue - pos)) : nullptr;
      const int64_t s = before ? static_cast<const std::byte*>(before) - p + 1 : pos;
      line_no += Count(p, pos, s);
      const int64_t e = NextSeparator(p, clue, count);
      const int64_t ce = ContentEnd(p, s, e);
      bool matched = literal_ ? clue + literal_length <= ce : Matches(Sub(p, s, ce));
      if (matched) {
        Emit(line_no, base + s, Sub(p, s, ce));
        if (stop_) return line_no + 1;
      }
      if (e >= count) return line_no;  // a last line without its line end
      pos = e + 1;
      ++line_no;
    }
    return line_no + Count(p, pos, count);
  }

  int64_t ScanLines(const std::byte* p, int64_t count, int64_t base, int64_t line_no) {
    const std::span<const std::byte> region(p, static_cast<size_t>(count));
    int64_t clue = -1;
    if (finder_) {
      finder_->ResetCache();
      clue = finder_->IndexOf(region, 0);
    }
    int64_t s = 0;
    while (s < count) {
      const int64_t e = NextSeparator(p, s, count);
      bool candidate = true;
      if (finder_) {
        if (clue >= 0 && clue < s) clue = finder_->IndexOf(region, s);
        candidate = clue >= 0 && clue < e;
        if (candidate && watch_.Deciding()) watch_.AddHit();
      }
      const int64_t ce = ContentEnd(p, s, e);
      bool matched = candidate && Matches(Sub(p, s, ce));
      if (matched != invert_) {
        Emit(line_no, base + s, Sub(p, s, ce));
        if (stop_) return line_no + 1;
      }
      ++line_no;
      s = e + unit_;
    }
    return line_no;
  }

  bool Matches(std::span<const std::byte> line) {
    if (literal_) return plan_->FindLiteral(line) >= 0;
    if (line.size() > static_cast<size_t>(RawGrep::kMatchBytes)) ++head_only_;
    const size_t n = std::min<size_t>(line.size(), RawGrep::kMatchBytes);
    Clock::time_point t0;
    std::string_view text;
    if (utf8_) {
      text = std::string_view(reinterpret_cast<const char*>(line.data()), n);
    } else {
      if (trace_) t0 = Clock::now();
      decoded_.clear();
      encoding_.DecodeAppend(line.first(n), decoded_);
      if (trace_) trace_->decode += Nanos(t0);
      text = decoded_;
    }
    if (trace_) t0 = Clock::now();
    bool m = regex_->IsMatch(text);
    if (trace_) trace_->regex += Nanos(t0);
    return m;
  }

  void Emit(int64_t line_no, int64_t offset, std::span<const std::byte> line) {
    Clock::time_point t0;
    if (trace_) t0 = Clock::now();
    sink_(line_no, offset, line);
    if (trace_) {
      trace_->emit += Nanos(t0);
      ++trace_->match_lines;
    }
    if (++emitted_ >= limit_) stop_ = true;
  }

  // A line longer than a block, whose first f bytes are in the buffer.
  // Moves line_start past it.
  void LongLine(const std::byte* buf, int64_t f, int64_t& line_start, int64_t line_no, int64_t length) {
    bool matched;
    int64_t line_end;
    if (literal_) {
      matched = plan_->FindLiteral(Sub(buf, 0, f)) >= 0;
      const int64_t head = matched ? 0 : std::min<int64_t>(static_cast<int64_t>(plan_->Literal().size()) - 1, f);
      LongLine::Matcher matcher;
      if (!matched) matcher = [this](std::span<const std::byte> b) { return plan_->FindLiteral(b); };
      LongLine::Result r = LongLine::ScanRestAsync(source_, line_start + f, length, '\n', Sub(buf, f - head, f),
                                                   matcher, observer_, cancel_);
      line_end = r.LineEnd;
      matched = matched || r.Matched;
      // A literal never ends with CR here, so the line's final CR cannot be
      // part of what was found.
    } else {
      const int64_t n = std::min<int64_t>(f, RawGrep::kMatchBytes);
      matched = Matches(Sub(buf, 0, n - (n % unit_)));
      // Wide units: continue from the unit grid (a partial unit is read again).
      line_end = RawGrep::LineEndAsync(source_, line_start + f - (f % unit_), length, cancel_, observer_, separator_);
      if (LongerThanWindow(line_start, std::min(line_end, length))) ++head_only_;
    }
    if (matched != invert_) {
      Clock::time_point t0;
      if (trace_) t0 = Clock::now();
      RawGrep::EmitLongLineAsync(source_, line_start, std::min(line_end, length), line_no, sink_, cancel_,
                                 separator_);
      if (trace_) {
        trace_->emit += Nanos(t0);
        ++trace_->match_lines;
      }
      if (++emitted_ >= limit_) stop_ = true;
    }
    if (line_end < length) marker_.Separator(line_end + unit_);
    else marker_.Tail(length);
    line_start = line_end + unit_;
  }

  // Whether the line [line_start, line_end), a final CR left out, is longer
  // than the expression's window. Only a line of the window and one unit
  // (possible with the smallest block) needs its last unit read to tell.
  bool LongerThanWindow(int64_t line_start, int64_t line_end) {
    const int64_t length = line_end - line_start;
    if (length != RawGrep::kMatchBytes + unit_) return length > RawGrep::kMatchBytes;
    std::byte last[4];
    const std::span<std::byte> unit(last, static_cast<size_t>(unit_));
    if (source_.ReadAsync(line_end - unit_, unit, cancel_) < unit_) return true;
    return !separator_.EndsWithCarriageReturn(unit);
  }

  void Report() {
    auto seconds = [](int64_t ns) { return FormatFixed(static_cast<double>(ns) / 1e9, 3); };
    std::string clue;
    for (char c : plan_->ShownClue()) clue += (static_cast<unsigned char>(c) > 0x7F) ? '?' : c;
    std::string anchors = "-";
    if (!clue.empty()) {
      auto pos = AsciiCaseFold::AnchorPositions(plan_->ShownClue());
      anchors = "'" + std::string(1, plan_->ShownClue()[pos.Rarest]) + "'@" + std::to_string(pos.Rarest) + ",'" +
                std::string(1, plan_->ShownClue()[pos.Second]) + "'@" + std::to_string(pos.Second);
    }
    std::string line = "zk_trace: clue=" + plan_->Label() + (gave_up_ ? "→every-line" : "") + ":\"" + clue +
                       "\" anchors=" + anchors + " anchor_hits=" + std::to_string(AsciiCaseFold::AnchorHits.load()) +
                       " clue_lines=" + std::to_string(trace_->clue_lines) +
                       " match_lines=" + std::to_string(trace_->match_lines) + " t_read=" + seconds(trace_->read) +
                       " t_find=" + seconds(trace_->find) + " t_count=" + seconds(trace_->count) +
                       " t_decode=" + seconds(trace_->decode) + " t_regex=" + seconds(trace_->regex) +
                       " t_emit=" + seconds(trace_->emit) + " t_total=" + seconds(Nanos(trace_->started)) +
                       " bytes=" + std::to_string(trace_->bytes) +
                       " block=" + std::to_string(settings_.GrepBlock / 1024) +
                       "K count=" + (settings_.CountLines ? "on" : "skipped") +
                       " regex_mode=" + (literal_ ? "-" : "interpreted") + "\n";
    std::fputs(line.c_str(), stderr);
    AsciiCaseFold::TraceEnabled.store(false);
  }

  IByteSource& source_;
  const int64_t start_;
  const TextEncoding& encoding_;
  const RawGrep::LineSink& sink_;
  const CancellationToken& cancel_;
  const RawGrep::ReadObserver& observer_;
  const bool invert_;
  Marker marker_;
  const SearchSettings settings_;
  std::shared_ptr<PreparedSearch> prepared_;
  std::shared_ptr<const SearchPlan> plan_;
  ClueWatch watch_;
  LineSeparator separator_;
  bool fast_ = true;
  int64_t unit_ = 1;
  int64_t limit_ = 0;
  bool literal_ = false;
  bool utf8_ = true;
  std::unique_ptr<Regex> regex_;
  std::string decoded_;
  std::unique_ptr<ClueFinder> finder_;
  bool use_clue_ = false;
  bool gave_up_ = false;
  int64_t emitted_ = 0;
  bool stop_ = false;
  int64_t head_only_ = 0;
  std::unique_ptr<Trace> trace_;
};

}  // namespace

RawGrep::Result RawGrep::RunAsync(IByteSource& source, int32_t start, const TextEncoding& encoding,
                                  const SearchOptions& options, bool invert, const LineSink& sink,
                                  const CancellationToken& cancellation, RawGrepIndexMarks* marks,
                                  const ReadObserver& observer, std::shared_ptr<PreparedSearch> shared) {
  GrepRun run(source, start, encoding, options, invert, sink, cancellation, marks, observer, std::move(shared));
  return run.Run();
}

int64_t RawGrep::LineEndAsync(IByteSource& source, int64_t from, int64_t end, const CancellationToken& cancellation,
                              const ReadObserver& observer, const LineSeparator& separator) {
  const int64_t unit = separator.UnitSize;
  PooledBuffer buffer = BufferPool::Shared().Rent(kLineEndPiece + static_cast<size_t>(unit));
  std::byte* buf = buffer.data();
  int64_t position = from;
  // For wide units `from` is on the unit grid, and so is buf[0] after every
  // piece: a partial unit at a piece's end is kept for the next one.
  int64_t kept = 0;
  while (position < end) {
    cancellation.ThrowIfCancelled();
    int64_t want = std::min<int64_t>(end - position, kLineEndPiece);
    int32_t n = source.ReadAsync(position, std::span<std::byte>(buf + kept, static_cast<size_t>(want)), cancellation);
    if (n < 1) break;
    if (observer) observer(position, Sub(buf, kept, kept + n));
    const int64_t have = kept + n;
    const int64_t base = position - kept;
    if (unit == 1) {
      const void* hit = std::memchr(buf, separator.Value, static_cast<size_t>(have));
      if (hit) return base + (static_cast<const std::byte*>(hit) - buf);
    } else {
      std::span<const std::byte> span(buf, static_cast<size_t>(have));
      for (int64_t i = 0; i + unit <= have; i += unit)
        if (separator.IsSeparatorUnit(span, i)) return base + i;
    }
    position += n;
    kept = have % unit;
    if (kept > 0) std::memmove(buf, buf + have - kept, static_cast<size_t>(kept));
  }
  return position;
}

void RawGrep::EmitLongLineAsync(IByteSource& source, int64_t line_start, int64_t line_end, int64_t line_number,
                                const LineSink& sink, const CancellationToken& cancellation,
                                const LineSeparator& separator) {
  // Held whole: the sink wants the line in one piece. Running out of memory
  // here is the driver's to report.
  std::vector<std::byte> line(static_cast<size_t>(std::max<int64_t>(0, line_end - line_start)));
  size_t filled = 0;
  while (filled < line.size()) {
    cancellation.ThrowIfCancelled();
    size_t want = std::min<size_t>(line.size() - filled, INT32_MAX / 2);
    int32_t n = source.ReadAsync(line_start + static_cast<int64_t>(filled),
                                 std::span<std::byte>(line.data() + filled, want), cancellation);
    if (n < 1) break;
    filled += static_cast<size_t>(n);
  }
  line.resize(filled);
  std::span<const std::byte> bytes(line.data(), line.size());
  const size_t unit = static_cast<size_t>(separator.UnitSize);
  if (bytes.size() >= unit && separator.EndsWithCarriageReturn(bytes)) bytes = bytes.first(bytes.size() - unit);
  sink(line_number, line_start, bytes);
}

int32_t RawGrep::ParseBlockSize(const char* value) {
  if (!value) return kDefaultBlock;
  std::string s(value);
  int64_t unit = 1;
  if (!s.empty()) {
    char last = s.back();
    if (last == 'K' || last == 'k') unit = 1024;
    if (last == 'M' || last == 'm') unit = 1024 * 1024;
    if (unit != 1) s.pop_back();
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  if (a == b) return kDefaultBlock;
  bool negative = false;
  if (s[a] == '+' || s[a] == '-') {
    negative = s[a] == '-';
    ++a;
  }
  if (a == b) return kDefaultBlock;
  int64_t v = 0;
  for (size_t k = a; k < b; ++k) {
    if (s[k] < '0' || s[k] > '9') return kDefaultBlock;
    v = v * 10 + (s[k] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) return kDefaultBlock;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN || v <= 0) return kDefaultBlock;
  int64_t bytes = v * unit;
  return static_cast<int32_t>(std::clamp<int64_t>(bytes, kMinBlock, kMaxBlock));
}

}  // namespace tarnik::core
