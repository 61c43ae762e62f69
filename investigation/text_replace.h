// Writes a copy of an opened input's text in which every match of one search
// is replaced, and counts the replacements and the changed lines. The text is
// cut into pieces at line ends, the pieces are replaced on all cores and
// written strictly in input order. A literal, case-sensitive search on UTF-8
// text works on the raw bytes; other searches on UTF-8 text go line by line
// and copy every byte outside a match as it is; other encodings are decoded,
// so their copy is UTF-8. A line longer than a piece is streamed through in
// bounded parts when what the search finds is bounded (a term, also ignoring
// case or as a whole word); for an expression, whose match or look-ahead may
// reach anywhere in the line, it is held whole, up to a limit.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/search/needle_searcher.h"
#include "core/search/prepared_search.h"
#include "core/search/search_options.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "core/text/document_session.h"
#include "core/text/line_separator.h"
#include "core/text/text_encoding.h"
#include "engine/pipeline_stage.h"
#include "investigation/output_masker.h"
#include "investigation/pooled_bytes.h"
#include "runtime/cancellation.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

struct ReplaceResult {
  int64_t Replacements = 0;  // matches replaced
  int64_t Lines = 0;         // lines with at least one replacement
  bool operator==(const ReplaceResult&) const = default;
  std::string ToString() const;
};

class TextReplace {
 public:
  // What the driver passes as piece size.
  static constexpr int64_t kPieceSize = 8'388'608;
  // A piece looks at most this far (or its own size, when larger) past its
  // nominal end for a line end; a line that runs on is cut there and its rest
  // streamed through in parts of that size.
  static constexpr int64_t kLongLine = 1'048'576;
  // No limit on the line an expression replace may hold.
  static constexpr int64_t kNoLineLimit = INT64_MAX;

  // Made once per run; read by every piece at once.
  struct Plan {
    const core::TextEncoding* Encoding = nullptr;
    // The stage's search, whole words wrapped into an expression.
    core::SearchOptions Options;
    std::shared_ptr<core::PreparedSearch> Prepared;
    // The plan for the UTF-8 text matched (the decoded text for other encodings).
    std::shared_ptr<const core::SearchPlan> Search;
    // Neither an expression nor case-insensitive after the word wrapping.
    bool Literal = false;
    // Matched through an expression whose reach is not bounded (the stage
    // is one, or its term is very long): a line longer than a piece is
    // replaced whole, never in parts.
    bool WholeLines = false;
    std::string Pattern;
    std::string Replacement;
    // The stage is an expression and the replacement holds "$": group
    // references are substituted.
    bool Substitute = false;
    std::shared_ptr<const Substitution> Substitutions;
    // The pattern's UTF-8 bytes for a literal search of UTF-8 text.
    std::optional<std::string> Needle;
    std::shared_ptr<const core::NeedleSearcher> PatternSearcher;
    std::string ReplacementUtf8;
    bool Utf8 = false;
    // The line end of the input: "\n" in its encoding.
    core::LineSeparator Separator;

    // Raises ArgumentError for an empty literal and the expression's
    // RegexParseError.
    static Plan Create(const GrepStage& grep, const std::string& replacement, const core::TextEncoding& encoding);
  };

  // One piece's output: Text, or the input bytes unchanged when not Changed.
  struct Piece {
    PooledBytes Text;
    bool Changed = false;
    int64_t Replacements = 0;
    int64_t Lines = 0;
  };

  // Writes the session's text (after its byte-order mark) with every match of
  // the stage's search replaced. The stage's Pattern, Regex, IgnoreCase and
  // Word are used. `piece_size` <= 0 counts as 1. An expression replace
  // holds a line longer than a piece whole, but never more than
  // `line_limit` bytes of it (the caller's share of memory): a longer line
  // raises UnsupportedError naming where it starts. The stream is not
  // flushed or closed. Raises IoError "could not read the text at byte
  // <n>", the stream's errors, PatternTimeoutError and CancelledError; what
  // was written before a failure is whole pieces in order.
  static ReplaceResult RunAsync(core::DocumentSession& session, const GrepStage& grep, const std::string& replacement,
                                core::OutputStream& output, const CancellationToken& cancel,
                                int64_t piece_size = kPieceSize, int64_t line_limit = kNoLineLimit);
  // The refusal of a line longer than `line_limit` that starts at `offset`.
  static UnsupportedError LineTooLong(int64_t offset, int64_t line_limit);

  // Where the piece that starts at `start` ends: just after the first line
  // end at or after start + size (at or after start when the piece continues
  // a line begun earlier), or at `end`. Open when no line end lies within
  // `reach` bytes of where the search began: the piece then ends there, inside
  // its last line.
  struct Boundary {
    int64_t End = 0;
    bool Open = false;
  };
  static Boundary NextBoundary(core::IByteSource& source, int64_t start, int64_t size, int64_t end,
                               const core::LineSeparator& separator, bool continues, int64_t reach,
                               const CancellationToken& cancel);

  // Replaces in bytes made of whole lines, with the piece's own expression
  // (none for a literal).
  static Piece Process(std::span<const std::byte> bytes, const Plan& plan, core::Regex* regex);
  static Piece ReplaceBytes(std::span<const std::byte> bytes, const Plan& plan);
  static Piece ReplaceUtf8Lines(std::span<const std::byte> bytes, const Plan& plan, core::Regex* regex);
  static Piece ReplaceDecoded(std::span<const std::byte> bytes, const Plan& plan, core::Regex* regex);
  // Appends one line's text (UTF-8, without its line end) with its matches
  // replaced to `out`; returns the matches replaced. Bytes outside the
  // matches are copied as they are, ill-formed ones included.
  static int32_t ReplaceInto(std::string_view line, const Plan& plan, core::Regex* regex, std::string& out);
};

}  // namespace tarnik::qor::investigation
