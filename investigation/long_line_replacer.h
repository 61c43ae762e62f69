// Replaces in one line longer than a piece: its bytes arrive in parts, in
// order. For a stage written as an expression the line is held and replaced
// whole once it ends. Otherwise whatever cannot hold the start of a match any
// more is written out at once: a literal is replaced exactly as in a whole
// line; a term matched ignoring case or as a whole word (a match of bounded
// length with one character of look-around) is taken once at least kMargin
// bytes of text follow it (or the line ends), and kContext bytes before the
// written point stay for look-behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/search/regex.h"
#include "core/text/byte_stream.h"
#include "investigation/piece_decoder.h"
#include "investigation/sanitized_text.h"
#include "investigation/text_replace.h"

namespace tarnik::qor::investigation {

class LongLineReplacer {
 public:
  static constexpr size_t kMargin = 1'048'576;
  static constexpr size_t kContext = 65'536;
  // A match still waiting for text after it is taken as it stands once this
  // much text follows its start, so the window stays bounded.
  static constexpr size_t kMaxWaiting = 16'777'216;

  // `regex`: the expression to use (none for a literal search); the plan and
  // the expression must outlive the replacer. The window sizes are the
  // constants above unless a test asks for small ones.
  LongLineReplacer(const TextReplace::Plan& plan, core::Regex* regex, size_t margin = kMargin,
                   size_t context = kContext, size_t max_waiting = kMaxWaiting);

  // The next bytes of the line, in the input's encoding; `ends`: they hold
  // the rest of the line, its line end included when it has one. Writes what
  // is settled to `out`.
  void Push(std::span<const std::byte> bytes, bool ends, core::OutputStream& out);

  // Totals over every line pushed so far.
  int64_t Replacements() const { return replacements_; }
  int64_t Lines() const { return lines_; }

 private:
  void Literal(size_t text_end, bool ends, core::OutputStream& out);
  void Expression(size_t text_end, bool ends, core::OutputStream& out);
  void WriteTo(size_t position, core::OutputStream& out);
  void Compact();

  const TextReplace::Plan& plan_;
  core::Regex* regex_;
  const size_t margin_;
  const size_t context_;
  const size_t max_waiting_;
  std::optional<PieceDecoder> decoder_;
  // UTF-8 of the line not yet written, after up to kContext bytes already
  // written (raw bytes for UTF-8 input, so nothing outside a match changes).
  std::string buffer_;
  size_t done_ = 0;
  bool changed_ = false;
  SanitizedText text_;
  core::RegexMatch match_;
  std::string scratch_;
  int64_t replacements_ = 0;
  int64_t lines_ = 0;
};

}  // namespace tarnik::qor::investigation
