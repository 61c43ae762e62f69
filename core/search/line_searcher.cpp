/*
 * Holds the reading steps around a line search: finding where a line ends, reading one whole line,
 * skipping to the next, parsing the block size and building the trace line. The three readers pull
 * pieces from an IByteSource, check for cancellation before each read, and stop early when a read
 * returns no bytes. LineMarks is separate: it counts line ends while bytes pass by and stores a
 * checkpoint after every BlockLines of them. Its count runs on from call to call, so regions must
 * come in file order, each once, with Finish last.
 */
#include "core/search/line_searcher.h"

#include <climits>
#include <cstdlib>

#include "core/search/ascii_case_fold.h"
#include "runtime/number_format.h"

namespace tarnik::core {

namespace {

constexpr int32_t kMinBlock = 65'536;
constexpr int32_t kMaxBlock = 67'108'864;
constexpr int32_t kDefaultBlock = 4'194'304;
constexpr int32_t kLineEndPiece = 65'536;
constexpr int64_t kSkipPiece = 65'536;

std::span<const std::byte> Sub(const std::byte* p, int64_t from, int64_t to) {
  return {p + from, static_cast<size_t>(to - from)};
}

}  // namespace

std::string BlockRange::ToString() const {
  return "BlockRange { Start = " + std::to_string(Start) + ", End = " + std::to_string(End) +
         ", FirstLine = " + std::to_string(FirstLine) + ", Block = " + std::to_string(Block) + " }";
}

// Searching the raw bytes must find the same as searching line by line. A literal holding the
// separator could match across two lines, and one ending in CR could match the CR that is cut from
// a line's text.
bool LineReads::ScansAsLiteral(const SearchPlan& plan, const LineSeparator& separator) {
  const std::string& literal = plan.Literal();
  return plan.IsLiteral() && separator.UnitSize == 1 && !literal.empty() &&
         literal.find(static_cast<char>(separator.Value)) == std::string::npos && literal.back() != '\r';
}

int64_t LineReads::LineEndAsync(IByteSource& source, int64_t from, int64_t end, const CancellationToken& cancellation,
                                const std::function<void(int64_t, std::span<const std::byte>)>& observer,
                                const LineSeparator& separator) {
  const int64_t unit = separator.UnitSize;
  // The extra unit leaves room for the bytes kept from the piece before, which are fewer than one
  // unit.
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
    // The observer gets only the newly read bytes, so kept ones are not reported twice, but it
    // gets the whole piece, including what follows the separator.
    if (observer) observer(position, Sub(buf, kept, kept + n));
    const int64_t have = kept + n;
    const int64_t base = position - kept;
    if (unit == 1) {
      const void* hit = std::memchr(buf, separator.Value, static_cast<size_t>(have));
      // The offset is that of the separator itself, not of the byte after it.
      if (hit) return base + (static_cast<const std::byte*>(hit) - buf);
    } else {
      std::span<const std::byte> span(buf, static_cast<size_t>(have));
      for (int64_t i = 0; i + unit <= have; i += unit)
        if (separator.IsSeparatorUnit(span, i)) return base + i;
    }
    position += n;
    kept = have % unit;
    // With 2-byte units and 5 bytes at hand, the fifth moves to buf[0] and the next base is
    // position - 1.
    if (kept > 0) std::memmove(buf, buf + have - kept, static_cast<size_t>(kept));
  }
  // No separator: this is end, or the place where the source ran dry.
  return position;
}

// The result is a view into line, so it holds only until that vector is changed. It is shorter
// than asked for when the source ends early, and one trailing CR unit is dropped.
std::span<const std::byte> LineReads::ReadLineAsync(IByteSource& source, int64_t line_start, int64_t line_end,
                                                    const CancellationToken& cancellation,
                                                    const LineSeparator& separator, std::vector<std::byte>& line) {
  // Held whole: the sink wants the line in one piece. Running out of memory
  // here is the driver's to report.
  line.resize(static_cast<size_t>(std::max<int64_t>(0, line_end - line_start)));
  size_t filled = 0;
  while (filled < line.size()) {
    cancellation.ThrowIfCancelled();
    // ReadAsync reports its count as int32_t, so one request must stay within that range.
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
  return bytes;
}

std::pair<int64_t, bool> LineReads::SkipToNextLineAsync(IByteSource& source, int64_t from, int64_t end,
                                                        const CancellationToken& cancel,
                                                        const LineSeparator& separator) {
  PooledBuffer buffer = BufferPool::Shared().Rent(kSkipPiece);
  int64_t position = from;
  while (position < end) {
    cancel.ThrowIfCancelled();
    const int64_t want = std::min<int64_t>(kSkipPiece, end - position);
    const int32_t got =
        source.ReadAsync(position, std::span<std::byte>(buffer.data(), static_cast<size_t>(want)), cancel);
    if (got <= 0) break;
    // Whole units only: a unit cut by the read is read again with the next.
    const int64_t usable = got - (got % separator.UnitSize);
    const int64_t at =
        separator.IndexOfSeparator(std::span<const std::byte>(buffer.data(), static_cast<size_t>(usable)), 0);
    if (at >= 0) return {position + at + separator.UnitSize, true};
    // Less than one unit came, so position would not move and the loop would not end.
    if (usable == 0) break;
    position += usable;
  }
  return {end, false};
}

// Takes a decimal number with an optional K or M: 512K gives 524288, 1K is raised to 65536 and
// 100M is cut to 67108864. Missing, malformed, zero and negative values give the default of
// 4194304.
int32_t LineReads::ParseBlockSize(const char* value) {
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
    // Checked at each digit so that v cannot overflow on a long string; the extra 1 lets the
    // magnitude of INT_MIN through to the check below.
    if (v > static_cast<int64_t>(INT_MAX) + 1) return kDefaultBlock;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN || v <= 0) return kDefaultBlock;
  int64_t bytes = v * unit;
  return static_cast<int32_t>(std::clamp<int64_t>(bytes, kMinBlock, kMaxBlock));
}

std::string LineReads::TraceLine(const LineSearchTrace& trace, const SearchPlan& plan, bool gave_up, bool literal,
                                 int32_t block_bytes, bool no_count) {
  auto seconds = [](int64_t ns) { return FormatFixed(static_cast<double>(ns) / 1e9, 3); };
  const int64_t total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - trace.Started).count();
  std::string clue;
  for (char c : plan.ShownClue()) clue += (static_cast<unsigned char>(c) > 0x7F) ? '?' : c;
  std::string anchors = "-";
  if (!clue.empty()) {
    // For the clue error this prints 'r'@1,'r'@4.
    auto pos = AsciiCaseFold::AnchorPositions(plan.ShownClue());
    anchors = "'" + std::string(1, plan.ShownClue()[pos.Rarest]) + "'@" + std::to_string(pos.Rarest) + ",'" +
              std::string(1, plan.ShownClue()[pos.Second]) + "'@" + std::to_string(pos.Second);
  }
  return "zk_trace: clue=" + plan.Label() + (gave_up ? "→every-line" : "") + ":\"" + clue + "\" anchors=" + anchors +
         " anchor_hits=" + std::to_string(AsciiCaseFold::AnchorHits.load()) +
         " clue_lines=" + std::to_string(trace.ClueLines) + " match_lines=" + std::to_string(trace.MatchLines) +
         " t_read=" + seconds(trace.Read) + " t_find=" + seconds(trace.Find) + " t_count=" + seconds(trace.Count) +
         " t_decode=" + seconds(trace.Decode) + " t_regex=" + seconds(trace.Regex) + " t_emit=" + seconds(trace.Emit) +
         " t_total=" + seconds(total) + " bytes=" + std::to_string(trace.Bytes) +
         " block=" + std::to_string(block_bytes / 1024) + "K count=" + (no_count ? "skipped" : "on") +
         " regex_mode=" + (literal ? "-" : "interpreted") + "\n";
}

// Without marks every method returns at once. The first checkpoint is the start itself; next_ is
// the separator count at which the next is due.
LineMarks::LineMarks(RawGrepIndexMarks* marks, int64_t start) : marks_(marks) {
  if (!marks_) return;
  if (marks_->BlockLines <= 0) marks_->BlockLines = 256;
  marks_->Checkpoints.assign(1, start);
  marks_->Separators = 0;
  marks_->EndsWithSeparator = false;
  marks_->BytesCovered = 0;
  next_ = marks_->BlockLines;
}

void LineMarks::Region(int64_t offset, const std::byte* p, int64_t n) {
  if (!marks_ || n <= 0) return;
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  int64_t i = 0;
  constexpr int64_t kChunk = 4096;
  while (i < n) {
    int64_t m = std::min(kChunk, n - i);
    int64_t c = NewlineCounter::Count(Sub(p, i, i + m));
    // Chunks that cannot reach the next checkpoint are only counted. With 250 separators so far
    // and one due at 256, a chunk with 5 stays here, while one with 6 is walked byte by byte to
    // find the offset.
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

// Steps by whole units from p, so p must lie on a unit boundary; otherwise halves of two
// characters could pass for a separator.
void LineMarks::WideRegion(int64_t offset, const std::byte* p, int64_t n, const LineSeparator& sep) {
  if (!marks_ || n <= 0) return;
  std::span<const std::byte> span(p, static_cast<size_t>(n));
  const int64_t unit = sep.UnitSize;
  for (int64_t i = 0; i + unit <= n; i += unit)
    if (sep.IsSeparatorUnit(span, i)) Separator(offset + i + unit);
  covered_ = std::max(covered_, offset + n);
}

void LineMarks::Separator(int64_t after) {
  if (!marks_) return;
  if (++marks_->Separators == next_) {
    marks_->Checkpoints.push_back(after);
    next_ += marks_->BlockLines;
  }
  marks_->EndsWithSeparator = true;
  covered_ = std::max(covered_, after);
}

void LineMarks::Tail(int64_t end) {
  if (!marks_) return;
  // Bytes past what was covered hold no separator, so the data does not end with one.
  if (end > covered_) marks_->EndsWithSeparator = false;
  covered_ = std::max(covered_, end);
}

void LineMarks::Finish(int64_t start) {
  // The stored value is a length from start, not an offset.
  if (marks_) marks_->BytesCovered = covered_ > start ? covered_ - start : 0;
}

}  // namespace tarnik::core
