/*
 * Turns raw text that arrives in arbitrary pieces into UTF-8 with folded line ends. Push collects
 * bytes in pending_, cuts them after the last certain line end, or between characters once
 * kMaxPending is reached without one, and passes the front to Transcode, which decodes, folds and
 * delivers it. What follows the cut moves to the front for the next Push, and Finish must be
 * called after the last piece to flush it. Delivered spans point into buffers that are reused or
 * released afterwards, so the receiver must use them during the call.
 */
#include "container/text/utf8_transcoder.h"

#include <algorithm>
#include <cstring>

#include "container/text/transcode_decoder.h"
#include "core/text/encoding_detector.h"
#include "core/text/newline_counter.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

bool IsUtf16(core::CodePage code_page) {
  return code_page == core::CodePage::Utf16Le || code_page == core::CodePage::Utf16Be;
}

}  // namespace

bool Utf8Transcoder::Applies(const core::TextEncoding& encoding) {
  switch (encoding.CodePage()) {
    case core::CodePage::ShiftJis:
    case core::CodePage::Utf16Le:
    case core::CodePage::Utf16Be:
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp:
      return true;
    default:
      return false;
  }
}

// UTF-8 needs work only to fold lone CRs or to drop a mark; with LF or CR LF and no mark it is
// left alone.
bool Utf8Transcoder::Applies(const core::TextEncoding& encoding, NewlineFold fold, int32_t bom_length) {
  if (Applies(encoding)) return true;
  return encoding.CodePage() == core::CodePage::Utf8 && (fold == NewlineFold::Cr || bom_length > 0);
}

// Both EUC-JP code pages share one name, so EncodingOf cannot give EucJpJis back and answers
// EucJp. The constructor calls this among its initialisers, so an unsupported code page throws
// before a buffer is rented.
std::string Utf8Transcoder::NameOf(const core::TextEncoding& encoding) {
  switch (encoding.CodePage()) {
    case core::CodePage::ShiftJis:
      return "shift_jis";
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp:
      return "euc-jp";
    case core::CodePage::Utf16Le:
      return "utf-16le";
    case core::CodePage::Utf16Be:
      return "utf-16be";
    case core::CodePage::Utf8:
      return "utf-8";
    default:
      throw UnsupportedError("code page " + std::to_string(static_cast<int>(encoding.CodePage())) +
                             " cannot be transcoded");
  }
}

const core::TextEncoding* Utf8Transcoder::EncodingOf(std::string_view name) {
  core::CodePage code_page;
  if (name == "shift_jis") code_page = core::CodePage::ShiftJis;
  else if (name == "euc-jp") code_page = core::CodePage::EucJp;
  else if (name == "utf-16le") code_page = core::CodePage::Utf16Le;
  else if (name == "utf-16be") code_page = core::CodePage::Utf16Be;
  else if (name == "utf-8") code_page = core::CodePage::Utf8;
  else return nullptr;
  return &core::TextEncoding::ForCodePage(code_page);
}

// Name and length must agree; a length of 0 or any other mismatch gives an empty string.
std::string Utf8Transcoder::BomOf(std::string_view name, int32_t bom_length) {
  if (name == "utf-16le" && bom_length == 2) return "\xFF\xFE";
  if (name == "utf-16be" && bom_length == 2) return "\xFE\xFF";
  if (name == "utf-8" && bom_length == 3) return "\xEF\xBB\xBF";
  return {};
}

// Members initialise in declaration order, so is_utf8_ must be declared before copy_only_, and
// that before fold_. UTF-8 with any fold but Cr is only copied, and its fold_ becomes None.
// cr_unit_ picks the byte that counts as a line end: CR for lone-CR text, otherwise LF, which
// counts a CR LF pair once.
Utf8Transcoder::Utf8Transcoder(const core::TextEncoding& encoding, int32_t bom_length, bool cr_newlines,
                               NewlineFold fold)
    : code_page_(encoding.CodePage()),
      name_(NameOf(encoding)),
      is_utf8_(encoding.CodePage() == core::CodePage::Utf8),
      copy_only_(is_utf8_ && fold != NewlineFold::Cr),
      fold_(copy_only_ ? NewlineFold::None : fold),
      cr_unit_(cr_newlines || fold == NewlineFold::Cr),
      bom_length_(bom_length),
      bom_to_skip_(std::max(bom_length, 0)) {
  core::EncodingDetector::EnsureCodePagesRegistered();
  if (!is_utf8_) decoder_ = &TranscodeDecoder::For(code_page_);
  pending_ = BufferPool::Shared().Rent(kInitialPending);
}

Utf8Transcoder::~Utf8Transcoder() = default;

// Copies the bytes, so the caller may reuse its buffer on return, and delivers at most once per
// call. input_bytes_ is raised before the mark is dropped and therefore includes it.
void Utf8Transcoder::Push(std::span<const std::byte> bytes, const Deliver& deliver) {
  if (bytes.empty()) return;
  input_bytes_ += static_cast<int64_t>(bytes.size());
  // The mark may arrive in parts: with 3 bytes to skip, a push of 1 byte leaves 2 to skip and
  // returns, and a following push of 5 keeps its last 3.
  if (bom_to_skip_ > 0) {
    const size_t drop = std::min<size_t>(static_cast<size_t>(bom_to_skip_), bytes.size());
    bytes = bytes.subspan(drop);
    bom_to_skip_ -= static_cast<int32_t>(drop);
    if (bytes.empty()) return;
  }
  const size_t needed = pending_length_ + bytes.size();
  if (needed > pending_.size()) {
    PooledBuffer grown = BufferPool::Shared().Rent(std::max(pending_.size() * 2, needed));
    std::memcpy(grown.data(), pending_.data(), pending_length_);
    pending_ = std::move(grown);
  }
  std::memcpy(pending_.data() + pending_length_, bytes.data(), bytes.size());
  pending_length_ = needed;

  // Cutting at line ends keeps characters and CR LF pairs whole. The second choice keeps a text
  // without line ends from piling up in memory.
  size_t cut = LastNewlineEnd();
  if (cut == 0 && pending_length_ >= static_cast<size_t>(kMaxPending)) cut = CharBoundary();
  if (cut == 0) {
    // Nothing before the last two bytes ends a line: later searches need not
    // look there again (two bytes keep a held-back CR and a UTF-16 unit in view).
    scan_floor_ = pending_length_ > 2 ? (pending_length_ - 2) & ~size_t{1} : 0;
    return;
  }
  Transcode({pending_.data(), cut}, deliver);
  const size_t rest = pending_length_ - cut;
  if (rest > 0) std::memmove(pending_.data(), pending_.data() + cut, rest);
  pending_length_ = rest;
  // The rest follows the last line end, so it holds none but a trailing CR.
  scan_floor_ = rest > 2 ? (rest - 2) & ~size_t{1} : 0;
}

void Utf8Transcoder::Finish(const Deliver& deliver) {
  if (pending_length_ > 0) Transcode({pending_.data(), pending_length_}, deliver);
  pending_length_ = 0;
  scan_floor_ = 0;
}

// Returns the offset just past the last usable line end, or 0 for none. scan_floor_ spares long
// lines a repeated search from the start.
size_t Utf8Transcoder::LastNewlineEnd() const {
  const auto* p = pending_.bytes();
  const size_t n = pending_length_;
  const size_t floor = std::min(scan_floor_, n);
  // UTF-16 is compared by whole units at even offsets, since 0x0A may be half of another
  // character, such as U+300A. An odd last byte is ignored, and a CR in the last whole unit is
  // held back because its LF may follow.
  if (IsUtf16(code_page_)) {
    const bool big = code_page_ == core::CodePage::Utf16Be;
    const size_t whole = n & ~size_t{1};
    if (whole < 2) return 0;
    for (size_t at = whole - 2;; at -= 2) {
      const unsigned unit = big ? (p[at] << 8) | p[at + 1] : (p[at + 1] << 8) | p[at];
      if (unit == '\n' || (unit == '\r' && at != whole - 2)) return at + 2;
      // Stops before the unsigned offset could wrap below zero, which it would after at = 0.
      if (at < floor + 2) break;
    }
    return 0;
  }
  auto last_end = [&](size_t to) -> size_t {
    if (to <= floor) return 0;
    const auto* lf = static_cast<const uint8_t*>(memrchr(p + floor, '\n', to - floor));
    const auto* cr = static_cast<const uint8_t*>(memrchr(p + floor, '\r', to - floor));
    const uint8_t* last = std::max(lf, cr);  // null compares lowest
    return last ? static_cast<size_t>(last - p) + 1 : 0;
  };
  // For "ab", CR LF, "cd", CR the first search gives 7, the very end; the second leaves out the
  // last CR and gives 4, so "cd" and its CR wait.
  size_t end = last_end(n);
  // A CR at the very end may be the first half of a pair whose LF is still to come.
  if (end == n && p[n - 1] == '\r') end = last_end(n - 1);
  return end;
}

// Judges by the lead byte alone and may return more than is left in pending_; CharBoundary checks
// for that. In Shift_JIS 0xA1 to 0xDF are single-byte katakana, hence the gap between the two lead
// ranges.
size_t Utf8Transcoder::UnitLength(size_t at) const {
  const auto* p = pending_.bytes();
  const uint8_t b = p[at];
  switch (code_page_) {
    case core::CodePage::ShiftJis:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp:
      if (b == 0x8F) return 3;
      return b == 0x8E || (b >= 0xA1 && b <= 0xFE) ? 2 : 1;
    default: {
      if (at + 2 > pending_length_) return 2;
      const unsigned unit = code_page_ == core::CodePage::Utf16Le ? (p[at + 1] << 8) | p[at] : (p[at] << 8) | p[at + 1];
      return unit >= 0xD800 && unit <= 0xDBFF ? 4 : 2;
    }
  }
}

size_t Utf8Transcoder::CharBoundary() const {
  const auto* p = pending_.bytes();
  const size_t n = pending_length_;
  if (is_utf8_) {
    // UTF-8 is copied, so any byte offset is a boundary; only a final CR is
    // held back so that a CR LF pair split by the cut still folds to one LF.
    return n > 0 && p[n - 1] == '\r' ? n - 1 : n;
  }
  // Walks from the front, where a character starts, because a Shift_JIS trail byte can look like a
  // lead byte. For 41 83 47 83 the steps reach 1 and 3, the last lead lacks its trail byte, and
  // the cut is 3.
  size_t at = 0;
  size_t last_start = 0;
  bool any = false;
  while (at < n) {
    const size_t length = UnitLength(at);
    if (at + length > n) break;
    last_start = at;
    any = true;
    at += length;
  }
  if (!any) return 0;
  const size_t last_length = at - last_start;
  bool last_is_cr;
  if (IsUtf16(code_page_)) {
    const unsigned unit = code_page_ == core::CodePage::Utf16Le ? (p[last_start + 1] << 8) | p[last_start]
                                             : (p[last_start] << 8) | p[last_start + 1];
    last_is_cr = last_length == 2 && unit == '\r';
  } else {
    last_is_cr = last_length == 1 && p[last_start] == '\r';
  }
  // A final CR stays behind with its possible LF; if it is the only complete character this gives
  // 0 and Push waits.
  return last_is_cr ? last_start : at;
}

int64_t Utf8Transcoder::CountNewlineUnits(std::span<const std::byte> range) const {
  const uint8_t value = cr_unit_ ? '\r' : '\n';
  if (!IsUtf16(code_page_)) return core::NewlineCounter::CountByte(range, value);
  const auto* p = reinterpret_cast<const uint8_t*>(range.data());
  const int high = code_page_ == core::CodePage::Utf16Be ? 0 : 1;
  int64_t count = 0;
  for (size_t i = 0; i + 2 <= range.size(); i += 2) count += p[i + high] == 0 && p[i + 1 - high] == value;
  return count;
}

// Decodes the text between line ends piece by piece and writes each line end itself, so a broken
// lead byte cannot take the LF after it. In CR LF text the CR is decoded with its line and folded
// later. An odd last byte of UTF-16 goes to the final Decode.
size_t Utf8Transcoder::DecodeByLine(std::span<const std::byte> range, std::byte* out) const {
  const auto* p = reinterpret_cast<const uint8_t*>(range.data());
  const size_t n = range.size();
  const bool wide = IsUtf16(code_page_);
  const size_t step = wide ? 2 : 1;
  const int high = code_page_ == core::CodePage::Utf16Be ? 0 : 1;
  const uint8_t value = cr_unit_ ? '\r' : '\n';
  size_t written = 0;
  size_t line_start = 0;
  for (size_t at = 0; at + step <= n; at += step) {
    const bool line_end = wide ? p[at + high] == 0 && p[at + 1 - high] == value : p[at] == value;
    if (!line_end) continue;
    written += decoder_->Decode(range.subspan(line_start, at - line_start), out + written);
    out[written++] = std::byte{value};
    line_start = at + step;
  }
  written += decoder_->Decode(range.subspan(line_start), out + written);
  return written;
}

void Utf8Transcoder::Transcode(std::span<const std::byte> range, const Deliver& deliver) {
  if (is_utf8_) {
    // The range is the front of pending, which is dropped after this call,
    // so the fold may work on it in place.
    if (copy_only_) {
      deliver(range);
      return;
    }
    std::span<std::byte> writable(const_cast<std::byte*>(range.data()), range.size());
    const size_t folded = NewlineFolding::Fold(writable, NewlineFold::Cr);
    deliver(writable.first(folded));
    return;
  }
  // Decode receives no output limit, so the buffer must hold the worst case from the start.
  PooledBuffer out = BufferPool::Shared().Rent(TranscodeDecoder::MaxOutput(range.size()));
  size_t written = decoder_->Decode(range, out.data());
  const uint8_t value = cr_unit_ ? '\r' : '\n';
  // A damaged sequence can swallow a line end; then every line is decoded on
  // its own so that each input line end survives as exactly one output line end.
  if (core::NewlineCounter::CountByte({out.data(), written}, value) != CountNewlineUnits(range))
    written = DecodeByLine(range, out.data());
  // Folding has to follow the count above, since it changes the very CRs that lone-CR text is
  // counted by.
  const size_t folded = NewlineFolding::Fold({out.data(), written}, fold_);
  deliver({out.data(), folded});
}

}  // namespace tarnik::qor
