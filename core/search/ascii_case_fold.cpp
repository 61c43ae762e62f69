/*
 * Finds a lower-case ASCII needle in raw bytes by scanning for the needle bytes that a fixed table
 * ranks rarest, then comparing the whole needle at each candidate start. Short inputs and one-byte
 * needles go through a scan for one anchor; from 64 bytes on, longer needles are tested at two
 * anchor positions at once, in 32-byte, then 16-byte steps. The needle itself is not folded here,
 * so callers must pass it lower-cased, as ToLowerBytes does. The only mutable shared state is the
 * trace flag and its counter, both atomic.
 */
#include "core/search/ascii_case_fold.h"

#include <array>
#include <cstring>

#include "core/text/text_encoding.h"
#include "runtime/byte_scan.h"
#include "runtime/cpu_features.h"

namespace tarnik::core {

std::atomic<bool> AsciiCaseFold::TraceEnabled{false};
std::atomic<int64_t> AsciiCaseFold::AnchorHits{0};

namespace {

// Letters take 0 (z) to 25 (e), and the 28 common text bytes take 54 (space) down to 27 (9), so
// even the lowest of these ranks above e. Anything else, upper-case letters and bytes from 0x80
// included, keeps 8, level with p.
constexpr std::array<uint8_t, 256> MakeRanks() {
  std::array<uint8_t, 256> r{};
  for (auto& v : r) v = 8;
  constexpr const char* letters = "zqxjkvbwpygfmucldrhsnioate";
  for (int i = 0; letters[i]; ++i) r[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
  constexpr char common[] = {' ', '=', '"', '<', '>', '/', ':', '.', ',', '-', '_', '\'', '\t', ';',
                             '(', ')', '[', ']', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (int i = 0; i < 28; ++i) r[static_cast<uint8_t>(common[i])] = static_cast<uint8_t>(54 - i);
  return r;
}
constexpr std::array<uint8_t, 256> kRanks = MakeRanks();

inline uint8_t Fold(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 0x20) : b; }

// First position at or after `from` holding `a` or `b`, or -1.
int64_t FindEither(const uint8_t* data, int64_t length, int64_t from, uint8_t a, uint8_t b) {
  if (a == b) {
    // Without this check length - from could be negative and turn into a huge size_t.
    if (from >= length) return -1;
    const void* hit = std::memchr(data + from, a, static_cast<size_t>(length - from));
    return hit ? static_cast<const uint8_t*>(hit) - data : -1;
  }
  int64_t i = from;
  const ByteSplat16 va(a), vb(b);
  for (; i + 16 <= length; i += 16) {
    const uint32_t mask = EitherMask16(data + i, va, vb);
    if (mask) return i + __builtin_ctz(mask);
  }
  for (; i < length; ++i)
    if (data[i] == a || data[i] == b) return i;
  return -1;
}

#if defined(__x86_64__)
// Callers must check HasAvx2 first, as the target attribute lets this one function use AVX2
// instructions. Since i is a reference, a result of -1 leaves it at the first start not yet
// tested, where the caller goes on.
__attribute__((target("avx2"))) int64_t TwoAnchorsAvx2(const uint8_t* data, int64_t length,
                                                       std::string_view needle, int32_t p, int32_t q,
                                                       int64_t& i, bool trace, int64_t& hits) {
  const int64_t n = static_cast<int64_t>(needle.size());
  const uint8_t np = static_cast<uint8_t>(needle[p]), nq = static_cast<uint8_t>(needle[q]);
  const ByteSplat32 pl(np), pu(AsciiCaseFold::UpperOf(np));
  const ByteSplat32 ql(nq), qu(AsciiCaseFold::UpperOf(nq));
  // The last start of a step, i + 31, must still leave n bytes: with length 101 and n 5 the limit
  // is 65, so steps run at 0, 32 and 64 and cover starts 0 to 95.
  const int64_t last = length - n - 31;
  for (; i <= last; i += 32) {
    uint32_t mask = PairEitherMask32(data + i + p, pl, pu, data + i + q, ql, qu);
    while (mask) {
      int k = __builtin_ctz(mask);
      // Clears the lowest set bit, so candidates are taken left to right and the first match is
      // the leftmost.
      mask &= mask - 1;
      if (trace) ++hits;
      if (AsciiCaseFold::EqualsFolded(data + i + k, needle)) return i + k;
    }
  }
  return -1;
}
#endif

}  // namespace

bool AsciiCaseFold::IsAsciiCompatible(CodePage code_page) {
  return code_page == CodePage::UsAscii || code_page == CodePage::Latin1 || code_page == CodePage::Utf8;
}

bool AsciiCaseFold::IsAsciiCompatible(const TextEncoding& encoding) { return IsAsciiCompatible(encoding.CodePage()); }

bool AsciiCaseFold::IsFoldable(std::string_view pattern) {
  if (pattern.empty()) return false;
  for (unsigned char c : pattern)
    if (c >= 0x80 || c == 'k' || c == 'K') return false;
  return true;
}

std::string AsciiCaseFold::LongestFoldableRun(std::string_view text) {
  size_t best_start = 0, best_len = 0, run_start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // A made-up 0x80 past the end closes the last run, so it needs no separate check.
    unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0x80;
    bool ok = c < 0x80 && c != 'k' && c != 'K';
    if (!ok) {
      if (i - run_start > best_len) {
        best_len = i - run_start;
        best_start = run_start;
      }
      run_start = i + 1;
    }
  }
  return std::string(text.substr(best_start, best_len));
}

std::string AsciiCaseFold::ToLowerBytes(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(Fold(static_cast<uint8_t>(c)));
  return out;
}

int AsciiCaseFold::Rank(uint8_t b) { return kRanks[b]; }

int32_t AsciiCaseFold::PickRarestIndex(std::string_view needle) {
  int32_t best = 0;
  for (int32_t i = 1; i < static_cast<int32_t>(needle.size()); ++i)
    if (Rank(static_cast<uint8_t>(needle[i])) < Rank(static_cast<uint8_t>(needle[best]))) best = i;
  return best;
}

int32_t AsciiCaseFold::SecondRarestIndex(std::string_view needle, int32_t rarest) {
  int32_t best = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(needle.size()); ++i) {
    if (i == rarest) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    int ri = Rank(static_cast<uint8_t>(needle[i])), rb = Rank(static_cast<uint8_t>(needle[best]));
    int di = i > rarest ? i - rarest : rarest - i;
    int db = best > rarest ? best - rarest : rarest - best;
    // For error with rarest 1, index 2 (r, 17) beats e, then index 4 has the same rank but
    // distance 3 against 1 and wins.
    if (ri < rb || (ri == rb && di > db)) best = i;
  }
  return best < 0 ? rarest : best;
}

AsciiCaseFold::Positions AsciiCaseFold::AnchorPositions(std::string_view needle) {
  int32_t r = PickRarestIndex(needle);
  return {r, SecondRarestIndex(needle, r)};
}

FoldAnchor AsciiCaseFold::Anchor(std::string_view needle) {
  FoldAnchor a;
  if (needle.empty()) return a;
  a.Position = PickRarestIndex(needle);
  a.Lower = static_cast<uint8_t>(needle[a.Position]);
  a.Upper = UpperOf(a.Lower);
  return a;
}

// Reads needle.size() bytes without a length, so the caller must have checked the room. Only the
// data is folded: an upper-case needle byte can match nothing.
bool AsciiCaseFold::EqualsFolded(const uint8_t* data, std::string_view needle) {
  for (size_t i = 0; i < needle.size(); ++i)
    if (Fold(data[i]) != static_cast<uint8_t>(needle[i])) return false;
  return true;
}

int64_t AsciiCaseFold::IndexOf(std::span<const std::byte> span, std::string_view needle, const FoldAnchor& anchor) {
  const auto* data = reinterpret_cast<const uint8_t*>(span.data());
  const int64_t length = static_cast<int64_t>(span.size());
  const int64_t n = static_cast<int64_t>(needle.size());
  if (n == 0) return 0;
  if (n > length) return -1;
  if (n >= 2 && length >= 64) {
    // The anchor passed in goes unused here; both positions are worked out from the needle.
    Positions pos = AnchorPositions(needle);
    return IndexOfTwoAnchors(data, length, needle, pos.Rarest, pos.Second);
  }
  const bool trace = TraceEnabled.load(std::memory_order_relaxed);
  int64_t hits = 0;
  const int64_t p = anchor.Position;
  int64_t result = -1;
  // c walks over anchor positions, not starts: p is the first that gives a start of 0 or more, and
  // length - n + p the last that leaves room for the needle. FindEither scans to the end of the
  // data, so its hit can lie past that limit and s + n is checked again.
  for (int64_t c = p; c <= length - n + p;) {
    int64_t at = FindEither(data, length, c, anchor.Lower, anchor.Upper);
    if (at < 0) break;
    if (trace) ++hits;
    int64_t s = at - p;
    if (s >= 0 && s + n <= length && EqualsFolded(data + s, needle)) {
      result = s;
      break;
    }
    c = at + 1;
  }
  if (trace && hits) AnchorHits.fetch_add(hits, std::memory_order_relaxed);
  return result;
}

int64_t AsciiCaseFold::IndexOfTwoAnchors(const uint8_t* data, int64_t length, std::string_view needle, int32_t p,
                                         int32_t q) {
  const int64_t n = static_cast<int64_t>(needle.size());
  const bool trace = TraceEnabled.load(std::memory_order_relaxed);
  int64_t hits = 0;
  int64_t i = 0;
  int64_t result = -1;
  auto done = [&](int64_t r) {
    if (trace && hits) AnchorHits.fetch_add(hits, std::memory_order_relaxed);
    return r;
  };
#if defined(__x86_64__)
  if (HasAvx2()) {
    result = TwoAnchorsAvx2(data, length, needle, p, q, i, trace, hits);
    if (result >= 0) return done(result);
  }
#endif
  const uint8_t np = static_cast<uint8_t>(needle[p]), nq = static_cast<uint8_t>(needle[q]);
  const uint8_t npu = UpperOf(np), nqu = UpperOf(nq);
  const ByteSplat16 pl(np), pu(npu), ql(nq), qu(nqu);
  for (; i <= length - n - 15; i += 16) {
    uint32_t mask = PairEitherMask16(data + i + p, pl, pu, data + i + q, ql, qu);
    while (mask) {
      int k = __builtin_ctz(mask);
      mask &= mask - 1;
      if (trace) ++hits;
      if (EqualsFolded(data + i + k, needle)) return done(i + k);
    }
  }
  // Fewer than 16 starts remain, compared in full without anchors, so the trace does not count
  // them.
  for (; i <= length - n; ++i)
    if (EqualsFolded(data + i, needle)) return done(i);
  return done(-1);
}

bool AsciiCaseFold::Contains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  return IndexOf(text, needle, Anchor(needle)) >= 0;
}

}  // namespace tarnik::core
