/*
 * Copies an input's text with its matches replaced, by cutting it into pieces that are worked on
 * in parallel and written in order. A plan is built once and then only read; it picks raw-byte,
 * UTF-8 line or decoded matching. The first pipeline callback decides where a piece ends and
 * whether its last line runs on, the second reads it and replaces in its whole lines, and the last
 * writes and adds up the counts. The parts of a cut line skip the parallel replacing and go
 * through one long-line replacer in the last callback, so they must arrive in input order.
 */
#include "investigation/text_replace.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "container/document_access.h"
#include "core/search/line_searcher.h"
#include "core/search/line_walk.h"
#include "investigation/long_line_replacer.h"
#include "investigation/match_steps.h"
#include "investigation/ordered_pipeline.h"
#include "investigation/piece_decoder.h"
#include "investigation/sanitized_text.h"
#include "investigation/search_patterns.h"
#include "runtime/buffer_pool.h"
#include "runtime/number_format.h"
#include "runtime/system_info.h"

namespace tarnik::qor::investigation {
namespace {

std::string_view AsText(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends the replacement of one match.
void AppendReplacement(const TextReplace::Plan& plan, const core::RegexMatch& match, std::string_view subject,
                       std::string& out) {
  if (plan.Substitute) {
    plan.Substitutions->AppendTo(out, match, subject);
  } else {
    out += plan.ReplacementUtf8;
  }
}

// The lines of UTF-8 text that hold a match, replaced; the rest copied as it
// is. Candidates come from the literal, the clue prefilter or, failing both,
// every line.
TextReplace::Piece ReplaceLines(std::string_view text, const TextReplace::Plan& plan, core::Regex* regex) {
  TextReplace::Piece piece;
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  std::unique_ptr<core::ClueFinder> clues;
  if (regex != nullptr) {
    clues = plan.Search->NewClueFinder();
    if (clues) clues->ResetCache();
  }
  const bool literal_hint = regex != nullptr && !clues && plan.Search->IsLiteral();
  std::string line_out;
  size_t copied = 0;
  // A proposed line is only a candidate: ReplaceInto settles whether it matches, and a line
  // without a match is left for a later bulk copy from `copied`.
  auto replace = [&](int64_t start, int64_t end, bool) {
    const auto line_start = static_cast<size_t>(start);
    size_t text_end = static_cast<size_t>(end);
    // Leaving the carriage return out keeps an expression from consuming it; it is copied later,
    // since `copied` stops before it. For "ab\r\n" the text matched is "ab" and copying resumes at
    // byte 2.
    if (text_end > line_start && text[text_end - 1] == '\r') --text_end;
    line_out.clear();
    const int32_t n = TextReplace::ReplaceInto(text.substr(line_start, text_end - line_start), plan, regex, line_out);
    if (n > 0) {
      if (!piece.Changed) {
        piece.Changed = true;
        piece.Text.Reserve(text.size() + 4096);
      }
      piece.Text.Append(text.substr(copied, line_start - copied));
      piece.Text.Append(line_out);
      copied = text_end;
      ++piece.Lines;
      piece.Replacements += n;
    }
    return false;
  };
  if (regex == nullptr) {
    core::LineWalk::Proposed(
        bytes, '\n', [&](int64_t from) { return plan.PatternSearcher->IndexOf(text, from); }, replace);
  } else if (clues) {
    core::LineWalk::Proposed(bytes, '\n', [&](int64_t from) { return clues->IndexOf(bytes, from); }, replace);
  } else if (literal_hint) {
    core::LineWalk::Proposed(
        bytes, '\n',
        [&](int64_t from) {
          // The result counts from `from` and is shifted to an offset in the whole text: a hit at
          // 5 from 100 becomes 105.
          const int64_t at = plan.Search->FindLiteral(text.substr(static_cast<size_t>(from)));
          return at < 0 ? at : from + at;
        },
        replace);
  } else {
    core::LineWalk::Every(bytes, core::LineSeparator{}, replace);
  }
  if (piece.Changed) piece.Text.Append(text.substr(copied));
  return piece;
}

}  // namespace

std::string ReplaceResult::ToString() const {
  return "ReplaceResult { Replacements = " + std::to_string(Replacements) + ", Lines = " + std::to_string(Lines) +
         " }";
}

TextReplace::Plan TextReplace::Plan::Create(const GrepStage& grep, const std::string& replacement,
                                            const core::TextEncoding& encoding) {
  Plan plan;
  plan.Encoding = &encoding;
  plan.Options = SearchPatterns::OptionsOf(grep, std::nullopt);
  // Read from the options and not from the stage, because a whole-word term has become an
  // expression there. WholeLines below tests the stage instead, so such a term is still streamed
  // unless it exceeds 1,048,576 / 8 = 131,072 bytes.
  plan.Literal = !plan.Options.UseRegex && !plan.Options.IgnoreCase;
  // A term's match has about its own length (case folding may change a
  // character's bytes): only a term near the streaming window's margin is
  // held whole like an expression.
  plan.WholeLines = !plan.Literal && (grep.Regex || static_cast<int64_t>(grep.Pattern.size()) > kLongLine / 8);
  // ReplaceBytes and ReplaceInto advance by the needle's length, so an empty literal would keep
  // them in one place.
  if (plan.Literal && grep.Pattern.empty())
    throw ArgumentError("replace needs a search term that is not empty", "grep");
  plan.Pattern = grep.Pattern;
  plan.Replacement = replacement;
  plan.ReplacementUtf8 = replacement;
  plan.Utf8 = encoding.CodePage() == core::CodePage::Utf8;
  plan.Prepared = std::make_shared<core::PreparedSearch>(plan.Options);
  // Matching always runs on UTF-8: the text itself, or its decoded copy.
  plan.Search = plan.Prepared->For(core::TextEncoding::Utf8());
  if (plan.Literal) {
    // Decoded text needs the searcher as well; Needle is set only for UTF-8 and is what sends
    // Process to the raw-byte path.
    plan.PatternSearcher = std::make_shared<const core::NeedleSearcher>(grep.Pattern);
    if (plan.Utf8) plan.Needle = grep.Pattern;
  } else {
    plan.Prepared->EnsureCompiled();
  }
  // A plain or whole-word term keeps `$1` in its replacement as those two characters, even when it
  // is matched through an expression.
  plan.Substitute = grep.Regex && replacement.find('$') != std::string::npos;
  if (plan.Substitute) {
    core::PreparedSearch::Lease regex(*plan.Prepared);
    plan.Substitutions = std::make_shared<const Substitution>(replacement, *regex);
  }
  plan.Separator = core::LineSeparator::For(encoding, core::NewlineStyle::Lf);
  return plan;
}

// Each piece starts where the previous one ended, so the pieces cover the input without gaps. Size
// and reach are rounded down to whole code units so that a cut cannot split one: with unit 2,
// start 10, size 9 and reach 5, the search begins at 18 and stops at 22, where the piece ends open
// if no line end was found.
TextReplace::Boundary TextReplace::NextBoundary(core::IByteSource& source, int64_t start, int64_t size, int64_t end,
                                                const core::LineSeparator& separator, bool continues, int64_t reach,
                                                const CancellationToken& cancel) {
  const int64_t unit = separator.UnitSize;
  size = std::max<int64_t>(size, 1);
  reach = std::max<int64_t>(reach - reach % unit, unit);
  // A continuing piece searches from its first byte, so it closes with its line and the next piece
  // starts on a fresh one.
  const int64_t from = continues ? start : start + size - size % unit;
  if (from >= end) return {end, false};
  const int64_t limit = std::min(end, from + reach);
  const auto [next, found] = core::LineReads::SkipToNextLineAsync(source, from, limit, cancel, separator);
  if (found) return {next, false};
  // Running out of input closes the piece even without a final line end. An open piece therefore
  // ends before `end`, and another one follows to finish its line.
  if (limit >= end) return {end, false};
  return {limit, true};
}

TextReplace::Piece TextReplace::Process(std::span<const std::byte> bytes, const Plan& plan, core::Regex* regex) {
  if (plan.Needle) return ReplaceBytes(bytes, plan);
  if (plan.Utf8) return ReplaceUtf8Lines(bytes, plan, regex);
  return ReplaceDecoded(bytes, plan, regex);
}

TextReplace::Piece TextReplace::ReplaceBytes(std::span<const std::byte> bytes, const Plan& plan) {
  Piece piece;
  const std::string_view text = AsText(bytes);
  const core::NeedleSearcher& searcher = *plan.PatternSearcher;
  const size_t length = searcher.Needle().size();
  int64_t at = searcher.IndexOf(text, 0);
  if (at < 0) return piece;
  piece.Changed = true;
  piece.Text.Reserve(text.size() + 4096);
  size_t copied = 0;
  size_t counted_to = 0;  // just after the line end of the last changed line
  bool counted_any = false;
  while (at >= 0) {
    const size_t match = static_cast<size_t>(at);
    piece.Text.Append(text.substr(copied, match - copied));
    piece.Text.Append(plan.ReplacementUtf8);
    // A line is counted at its first match; later matches before `counted_to` add only to
    // Replacements. In "a a\na\n" with the term "a", the match at 0 sets `counted_to` to 4, the
    // one at 2 lies below it and the one at 4 counts a new line: 3 replacements, 2 lines.
    if (!counted_any || match >= counted_to) {
      const void* newline = std::memchr(text.data() + match, '\n', text.size() - match);
      counted_to = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1
                                      : text.size();
      counted_any = true;
      ++piece.Lines;
    }
    ++piece.Replacements;
    copied = match + length;
    at = searcher.IndexOf(text, static_cast<int64_t>(copied));
  }
  piece.Text.Append(text.substr(copied));
  return piece;
}

TextReplace::Piece TextReplace::ReplaceUtf8Lines(std::span<const std::byte> bytes, const Plan& plan,
                                                 core::Regex* regex) {
  return ReplaceLines(AsText(bytes), plan, regex);
}

TextReplace::Piece TextReplace::ReplaceDecoded(std::span<const std::byte> bytes, const Plan& plan,
                                               core::Regex* regex) {
  PieceDecoder decoder(*plan.Encoding);
  std::string decoded(decoder.Push(bytes, true));
  Piece piece = ReplaceLines(decoded, plan, regex);
  // The copy of a decoded input is UTF-8 throughout, unchanged lines included.
  if (!piece.Changed) {
    piece.Text.Append(decoded);
    // Set even with no replacements, because RunAsync would otherwise write the input's undecoded
    // bytes into a UTF-8 copy.
    piece.Changed = true;
  }
  return piece;
}

// Without an expression the needle is searched in the line itself; with one, matching runs on a
// sanitized subject and offsets are mapped back to the line's bytes. `out` receives the entire
// line even when nothing matches, so callers go by the count.
int32_t TextReplace::ReplaceInto(std::string_view line, const Plan& plan, core::Regex* regex, std::string& out) {
  int32_t count = 0;
  if (regex == nullptr) {
    const core::NeedleSearcher& searcher = *plan.PatternSearcher;
    size_t copied = 0;
    for (int64_t at; (at = searcher.IndexOf(line, static_cast<int64_t>(copied))) >= 0;) {
      out.append(line, copied, static_cast<size_t>(at) - copied);
      out += plan.ReplacementUtf8;
      copied = static_cast<size_t>(at) + searcher.Needle().size();
      ++count;
    }
    out.append(line, copied, std::string_view::npos);
    return count;
  }
  thread_local SanitizedText text;
  thread_local core::RegexMatch match;
  text.Assign(line);
  const std::string_view subject = text.Text();
  size_t copied = 0;  // in the line's own bytes
  size_t start = 0;   // in the subject
  // `start` may equal the subject's size, so that an empty match at the end of the line, or in an
  // empty line, is still found.
  while (start <= subject.size() && regex->MatchChecked(subject, start, text.Ascii(), match)) {
    const core::RegexGroup whole = match.Group(0);
    const size_t raw_start = text.ToRaw(whole.Index);
    // After an empty match `start` can move ahead of `copied`; the bytes between are written here
    // at the next match or by the final append.
    out.append(line, copied, raw_start - copied);
    AppendReplacement(plan, match, subject, out);
    copied = text.ToRaw(whole.Index + whole.Length);
    ++count;
    start = NextMatchStart(subject, whole);
    if (start == std::string_view::npos) break;
  }
  out.append(line, copied, std::string_view::npos);
  return count;
}

UnsupportedError TextReplace::LineTooLong(int64_t offset, int64_t line_limit) {
  return UnsupportedError("the line at byte " + FormatN0(offset) + " is longer than " + FormatN0(line_limit) +
                          " bytes, too long to hold in memory for an expression replace (a search term without -E "
                          "is replaced without holding its line)");
}

ReplaceResult TextReplace::RunAsync(core::DocumentSession& session, const GrepStage& grep,
                                    const std::string& replacement, core::OutputStream& output,
                                    const CancellationToken& cancel, int64_t piece_size, int64_t line_limit) {
  core::IByteSource& source = DocumentAccess::ScanSource(session);
  const Plan plan = Plan::Create(grep, replacement, session.Document().Encoding());
  const int64_t start = session.Document().BomLength();
  const int64_t end = source.Length();
  const int64_t size = std::max<int64_t>(piece_size, 1);
  const int64_t reach = std::max(size, kLongLine);
  const size_t capacity = static_cast<size_t>(std::clamp(ProcessorCount(), 1, 16));

  // One piece on its way through the three callbacks: the first sets the bounds and flags, the
  // second fills the buffer and `piece`, and the last writes them out.
  struct Item {
    int64_t start = 0;
    int64_t end = 0;
    bool continues = false;  // begins inside a line that an earlier piece began
    bool open = false;       // its last line runs on into the next piece
    PooledBuffer input;
    size_t length = 0;
    size_t whole = 0;  // bytes of whole lines at the front, replaced in parallel
    Piece piece;
  };

  ReplaceResult total;
  int64_t position = start;
  bool in_line = false;
  // Parts of a line longer than a piece go through here, in order.
  std::optional<core::PreparedSearch::Lease> long_regex;
  // Declared after the lease, so it is destroyed before the expression it was given.
  std::optional<LongLineReplacer> long_line;
  int64_t long_start = 0;  // where the line being held begins
  int64_t long_held = 0;   // its bytes pushed so far

  // Reads a piece and replaces in its whole lines.
  auto Prepare = [&](Item& item) {
    item.length = static_cast<size_t>(item.end - item.start);
    item.input = BufferPool::Shared().Rent(std::max<size_t>(item.length, 1));
    size_t have = 0;
    while (have < item.length) {
      const int32_t n =
          source.Read(item.start + static_cast<int64_t>(have), item.input.span().subspan(have, item.length - have));
      if (n < 1) throw IoError("could not read the text at byte " + FormatN0(item.start + static_cast<int64_t>(have)));
      have += static_cast<size_t>(n);
    }
    // `whole` stays 0: these bytes belong to a line begun earlier, so all of them are left to the
    // ordered step.
    if (item.continues) return;
    const std::span<const std::byte> bytes = item.input.span().first(item.length);
    // An open piece of 100 bytes whose last line end is byte 59 gets `whole` 60; the other 40
    // bytes begin the cut line.
    item.whole = item.open
                     ? static_cast<size_t>(plan.Separator.LineStartBefore(bytes, static_cast<int64_t>(item.length)))
                     : item.length;
    if (plan.Literal) {
      item.piece = Process(bytes.first(item.whole), plan, nullptr);
    } else {
      core::PreparedSearch::Lease regex(*plan.Prepared);
      item.piece = Process(bytes.first(item.whole), plan, regex.get());
    }
  };

  RunInOrder<Item>(
      capacity,
      [&]() -> std::unique_ptr<Item> {
        if (position >= end) return nullptr;
        cancel.ThrowIfCancelled();
        auto item = std::make_unique<Item>();
        const Boundary boundary = NextBoundary(source, position, size, end, plan.Separator, in_line, reach, cancel);
        item->start = position;
        item->end = boundary.End;
        item->continues = in_line;
        item->open = boundary.Open;
        in_line = boundary.Open;
        position = boundary.End;
        return item;
      },
      [&](Item& item) {
        cancel.ThrowIfCancelled();
        Prepare(item);
      },
      [&](Item& item) {
        cancel.ThrowIfCancelled();
        const std::span<const std::byte> bytes = item.input.span().first(item.length);
        if (item.piece.Changed) {
          output.Write(item.piece.Text.Bytes());
        } else {
          output.Write(bytes.first(item.whole));
        }
        total.Replacements += item.piece.Replacements;
        total.Lines += item.piece.Lines;
        if (item.continues || item.open) {
          if (!long_line) {
            if (!plan.Literal) long_regex.emplace(*plan.Prepared);
            long_line.emplace(plan, plan.Literal ? nullptr : long_regex->get());
          }
          // The replacer is kept for later long lines and its counts run on, so only the
          // difference is added: going from 7 to 10 adds 3.
          const int64_t before_replacements = long_line->Replacements();
          const int64_t before_lines = long_line->Lines();
          const std::span<const std::byte> part = bytes.subspan(item.whole);
          if (!item.continues) {
            long_start = item.start + static_cast<int64_t>(item.whole);
            long_held = 0;
          }
          long_held += static_cast<int64_t>(part.size());
          // Checked before the push, so the excess is not handed to the replacer. The line end
          // counts too: with a limit of 3,000,000, exactly that many bytes pass and one more
          // throws.
          if (plan.WholeLines && long_held > line_limit) throw LineTooLong(long_start, line_limit);
          try {
            // A piece that is not open ends the line, at a line end or at the end of the input,
            // and so makes this the last part.
            long_line->Push(part, !item.open, output);
          } catch (const std::bad_alloc&) {
            // The memory guard refused the line's buffer.
            if (!plan.WholeLines) throw;
            throw LineTooLong(long_start, long_held);
          }
          total.Replacements += long_line->Replacements() - before_replacements;
          total.Lines += long_line->Lines() - before_lines;
        }
      });
  return total;
}

}  // namespace tarnik::qor::investigation
