/*
 * Counts the line ends of a sample, picks a fold from the counts, folds bytes to LF in place and
 * expands them again. Decide relies on Count, and its result is what Fold and later Unfold or
 * UnfoldBytes are given; both unfolds share one template. Folding does not keep which line ends
 * were which: a lone LF and a CR LF pair both end as LF, and unfolding under CrLf writes both as
 * CR LF.
 */
#include "container/text/newline_folding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text/newline_counter.h"
#include "runtime/byte_scan.h"
#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

bool IsUtf16(core::CodePage code_page) {
  return code_page == core::CodePage::Utf16Le || code_page == core::CodePage::Utf16Be;
}

template <typename Unit>
size_t UnfoldUnits(std::span<const Unit> source, std::span<Unit> destination, NewlineFold fold,
                   int64_t line_feeds) {
  const size_t n = source.size();
  size_t needed = n;
  // Each LF gains a CR, so "a\nb\n" with 4 units and 2 line feeds needs 6. The size is checked
  // before anything is written, so a failed call leaves the destination untouched.
  if (fold == NewlineFold::CrLf) needed += static_cast<size_t>(line_feeds);
  if (destination.size() < needed) throw ArgumentError("Destination is too short.", "destination");
  if (fold == NewlineFold::Cr) {
    for (size_t i = 0; i < n; ++i) destination[i] = source[i] == Unit('\n') ? Unit('\r') : source[i];
    return n;
  }
  if (fold == NewlineFold::CrLf) {
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      // After the first LF the write index runs ahead of the read index, so source and destination
      // must not overlap.
      if (source[i] == Unit('\n')) destination[w++] = Unit('\r');
      destination[w++] = source[i];
    }
    return w;
  }
  std::copy(source.begin(), source.end(), destination.begin());
  return n;
}

}  // namespace

std::optional<std::string_view> NewlineFolding::NameOf(NewlineFold fold) {
  switch (fold) {
    case NewlineFold::CrLf:
      return "crlf";
    case NewlineFold::Cr:
      return "cr";
    default:
      return std::nullopt;
  }
}

NewlineFold NewlineFolding::FromName(std::optional<std::string_view> name) {
  // An absent name equals neither literal and so falls through to None.
  if (name == "crlf") return NewlineFold::CrLf;
  if (name == "cr") return NewlineFold::Cr;
  return NewlineFold::None;
}

NewlineFolding::Counts NewlineFolding::Count(std::span<const std::byte> bytes, core::CodePage code_page) {
  Counts counts;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (IsUtf16(code_page)) {
    const bool big = code_page == core::CodePage::Utf16Be;
    bool previous_cr = false;
    // An odd byte at the end of the sample is no whole unit and is left out.
    for (size_t i = 0; i + 2 <= n; i += 2) {
      const unsigned unit = big ? (p[i] << 8) | p[i + 1] : (p[i + 1] << 8) | p[i];
      if (unit == '\n') {
        if (previous_cr) ++counts.CrLf;
        else ++counts.Lf;
      } else if (previous_cr) {
        // A CR is judged only when the next unit is known. In CR CR LF, the second CR settles the
        // first as lone, and the LF then completes a pair.
        ++counts.Cr;
      }
      previous_cr = unit == '\r';
    }
    if (previous_cr) ++counts.Cr;
    return counts;
  }
  // Every LF that follows a CR is taken by that CR's pair, every other CR
  // and LF stands alone, so three counts of bytes and pairs give the answer.
  const int64_t line_feeds = core::NewlineCounter::Count(bytes);
  if (std::memchr(p, '\r', n) == nullptr) {
    counts.Lf = line_feeds;
    return counts;
  }
  const int64_t returns = core::NewlineCounter::CountByte(bytes, '\r');
  int64_t pairs = 0;
  size_t i = 0;
  const ByteSplat16 cr('\r'), lf('\n');
  // Each step tests 16 pair starts and looks one byte past them, hence the 17 bytes needed; a pair
  // lying across two steps is still counted once. The scalar loop takes the starts that remain.
  for (; i + 17 <= n; i += 16) pairs += std::popcount(PairMask16(p + i, cr, p + i + 1, lf));
  for (; i + 1 < n; ++i) pairs += p[i] == '\r' && p[i + 1] == '\n';
  // For "a\r\nb\rc\n" there are 2 CRs, 2 LFs and 1 pair, which gives one line end of each kind.
  counts.CrLf = pairs;
  counts.Cr = returns - pairs;
  counts.Lf = line_feeds - pairs;
  return counts;
}

NewlineFold NewlineFolding::Decide(const core::TextEncoding& encoding, std::span<const std::byte> sample) {
  const Counts c = Count(sample, encoding.CodePage());
  if (c.Cr > c.CrLf && c.Cr > c.Lf) return NewlineFold::Cr;
  // A tie between lone CRs and pairs ends here, as the test above is strict. The second condition
  // keeps a sample without line ends, where 0 >= 0 holds, from being taken as CrLf.
  if (c.CrLf >= c.Lf && c.CrLf > 0) return NewlineFold::CrLf;
  return NewlineFold::None;
}

size_t NewlineFolding::Fold(std::span<std::byte> bytes, NewlineFold fold) {
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const auto* first = static_cast<const uint8_t*>(std::memchr(p, '\r', n));
  // Without a CR there is nothing to fold under any setting, and the bytes stay untouched.
  if (first == nullptr) return n;
  const uint8_t lone = fold == NewlineFold::Cr ? '\n' : '\r';
  size_t r = static_cast<size_t>(first - p);
  size_t w = r;
  while (r < n) {
    // p[r] is a CR here.
    if (r + 1 < n && p[r + 1] == '\n') {
      ++r;  // drop the CR; the LF is copied with the run below
    } else {
      p[w++] = lone;
      ++r;
    }
    const auto* next = static_cast<const uint8_t*>(std::memchr(p + r, '\r', n - r));
    const size_t end = next ? static_cast<size_t>(next - p) : n;
    // The ranges can overlap, hence memmove; w never passes r, so unread bytes are not
    // overwritten. Until a first pair is dropped the two are equal and no move is needed. Under
    // Cr, "a\r\nb\rc" becomes "a\nb\nc" and 5 is returned.
    if (w != r) std::memmove(p + w, p + r, end - r);
    w += end - r;
    r = end;
  }
  return w;
}

size_t NewlineFolding::Unfold(std::span<const char16_t> chars, std::span<char16_t> destination, NewlineFold fold) {
  int64_t line_feeds = 0;
  if (fold == NewlineFold::CrLf) line_feeds = std::count(chars.begin(), chars.end(), u'\n');
  return UnfoldUnits<char16_t>(chars, destination, fold, line_feeds);
}

size_t NewlineFolding::UnfoldBytes(std::span<const std::byte> bytes, std::span<std::byte> destination,
                                   NewlineFold fold) {
  int64_t line_feeds = 0;
  // Only CrLf makes the text longer, so the other folds skip the count.
  if (fold == NewlineFold::CrLf) line_feeds = core::NewlineCounter::Count(bytes);
  return UnfoldUnits<std::byte>(bytes, destination, fold, line_feeds);
}

}  // namespace tarnik::qor
