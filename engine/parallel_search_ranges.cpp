// The line loop every shard, range group, streamed chunk and planned block
// group runs: large pooled reads, complete lines handed to one matcher chosen
// once per call, lines of a megabyte or more never held whole, line numbers
// counted only as far as hits need them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/search/ascii_case_fold.h"
#include "core/search/clue_finder.h"
#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_plan.h"
#include "core/text/long_line.h"
#include "core/text/text_encoding.h"
#include "engine/forward_reader.h"
#include "engine/parallel_search_service.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

using core::LineSeparator;
using skeleton::SkeletonVerdict;

constexpr int64_t kBufferBytes = 2'097'152;
constexpr int64_t kReadBytes = 1'048'576;
constexpr int64_t kMatchBytes = 65'536;
constexpr int64_t kSkipPiece = 65'536;

using Bytes = std::span<const std::byte>;

Bytes Sub(Bytes bytes, int64_t from, int64_t to) {
  return bytes.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::string_view AsText(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool IsUtf8(const core::TextEncoding& encoding) { return encoding.CodePage() == core::CodePage::Utf8; }

// The working state of one SearchRangesAsync call.
class RangeLoop {
 public:
  RangeLoop(core::IByteSource& source, const core::TextEncoding& encoding, core::PreparedSearch& prepared,
            std::vector<int64_t>& offsets, const CancellationToken& cancel, HitCapture* capture, HitLimit* limit,
            bool invert, const LineSeparator& separator, const SkeletonPlan* plan)
      : source_(source),
        reader_(source, cancel),
        encoding_(encoding),
        prepared_(prepared),
        offsets_(offsets),
        cancel_(cancel),
        capture_(capture),
        invert_(invert),
        separator_(separator),
        unit_(separator.UnitSize),
        skeleton_(plan),
        search_plan_(prepared.For(encoding)),
        watch_(search_plan_->UsesShortClue()) {
    if (!limit) {
      own_limit_ = std::make_unique<HitLimit>(prepared.Options().HitLimit());
      limit = own_limit_.get();
    }
    limit_ = limit;
    batch_ = limit_->Batch();
    // A literal holding the separator byte, or ending with the CR a line end
    // drops, could be found across a line end in raw bytes; such patterns go
    // through the expression, line by line, as the first search does them.
    const std::string& literal = search_plan_->Literal();
    literal_ = search_plan_->IsLiteral() && unit_ == 1 && !literal.empty() &&
               literal.find(static_cast<char>(separator_.Value)) == std::string::npos && literal.back() != '\r';
    literal_length_ = static_cast<int64_t>(literal.size());
    if (!literal_) {
      regex_ = prepared_.RentRegex();
      utf8_ = IsUtf8(encoding);
      if (!utf8_) decoded_.reserve(kMatchBytes * 3 + 16);
      if (unit_ == 1) finder_ = search_plan_->NewClueFinder();
    }
    if (skeleton_) ids_.resize(static_cast<size_t>(std::max(skeleton_->MaxBlockLines(), 1)));
  }

  ~RangeLoop() {
    if (regex_) prepared_.ReturnRegex(std::move(regex_));
  }

  RangeLoop(const RangeLoop&) = delete;
  RangeLoop& operator=(const RangeLoop&) = delete;

  core::SearchOutcome Run(std::span<const BlockRange> ranges) {
    buffer_ = BufferPool::Shared().Rent(kBufferBytes);
    for (size_t r = 0; r < ranges.size(); ++r) {
      const BlockRange& range = ranges[r];
      if (stop_) break;
      if (limit_->Reached()) {
        stop_ = true;
        break;
      }
      if (capture_) {
        current_line_ = range.FirstLine;
        counted_to_ = range.Start;
      }
      if (skeleton_) StartBlock(range.Block);
      // Ranges that follow on one another (the blocks of a marks plan) are
      // read as one stretch: reads then start on block boundaries, so whole
      // blocks decode straight into the buffer, and the lines are counted
      // on as they would be anyway. Shape plans go block by block.
      int64_t end = range.End;
      while (!skeleton_ && r + 1 < ranges.size() && ranges[r + 1].Start == end) end = ranges[++r].End;
      ReadRange(range.Start, end);
    }
    limit_->Add(pending_);
    pending_ = 0;
    if (head_only_ > 0) prepared_.AddHeadOnlyLines(head_only_);
    return core::SearchOutcome{hits_, stop_, true};
  }

 private:
  void StartBlock(int32_t block) {
    auto& index = skeleton_->Index();
    const auto& counts = index.LineCounts();
    if (block < 0 || static_cast<size_t>(block) >= counts.size())
      throw ArgumentOutOfRangeError("blocks", "a planned range names no block of the line-shape index");
    block_lines_ = counts[static_cast<size_t>(block)];
    if (block_lines_ > static_cast<int64_t>(ids_.size())) ids_.resize(static_cast<size_t>(block_lines_));
    if (block_lines_ > 0) index.ReadIds(block, std::span<uint16_t>(ids_.data(), static_cast<size_t>(block_lines_)));
    next_index_ = 0;
  }

  void ReadRange(int64_t start, int64_t end) {
    std::byte* buf = buffer_.data();
    int64_t region_start = start, carry = 0, read_pos = start;
    for (;;) {
      cancel_.ThrowIfCancelled();
      int64_t want = std::clamp<int64_t>(std::min(end - read_pos, kBufferBytes - carry), 0, kReadBytes);
      const int64_t got =
          want > 0 ? reader_.Read(read_pos, std::span(buf + carry, static_cast<size_t>(want)), end) : 0;
      read_pos += got;
      const int64_t filled = carry + got;
      if (filled == 0) return;
      const bool final = read_pos >= end || (want > 0 && got == 0);
      const Bytes all(buf, static_cast<size_t>(filled));
      int64_t cut = separator_.LineStartBefore(all, filled);
      if (cut <= 0) {
        if (!final && filled < kReadBytes) {
          carry = filled;
          continue;
        }
        if (!final) {
          const int64_t next = LongLine(all, region_start, end);
          region_start = read_pos = next;
          carry = 0;
          if (stop_ || read_pos >= end) return;
          continue;
        }
        cut = filled;
      }
      ProcessRegion(Sub(all, 0, cut), region_start, false);
      if (stop_) return;
      if (limit_->Reached()) {
        stop_ = true;
        return;
      }
      carry = filled - cut;
      if (carry > 0) std::memmove(buf, buf + cut, static_cast<size_t>(carry));
      region_start += cut;
      if (!final) continue;
      if (carry > 0) ProcessRegion(Bytes(buf, static_cast<size_t>(carry)), region_start, false);
      return;
    }
  }

  // A line of 1 MiB or more whose first `head.size()` bytes are in the buffer,
  // starting at region_start. Returns the next line start.
  int64_t LongLine(Bytes head, int64_t region_start, int64_t end) {
    const int64_t filled = static_cast<int64_t>(head.size());
    int64_t next;
    bool found;
    if (literal_) {
      const bool head_match = search_plan_->FindLiteral(head) >= 0;
      const int64_t keep = head_match ? 0 : std::min(filled, literal_length_ - 1);
      core::LongLine::Matcher matcher;
      if (!head_match) matcher = [this](Bytes b) { return search_plan_->FindLiteral(b); };
      const auto rest = core::LongLine::ScanRestAsync(source_, region_start + filled, end, separator_.Value,
                                                      Sub(head, filled - keep, filled), matcher, {}, cancel_);
      if ((rest.Matched || head_match) != invert_) AddHit(head, region_start, 0, filled, false);
      if (skeleton_) ++next_index_;
      found = rest.SeparatorFound && rest.LineEnd < end;
      next = found ? rest.LineEnd + 1 : end;
    } else {
      // The head stands for the whole line: whatever tests it (clue and
      // expression alike) sees its first kMatchBytes only, so the line
      // counts as tested on its head, unless its line shape settled it
      // (ProcessLinesBySkeleton counts it then).
      long_head_ = true;
      ProcessRegion(Sub(head, 0, kMatchBytes), region_start, true);
      long_head_ = false;
      if (!skeleton_) ++head_only_;
      // Continue on the unit grid: a partly read unit is read again.
      const int64_t from = region_start + filled - (filled % unit_);
      std::tie(next, found) = ParallelSearchService::SkipToNextLineAsync(source_, from, end, cancel_, separator_);
    }
    if (capture_) {
      counted_to_ = next;
      if (found) ++current_line_;
    }
    return next;
  }

  void ProcessRegion(Bytes region, int64_t region_offset, bool partial) {
    if (skeleton_) {
      ProcessLinesBySkeleton(region, region_offset, partial);
    } else if (invert_) {
      ProcessLinesInverted(region, region_offset, partial);
    } else if (literal_) {
      ProcessBytes(region, region_offset, partial);
    } else {
      ProcessLines(region, region_offset, partial);
    }
    if (!skeleton_ && !invert_ && watch_.Deciding() && !partial) {
      if (watch_.GiveUp(separator_.CountSeparators(region))) finder_.reset();
    }
    if (capture_ && !stop_) {
      const int64_t from = counted_to_ - region_offset;
      if (from < static_cast<int64_t>(region.size()))
        current_line_ += separator_.CountSeparators(Sub(region, std::max<int64_t>(from, 0), region.size()));
      counted_to_ = region_offset + static_cast<int64_t>(region.size());
    }
  }

  // Literal plans: only lines holding the literal are looked at.
  void ProcessBytes(Bytes region, int64_t region_offset, bool partial) {
    const int64_t length = static_cast<int64_t>(region.size());
    int64_t p = 0;
    while (p < length) {
      const int64_t m = search_plan_->FindLiteral(Sub(region, p, length));
      if (m < 0) return;
      const int64_t at = p + m;
      const int64_t line_start = separator_.LineStartBefore(region, at);
      int64_t line_end = separator_.IndexOfSeparator(region, at);
      const bool last = line_end < 0;
      if (last) line_end = length;
      if (AddHit(region, region_offset, line_start, line_end, !partial) || last) return;
      p = line_end + unit_;
    }
  }

  void ProcessLines(Bytes region, int64_t region_offset, bool partial) {
    if (finder_) {
      ProcessCandidateLines(region, region_offset, partial);
      return;
    }
    ForEachLine(region, [&](int64_t s, int64_t e) {
      return ExpressionMatches(Sub(region, s, e)) && AddHit(region, region_offset, s, e, !partial);
    });
  }

  // Calls line(start, end) for every line of the region, the last one up to
  // the region's end, until it returns true.
  template <typename Line>
  void ForEachLine(Bytes region, Line line) {
    const int64_t length = static_cast<int64_t>(region.size());
    int64_t s = 0;
    while (s < length) {
      int64_t e = separator_.IndexOfSeparator(region, s);
      const bool last = e < 0;
      if (last) e = length;
      if (line(s, e) || last) return;
      s = e + unit_;
    }
  }

  void ProcessCandidateLines(Bytes region, int64_t region_offset, bool partial) {
    finder_->ResetCache();
    const int64_t length = static_cast<int64_t>(region.size());
    int64_t p = 0;
    while (p < length) {
      const int64_t c = finder_->IndexOf(region, p);
      if (c < 0) return;
      if (watch_.Deciding()) watch_.AddHit();
      const int64_t s = std::max(p, separator_.LineStartBefore(region, c));
      int64_t e = separator_.IndexOfSeparator(region, c);
      const bool last = e < 0;
      if (last) e = length;
      if (ExpressionMatches(Sub(region, s, e)) && AddHit(region, region_offset, s, e, !partial)) return;
      if (last) return;
      p = e + unit_;
    }
  }

  void ProcessLinesInverted(Bytes region, int64_t region_offset, bool partial) {
    ForEachLine(region, [&](int64_t s, int64_t e) {
      return !LineMatches(Sub(region, s, e)) && AddHit(region, region_offset, s, e, !partial);
    });
  }

  void ProcessLinesBySkeleton(Bytes region, int64_t region_offset, bool partial) {
    const int64_t length = static_cast<int64_t>(region.size());
    const SkeletonVerdict skip = invert_ ? SkeletonVerdict::Match : SkeletonVerdict::NoMatch;
    int64_t p = 0;
    while (p < length) {
      int64_t k = next_index_;
      while (k < block_lines_ && skeleton_->VerdictOf(ids_[static_cast<size_t>(k)]) == skip) ++k;
      if (k > next_index_) {
        int64_t passed = 0;
        const int64_t q = SkeletonPlan::SkipLines(region, length, p, k - next_index_, passed);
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
      const SkeletonVerdict verdict =
          next_index_ < block_lines_ ? skeleton_->VerdictOf(ids_[static_cast<size_t>(next_index_)])
                                     : SkeletonVerdict::Undecided;
      ++next_index_;
      bool matched = verdict == SkeletonVerdict::Match;
      if (verdict == SkeletonVerdict::Undecided) {
        if (long_head_) ++head_only_;
        matched = LineMatches(Sub(region, p, e));
      }
      if (matched != invert_ && AddHit(region, region_offset, p, e, !partial)) return;
      if (last) return;
      p = e + unit_;
    }
  }

  Bytes TrimCr(Bytes line) const {
    if (line.size() >= static_cast<size_t>(unit_) && separator_.EndsWithCarriageReturn(line))
      return line.first(line.size() - static_cast<size_t>(unit_));
    return line;
  }

  bool LineMatches(Bytes line) {
    line = TrimCr(line);
    if (literal_) return search_plan_->FindLiteral(line) >= 0;
    if (static_cast<int64_t>(line.size()) > kMatchBytes) [[unlikely]] {
      if (!ReachesTheTest(line)) return false;
    }
    const Bytes head = line.first(std::min<size_t>(line.size(), kMatchBytes));
    if (!search_plan_->MayMatch(head)) return false;
    return Test(head);
  }

  // An expression plan's test of one line (the clue, if any, already passed).
  bool ExpressionMatches(Bytes line) {
    line = TrimCr(line);
    if (static_cast<int64_t>(line.size()) > kMatchBytes) [[unlikely]] ++head_only_;
    return Test(line.first(std::min<size_t>(line.size(), kMatchBytes)));
  }

  // Whether a line longer than kMatchBytes goes on to be tested on its head,
  // counting it when it does: a clue missing from the whole line settles it.
  [[gnu::noinline]] bool ReachesTheTest(Bytes line) {
    if (!search_plan_->MayMatch(line)) return false;
    ++head_only_;
    return true;
  }

  bool Test(Bytes head) {
    if (utf8_) return regex_->IsMatch(AsText(head));
    decoded_.clear();
    encoding_.DecodeAppend(head, decoded_);
    return regex_->IsMatch(decoded_);
  }

  // Records one hit line [line_start, line_end) of the region; true when the
  // caller must stop.
  bool AddHit(Bytes region, int64_t region_offset, int64_t line_start, int64_t line_end, bool complete) {
    const int64_t hit_offset = region_offset + line_start;
    if (capture_) {
      const int64_t from = std::max<int64_t>(counted_to_ - region_offset, 0);
      if (from < line_start) current_line_ += separator_.CountSeparators(Sub(region, from, line_start));
      counted_to_ = hit_offset;
      if (capture_->Skip && capture_->Skip(current_line_)) return false;
      if (capture_->Sink) {
        capture_->Sink(current_line_, hit_offset, TrimCr(Sub(region, line_start, line_end)), complete);
        ++hits_;
        return false;
      }
      capture_->Lines.push_back(current_line_);
      if (capture_->Texts) {
        const Bytes text = TrimCr(Sub(region, line_start, line_end));
        if (complete && capture_->Budget &&
            capture_->Budget->TryTake(static_cast<int64_t>(text.size()) + TextBudget::kPerText)) {
          capture_->Texts->push_back(encoding_.Decode(text));
        } else {
          if (capture_->Budget) capture_->Budget->MarkExhausted();
          capture_->Texts.reset();
        }
      }
    }
    offsets_.push_back(hit_offset);
    ++hits_;
    bool reached;
    if (++pending_ >= batch_) {
      reached = limit_->Add(pending_);
      pending_ = 0;
    } else {
      reached = limit_->Reached();
    }
    if (reached) stop_ = true;
    return reached;
  }

  core::IByteSource& source_;
  ForwardReader reader_;
  const core::TextEncoding& encoding_;
  core::PreparedSearch& prepared_;
  std::vector<int64_t>& offsets_;
  const CancellationToken& cancel_;
  HitCapture* capture_;
  const bool invert_;
  const LineSeparator separator_;
  const int64_t unit_;
  const SkeletonPlan* skeleton_;
  std::shared_ptr<const core::SearchPlan> search_plan_;
  core::ClueWatch watch_;
  std::unique_ptr<HitLimit> own_limit_;
  HitLimit* limit_ = nullptr;
  int64_t batch_ = 1;
  bool literal_ = false;
  int64_t literal_length_ = 0;
  bool utf8_ = true;
  std::unique_ptr<core::Regex> regex_;
  std::string decoded_;
  std::unique_ptr<core::ClueFinder> finder_;
  PooledBuffer buffer_;

  int64_t hits_ = 0;
  int64_t pending_ = 0;
  bool stop_ = false;
  // Lines longer than kMatchBytes tested on their head only.
  int64_t head_only_ = 0;
  // The region being processed is the head of a line of kReadBytes or more.
  bool long_head_ = false;
  int64_t current_line_ = 0;
  int64_t counted_to_ = 0;

  std::vector<uint16_t> ids_;
  int64_t block_lines_ = 0;
  int64_t next_index_ = 0;
};

// How MatchTexts would decide a text, or nothing when it must decline.
enum class TextTest { Literal, Folded, Expression };

bool IsLatin1OrUtf8(const core::TextEncoding& encoding) {
  return encoding.CodePage() == core::CodePage::Latin1 || encoding.CodePage() == core::CodePage::Utf8;
}

bool HasLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Characters a scan certainly tested whole: its 65,536 bytes hold at least
// this many characters of the encoding.
int64_t CharacterCap(const core::TextEncoding& encoding) {
  switch (encoding.CodePage()) {
    case core::CodePage::UsAscii:
    case core::CodePage::Latin1:
      return kMatchBytes;
    case core::CodePage::ShiftJis:
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp:
      return kMatchBytes / 3;
    default:
      return kMatchBytes / 4;
  }
}

int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

core::SearchOutcome ParallelSearchService::SearchRangesAsync(core::IByteSource& source,
                                                             std::span<const BlockRange> ranges,
                                                             const core::TextEncoding& encoding,
                                                             core::PreparedSearch& prepared,
                                                             std::vector<int64_t>& offsets,
                                                             const CancellationToken& cancel, HitCapture* capture,
                                                             HitLimit* limit, bool invert,
                                                             const core::LineSeparator& separator,
                                                             const SkeletonPlan* plan) {
  RangeLoop loop(source, encoding, prepared, offsets, cancel, capture, limit, invert, separator, plan);
  return loop.Run(ranges);
}

std::pair<int64_t, bool> ParallelSearchService::SkipToNextLineAsync(core::IByteSource& source, int64_t from,
                                                                    int64_t end, const CancellationToken& cancel,
                                                                    const core::LineSeparator& separator) {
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
    const int64_t at = separator.IndexOfSeparator(Bytes(buffer.data(), static_cast<size_t>(usable)), 0);
    if (at >= 0) return {position + at + separator.UnitSize, true};
    if (usable == 0) break;
    position += usable;
  }
  return {end, false};
}

std::optional<std::vector<bool>> ParallelSearchService::MatchTexts(std::span<const std::string> texts,
                                                                   const core::TextEncoding& encoding,
                                                                   const core::SearchOptions& options,
                                                                   const CancellationToken& cancel) {
  const bool literal = !options.UseRegex && !options.IgnoreCase && !options.Pattern.empty();
  const bool folded = !options.UseRegex && !literal && options.IgnoreCase &&
                      core::AsciiCaseFold::IsFoldable(options.Pattern) &&
                      core::AsciiCaseFold::IsAsciiCompatible(encoding);
  TextTest test;
  std::string needle;
  if (literal) {
    if (!IsLatin1OrUtf8(encoding) || HasLineEnd(options.Pattern)) return std::nullopt;
    const std::string encoded = encoding.Encode(options.Pattern);
    if (encoded.empty() || encoding.Decode(encoded) != options.Pattern) return std::nullopt;
    test = TextTest::Literal;
    needle = options.Pattern;
  } else if (folded) {
    if (!IsLatin1OrUtf8(encoding) || HasLineEnd(options.Pattern)) return std::nullopt;
    test = TextTest::Folded;
    needle = core::AsciiCaseFold::ToLowerBytes(options.Pattern);
  } else {
    if (!options.UseRegex && options.IgnoreCase && !IsLatin1OrUtf8(encoding)) return std::nullopt;
    // A scan tests only a line's first 65,536 bytes; a text it may not have
    // tested whole cannot be decided here.
    const int64_t cap = CharacterCap(encoding);
    for (const std::string& text : texts) {
      if (IsUtf8(encoding)) {
        if (static_cast<int64_t>(text.size()) > kMatchBytes) return std::nullopt;
      } else if (static_cast<int64_t>(text.size()) > cap && CodePoints(text) > cap) {
        return std::nullopt;
      }
    }
    test = TextTest::Expression;
  }

  std::vector<uint8_t> results(texts.size(), 0);
  if (test == TextTest::Expression) {
    core::PreparedSearch prepared(options);
    prepared.EnsureCompiled();
    tbb::enumerable_thread_specific<std::unique_ptr<core::Regex>> regexes;
    std::atomic<bool> cancelled{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      if (cancelled.load(std::memory_order_relaxed) || cancel.IsCancellationRequested()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      auto& regex = regexes.local();
      if (!regex) regex = prepared.RentRegex();
      for (size_t i = r.begin(); i != r.end(); ++i) results[i] = regex->IsMatch(texts[i]) ? 1 : 0;
    });
    for (auto& regex : regexes)
      if (regex) prepared.ReturnRegex(std::move(regex));
    if (cancelled.load()) throw CancelledError();
  } else {
    std::atomic<bool> cancelled{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
      if (cancelled.load(std::memory_order_relaxed) || cancel.IsCancellationRequested()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      for (size_t i = r.begin(); i != r.end(); ++i) {
        results[i] = test == TextTest::Literal ? texts[i].find(needle) != std::string::npos
                                               : core::AsciiCaseFold::Contains(texts[i], needle);
      }
    });
    if (cancelled.load()) throw CancelledError();
  }
  return std::vector<bool>(results.begin(), results.end());
}

}  // namespace tarnik::qor
