/*
 * Guesses a text's encoding and line-end style from a sample of its first bytes. The source-based
 * entry points read the sample through ReadHead and pass it to the buffer functions that do the
 * judging. Encoding is decided in a fixed order: byte order marks, then UTF-8 validity, then a
 * contest between Shift-JIS and EUC-JP by counts of valid and invalid sequences. An empty or pure
 * ASCII sample comes out as UTF-8, and a full tie in the contest as Shift-JIS.
 */
#include "core/text/encoding_detector.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/text/utf32_rejected.h"
#include "runtime/byte_scan.h"

namespace tarnik::core {

namespace {

inline uint8_t B(std::span<const std::byte> s, size_t i) { return static_cast<uint8_t>(s[i]); }

DetectedEncoding Make(CodePage code_page, const char* name, bool bom, int32_t bom_length) {
  return DetectedEncoding{&TextEncoding::ForCodePage(code_page), name, bom, bom_length};
}

// Null cancellation selects the plain read. The sample is whatever one read returns, so it can be
// shorter than asked; a negative limit or an empty source gives an empty one without a read.
std::vector<std::byte> ReadHead(IByteSource& source, int64_t max_bytes, const CancellationToken* cancellation) {
  int64_t n = std::min(source.Length(), max_bytes);
  if (n < 0) n = 0;
  std::vector<std::byte> buffer(static_cast<size_t>(std::max<int64_t>(n, 1)));
  int32_t got = 0;
  if (n > 0) {
    std::span<std::byte> dest(buffer.data(), static_cast<size_t>(n));
    got = cancellation ? source.ReadAsync(0, dest, *cancellation) : source.Read(0, dest);
  }
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  return buffer;
}

}  // namespace

std::string DetectedEncoding::ToString() const {
  return "DetectedEncoding { Encoding = " + Encoding->Name() + ", DisplayName = " + DisplayName +
         ", HasBom = " + (HasBom ? "True" : "False") + ", BomLength = " + std::to_string(BomLength) + " }";
}

const char* ToString(NewlineStyle style) {
  switch (style) {
    case NewlineStyle::Lf:
      return "Lf";
    case NewlineStyle::CrLf:
      return "CrLf";
    case NewlineStyle::Cr:
      return "Cr";
  }
  return "Lf";
}

void EncodingDetector::EnsureCodePagesRegistered() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  TextEncoding::ForCodePage(CodePage::ShiftJis);
  TextEncoding::ForCodePage(CodePage::EucJp);
}

DetectedEncoding EncodingDetector::Detect(IByteSource& source, int64_t max_bytes) {
  auto head = ReadHead(source, max_bytes, nullptr);
  return DetectFromBuffer(head);
}

DetectedEncoding EncodingDetector::DetectAsync(IByteSource& source, int64_t max_bytes,
                                               const CancellationToken& cancellation) {
  cancellation.ThrowIfCancelled();
  auto head = ReadHead(source, max_bytes, &cancellation);
  return DetectFromBuffer(head);
}

DetectedEncoding EncodingDetector::Detect(std::span<const std::byte> buffer, int64_t max_bytes) {
  // Clamped before the cast: -1 as size_t would be huge and let the whole buffer through.
  if (max_bytes < 0) max_bytes = 0;
  return DetectFromBuffer(buffer.first(std::min<size_t>(buffer.size(), static_cast<size_t>(max_bytes))));
}

DetectedEncoding EncodingDetector::DetectFromBuffer(std::span<const std::byte> bytes) {
  EnsureCodePagesRegistered();
  size_t n = bytes.size();
  // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one must be
  // tested first.
  if (Utf32Rejected::IsUtf32Bom(bytes))
    return B(bytes, 0) == 0xFF ? Make(CodePage::Utf32Le, "UTF-32LE", true, 4)
                               : Make(CodePage::Utf32Be, "UTF-32BE", true, 4);
  if (n >= 3 && B(bytes, 0) == 0xEF && B(bytes, 1) == 0xBB && B(bytes, 2) == 0xBF)
    return Make(CodePage::Utf8, "UTF-8 (BOM)", true, 3);
  if (n >= 2 && B(bytes, 0) == 0xFF && B(bytes, 1) == 0xFE) return Make(CodePage::Utf16Le, "UTF-16LE", true, 2);
  if (n >= 2 && B(bytes, 0) == 0xFE && B(bytes, 1) == 0xFF) return Make(CodePage::Utf16Be, "UTF-16BE", true, 2);
  if (IsValidUtf8(bytes)) return Make(CodePage::Utf8, "UTF-8", false, 0);
  Score sjis = ScoreShiftJis(bytes);
  Score euc = ScoreEucJp(bytes);
  // Fewer invalid sequences win, then more valid ones. A4 A2 is two uncounted single bytes in
  // Shift-JIS but one valid EUC-JP pair, so EUC-JP wins 1 to 0 with no invalid on either side; 82
  // A0 is one valid Shift-JIS pair against two invalid EUC-JP bytes.
  if (euc.Invalid < sjis.Invalid || (euc.Invalid == sjis.Invalid && euc.Valid > sjis.Valid))
    return Make(CodePage::EucJp, "EUC-JP", false, 0);
  return Make(CodePage::ShiftJis, "Shift-JIS", false, 0);
}

namespace {

enum class Walked { Invalid, Valid, Reached };

// The light check one sequence at a time from the sequence start `i` until
// a sequence starts at or after `until` (Reached, `i` there) or the sample
// ends (Valid, also when it cuts a sequence).
Walked WalkUtf8(const uint8_t* p, size_t n, size_t& i, size_t until) {
  while (i < until) {
    // ASCII is skipped eight bytes at a time. The mask tests the top bit of each byte, so byte
    // order does not matter. The skip can end exactly at n, hence the check before p[i] is read.
    while (i + 8 <= n && i + 8 <= until) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) return Walked::Valid;
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t follow;
    if (b >= 0xC0 && b <= 0xDF) {
      if (b < 0xC2) return Walked::Invalid;
      follow = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      follow = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      follow = 3;
    } else {
      return Walked::Invalid;
    }
    // With n = 10 and E3 at 8, two more bytes are needed and 8 + 2 reaches 10, so the sample
    // passes. Otherwise a limit that falls inside a character would rule out UTF-8.
    if (i + follow >= n) return Walked::Valid;  // cut by the end of the sample
    for (size_t k = 1; k <= follow; ++k) {
      const uint8_t c = p[i + k];
      if (c < 0x80 || c > 0xBF) return Walked::Invalid;
    }
    i += follow + 1;
  }
  return i >= n ? Walked::Valid : Walked::Reached;
}

}  // namespace

bool EncodingDetector::IsValidUtf8(std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Blocks of 64 bytes are judged whole where the vector scans exist: every
  // byte against the leads among the three before it. Only blocks that end
  // three bytes or more before the end of the sample are, so no sequence
  // they start can be cut by it; the walk takes the head (to have three
  // bytes before the first block) and the rest.
  if constexpr (kByteScanSimd) {
    // The head walk stops at 3 to 6, so from 128 bytes on at least one block fits. With n = 128
    // and i = 3 it covers 3 to 66; at 67 the next would need 134 bytes.
    if (n >= 128) {
      if (const Walked head = WalkUtf8(p, n, i, 3); head != Walked::Reached) return head == Walked::Valid;
      for (; i + 64 + 3 <= n; i += 64) {
        // An ASCII block may be skipped only if no lead stands in the three bytes before it; such
        // a lead may lack its continuation bytes, which the full check must see.
        if (!HasHighBit64(p + i) && p[i - 1] < 0xC0 && p[i - 2] < 0xC0 && p[i - 3] < 0xC0) continue;
        if ((Utf8RangeErrors16(p + i) | Utf8RangeErrors16(p + i + 16) | Utf8RangeErrors16(p + i + 32) |
             Utf8RangeErrors16(p + i + 48)) != 0)
          return false;
      }
      // The walk goes on from the start of a sequence: the lead among the
      // last three bytes whose continuation runs on past the blocks.
      for (size_t k = 1; k <= 3; ++k) {
        const uint8_t b = p[i - k];
        if (b < 0xC0) continue;
        // E3 as the last byte (k = 1, follow = 2) or E3 81 (k = 2) may run on, so the walk backs
        // up to E3; E3 81 82 (k = 3) is complete and i stays. A walk started on a continuation
        // byte would report it as invalid.
        const size_t follow = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        if (follow >= k) i -= k;
        break;
      }
    }
  }
  return WalkUtf8(p, n, i, n) == Walked::Valid;
}

// ASCII and the single bytes A1 to DF count for neither side; only pairs score as valid. A bad or
// cut lead costs one invalid and one byte, so the byte after it is judged afresh.
EncodingDetector::Score EncodingDetector::ScoreShiftJis(std::span<const std::byte> bytes) {
  Score s;
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    uint8_t b = B(bytes, i);
    if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
      ++i;
      continue;
    }
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    if (lead && i + 1 < n) {
      uint8_t t = B(bytes, i + 1);
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC)) {
        ++s.Valid;
        i += 2;
        continue;
      }
    }
    ++s.Invalid;
    ++i;
  }
  return s;
}

EncodingDetector::Score EncodingDetector::ScoreEucJp(std::span<const std::byte> bytes) {
  Score s;
  size_t n = bytes.size(), i = 0;
  // The bound is part of the test, so a sequence cut by the end of the sample does not match and
  // counts as invalid. A match counts once whatever its length: 8F B0 A1 is one valid, not three.
  auto in = [&](size_t k, uint8_t lo, uint8_t hi) { return k < n && B(bytes, k) >= lo && B(bytes, k) <= hi; };
  while (i < n) {
    uint8_t b = B(bytes, i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b == 0x8E && in(i + 1, 0xA1, 0xDF)) {
      ++s.Valid;
      i += 2;
    } else if (b == 0x8F && in(i + 1, 0xA1, 0xFE) && in(i + 2, 0xA1, 0xFE)) {
      ++s.Valid;
      i += 3;
    } else if (b >= 0xA1 && b <= 0xFE && in(i + 1, 0xA1, 0xFE)) {
      ++s.Valid;
      i += 2;
    } else {
      ++s.Invalid;
      ++i;
    }
  }
  return s;
}

NewlineStyle EncodingDetector::DetectNewline(IByteSource& source, int64_t max_bytes) {
  if (std::min(source.Length(), max_bytes) <= 0) return NewlineStyle::Lf;
  auto head = ReadHead(source, max_bytes, nullptr);
  return DetectNewlineFromBuffer(head);
}

NewlineStyle EncodingDetector::DetectNewlineAsync(IByteSource& source, int64_t max_bytes,
                                                  const CancellationToken& cancellation) {
  // Comes before the empty-source shortcut, so a cancelled call fails even when there is nothing
  // to read.
  cancellation.ThrowIfCancelled();
  if (std::min(source.Length(), max_bytes) <= 0) return NewlineStyle::Lf;
  auto head = ReadHead(source, max_bytes, &cancellation);
  return DetectNewlineFromBuffer(head);
}

// One CR LF pair decides at once; failing that, any LF gives Lf, and Cr needs a CR with no LF at
// all. So CR then a later LF is Lf, a CR alone is Cr, and text without line ends is Lf. A CR in
// the sample's last byte counts as lone.
NewlineStyle EncodingDetector::DetectNewlineFromBuffer(std::span<const std::byte> bytes) {
  bool crlf = false, lf = false, lone_cr = false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0x0D) {
      if (i + 1 < n && p[i + 1] == 0x0A) {
        crlf = true;
        break;  // the answer is settled
      }
      lone_cr = true;
    } else if (p[i] == 0x0A) {
      lf = true;
    }
  }
  if (crlf) return NewlineStyle::CrLf;
  if (lf || !lone_cr) return NewlineStyle::Lf;
  return NewlineStyle::Cr;
}

}  // namespace tarnik::core
