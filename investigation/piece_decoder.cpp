/*
 * Cuts each pushed piece after its last whole character, decodes the front and carries the rest
 * into the next call. CompletePrefix picks the cut by code page: UTF-8 looks back from the end,
 * UTF-16 and UTF-32 go by unit size, Shift_JIS and EUC-JP are walked from the start. Push puts the
 * carried bytes ahead of the new piece, so the walk again starts on a boundary.
 */
#include "investigation/piece_decoder.h"

#include <cstdint>

#include "container/text/transcode_decoder.h"

namespace tarnik::qor::investigation {
namespace {

// UTF-8: back over at most three continuation bytes to the lead of the last
// sequence; keep it only when all of its bytes are there.
size_t Utf8Prefix(const uint8_t* p, size_t n) {
  size_t i = n;
  size_t continuations = 0;
  while (i > 0 && continuations < 3 && (p[i - 1] & 0xC0) == 0x80) --i, ++continuations;
  if (i == 0) return n;
  const uint8_t lead = p[i - 1];
  size_t need = 1;
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
  if (need == 1) return n;  // ASCII or a byte no decoder waits for
  // E3 81 has one continuation byte where its lead needs two, so the cut falls before E3 and both
  // bytes wait.
  return continuations + 1 < need ? i - 1 : n;
}

size_t Utf16Prefix(const uint8_t* p, size_t n, bool big) {
  size_t even = n & ~size_t{1};
  if (even < 2) return even;
  const uint16_t last = big ? static_cast<uint16_t>(p[even - 2] << 8 | p[even - 1])
                            : static_cast<uint16_t>(p[even - 1] << 8 | p[even - 2]);
  // A high surrogate waits for its partner: little-endian 41 00 3D D8 ends in D83D, so only the
  // first two bytes are whole.
  return last >= 0xD800 && last <= 0xDBFF ? even - 2 : even;
}

// Shift_JIS and EUC-JP: trail bytes look like leads, so the walk goes
// forward from the known boundary at the start.
size_t ShiftJisPrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    const size_t len = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
    // The trail of this lead is still to come: 41 83 returns 1.
    if (i + len > n) return i;
    i += len;
  }
  return n;
}

size_t EucJpPrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t len = 1;
    if (b == 0x8F) len = 3;
    else if (b == 0x8E || (b >= 0xA1 && b <= 0xFE)) len = 2;
    if (i + len > n) return i;
    i += len;
  }
  return n;
}

}  // namespace

size_t PieceDecoder::CompletePrefix(const core::TextEncoding& encoding, std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  switch (encoding.CodePage()) {
    case core::CodePage::Utf8: return Utf8Prefix(p, n);
    case core::CodePage::Utf16Le: return Utf16Prefix(p, n, false);
    case core::CodePage::Utf16Be: return Utf16Prefix(p, n, true);
    case core::CodePage::Utf32Le:
    case core::CodePage::Utf32Be: return n & ~size_t{3};
    case core::CodePage::ShiftJis: return ShiftJisPrefix(p, n);
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp: return EucJpPrefix(p, n);
    default: return n;
  }
}


// Keeps a reference to the encoding, which must outlive the decoder.
PieceDecoder::PieceDecoder(const core::TextEncoding& encoding)
    : encoding_(encoding),
      fast_(TranscodeDecoder::Handles(encoding.CodePage()) ? &TranscodeDecoder::For(encoding.CodePage()) : nullptr) {}

std::string_view PieceDecoder::Push(std::span<const std::byte> bytes, bool last) {
  std::span<const std::byte> input = bytes;
  if (!carry_.empty()) {
    carry_.insert(carry_.end(), bytes.begin(), bytes.end());
    input = carry_;
  }
  const size_t whole = last ? input.size() : CompletePrefix(encoding_, input);
  out_.clear();
  if (fast_ != nullptr) {
    // Room for the largest possible output; the second resize cuts out_ to the length Decode
    // returns.
    out_.resize(TranscodeDecoder::MaxOutput(whole));
    out_.resize(fast_->Decode(input.first(whole), reinterpret_cast<std::byte*>(out_.data())));
  } else {
    encoding_.DecodeAppend(input.first(whole), out_);
  }
  // Copied before the swap, because input may be a view of carry_ itself.
  std::vector<std::byte> rest(input.begin() + static_cast<std::ptrdiff_t>(whole), input.end());
  carry_.swap(rest);
  return out_;
}

}  // namespace tarnik::qor::investigation
