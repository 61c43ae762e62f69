/*
 * Replaces matches in a line that arrives in parts, keeping a sliding window of it in buffer_.
 * Push appends the new bytes, lets Literal or Expression handle what is settled, then resets for
 * the next line or trims the window with Compact. done_ divides the window: what lies before it is
 * already written or replaced and stays only as look-behind, what follows is pending.
 */
#include "investigation/long_line_replacer.h"

#include <algorithm>

#include "investigation/match_steps.h"

namespace tarnik::qor::investigation {

LongLineReplacer::LongLineReplacer(const TextReplace::Plan& plan, core::Regex* regex, size_t margin, size_t context,
                                   size_t max_waiting)
    : plan_(plan), regex_(regex), margin_(margin), context_(std::max<size_t>(context, 1)), max_waiting_(max_waiting) {
  if (!plan.Utf8) decoder_.emplace(*plan.Encoding);
}

void LongLineReplacer::Push(std::span<const std::byte> bytes, bool ends, core::OutputStream& out) {
  if (decoder_) {
    buffer_.append(decoder_->Push(bytes, ends));
  } else {
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // An expression's match or look-ahead may reach any distance: the line is
  // held until it ends and replaced whole.
  if (regex_ != nullptr && plan_.WholeLines && !ends) return;
  // The line's text leaves out its line end and a CR before it.
  size_t text_end = buffer_.size();
  // "abc\r\n" gives a text_end of 3. The checks against done_ keep it from moving back over bytes
  // an earlier part already settled.
  if (ends && text_end > done_ && buffer_[text_end - 1] == '\n') {
    --text_end;
    if (text_end > done_ && buffer_[text_end - 1] == '\r') --text_end;
  }
  if (regex_ == nullptr) {
    Literal(text_end, ends, out);
  } else {
    Expression(text_end, ends, out);
  }
  if (ends) {
    // Sends the unmatched rest together with the line end that text_end left out.
    WriteTo(buffer_.size(), out);
    if (changed_) ++lines_;
    buffer_.clear();
    done_ = 0;
    changed_ = false;
  } else {
    Compact();
  }
}

void LongLineReplacer::Literal(size_t text_end, bool ends, core::OutputStream& out) {
  const core::NeedleSearcher& searcher = *plan_.PatternSearcher;
  const size_t length = searcher.Needle().size();
  const std::string_view text(buffer_.data(), text_end);
  for (int64_t at; (at = searcher.IndexOf(text, static_cast<int64_t>(done_))) >= 0;) {
    WriteTo(static_cast<size_t>(at), out);
    out.Write(plan_.ReplacementUtf8);
    done_ = static_cast<size_t>(at) + length;
    changed_ = true;
    ++replacements_;
  }
  // Occurrences are found only whole: the last length - 1 bytes may still
  // begin one.
  if (!ends && text_end >= length) WriteTo(std::max(done_, text_end - (length - 1)), out);
}

void LongLineReplacer::Expression(size_t text_end, bool ends, core::OutputStream& out) {
  text_.Assign(std::string_view(buffer_.data(), text_end));
  const std::string_view subject = text_.Text();
  size_t limit = subject.size();
  if (!ends) {
    limit = subject.size() > margin_ ? subject.size() - margin_ : 0;
    while (limit > 0 && (static_cast<uint8_t>(subject[limit]) & 0xC0) == 0x80) --limit;
  }
  // Matching runs on positions in text_, while done_ counts bytes of buffer_, so each crossing
  // goes through ToText or ToRaw.
  size_t next = text_.ToText(done_);
  for (;;) {
    if (next > subject.size() || !regex_->MatchChecked(subject, next, text_.Ascii(), match_)) {
      next = std::max(next, limit);
      break;
    }
    const core::RegexGroup whole = match_.Group(0);
    const size_t end = whole.Index + whole.Length;
    // With the default margin and 3,000,000 bytes of ASCII, limit is 1,951,424. A match ending
    // later waits for the next part, since more text could change it, until max_waiting_ bytes
    // follow its start.
    if (!ends && end > limit && subject.size() - whole.Index < max_waiting_) {
      next = whole.Index;
      break;
    }
    WriteTo(text_.ToRaw(whole.Index), out);
    if (plan_.Substitute) {
      scratch_.clear();
      plan_.Substitutions->AppendTo(scratch_, match_, subject);
      out.Write(scratch_);
    } else {
      out.Write(plan_.ReplacementUtf8);
    }
    done_ = text_.ToRaw(end);
    changed_ = true;
    ++replacements_;
    const size_t after = NextMatchStart(subject, whole);
    if (after == std::string_view::npos) {
      next = subject.size();
      break;
    }
    next = after;
  }
  // No match starts before `next` any more.
  if (!ends) WriteTo(text_.ToRaw(std::min(next, subject.size())), out);
}

void LongLineReplacer::WriteTo(size_t position, core::OutputStream& out) {
  if (position <= done_) return;
  out.Write(std::string_view(buffer_.data() + done_, position - done_));
  done_ = position;
}

void LongLineReplacer::Compact() {
  if (done_ <= context_) return;
  // With done_ at 100,000 and a context of 65,536, the first 34,464 bytes go; the loop then moves
  // the cut forward to the start of a character.
  size_t drop = done_ - context_;
  while (drop < done_ && (static_cast<uint8_t>(buffer_[drop]) & 0xC0) == 0x80) ++drop;
  // At least one byte of what came before stays, so "^" cannot match inside the line.
  drop = std::min(drop, done_ - 1);
  buffer_.erase(0, drop);
  done_ -= drop;
}

}  // namespace tarnik::qor::investigation
