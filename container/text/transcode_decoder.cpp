/*
 * Turns legacy Japanese encodings and UTF-16 into UTF-8, replacing damaged input with U+FFFD. For
 * the legacy pages the constructor asks iconv about each possible one-, two- and three-byte
 * sequence it needs and stores the answers in tables; decoding afterwards only looks them up.
 * UTF-16 is computed directly and has no tables. One decoder per code page is built on first use
 * and shared, and since decoding changes no member, several threads can use it at once.
 */
#include "container/text/transcode_decoder.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

// Zero, so that a value-initialised Entry already reads as invalid.
constexpr uint8_t kInvalid = 0;
// Lies outside the 1 to 7 range of real lengths, so Length can hold either a size or a marker.
constexpr uint8_t kLead = 0xFE;

// The platform codec names of the legacy code pages, as TextEncoding uses them.
const char* IconvName(core::CodePage code_page) {
  switch (code_page) {
    case core::CodePage::ShiftJis:
      return "CP932";
    case core::CodePage::EucJp:
      return "EUC-JP-MS";
    case core::CodePage::EucJpJis:
      return "EUC-JP";
    default:
      // The constructor takes null to mean that no tables are needed.
      return nullptr;
  }
}

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {
    // iconv_open reports failure as -1 cast to the handle type, not as null.
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw UnsupportedError(std::string("the text codec ") + from + " -> UTF-8 is not available");
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Decodes exactly `n` bytes as one character: the entry on success, a lead
  // marker when the codec wants more bytes, invalid otherwise.
  TranscodeDecoder::Entry Probe(const uint8_t* bytes, size_t n) {
    TranscodeDecoder::Entry entry{};
    // Resets the conversion state, so an earlier failed probe cannot influence this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in_buffer[4];
    std::memcpy(in_buffer, bytes, n);
    char* in = in_buffer;
    size_t in_left = n;
    char out_buffer[16];
    char* out = out_buffer;
    size_t out_left = sizeof out_buffer;
    size_t r = iconv(cd_, &in, &in_left, &out, &out_left);
    if (r == static_cast<size_t>(-1)) {
      // EINVAL means the input ends inside a character. The pointer must also be unmoved: if the
      // codec had taken a first character and stalled on the next byte, the bytes would not be the
      // start of one character.
      entry.Length = errno == EINVAL && in == in_buffer ? kLead : kInvalid;
      return entry;
    }
    const size_t written = static_cast<size_t>(out - out_buffer);
    // The entry still has Length 0 here, so output that is empty or longer than 7 bytes counts as
    // invalid.
    if (written == 0 || written > sizeof entry.Bytes) return entry;
    entry.Length = static_cast<uint8_t>(written);
    std::memcpy(entry.Bytes, out_buffer, written);
    return entry;
  }

 private:
  iconv_t cd_;
};

inline uint8_t* PutReplacement(uint8_t* o) {
  o[0] = 0xEF;
  o[1] = 0xBF;
  o[2] = 0xBD;
  return o + 3;
}

// Writes one to four UTF-8 bytes and returns the position after them; 0x1F600 becomes F0 9F 98 80.
// Surrogates are not checked, so the caller must replace them first.
inline uint8_t* PutCodePoint(uint8_t* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  return o;
}

inline bool IsCharacter(const TranscodeDecoder::Entry& e) { return e.Length != kInvalid && e.Length != kLead; }

}  // namespace

// Must list the same pages as kPages in For, or a page accepted here would raise there.
bool TranscodeDecoder::Handles(core::CodePage code_page) {
  return code_page == core::CodePage::ShiftJis || code_page == core::CodePage::EucJpJis ||
         code_page == core::CodePage::EucJp || code_page == core::CodePage::Utf16Le ||
         code_page == core::CodePage::Utf16Be;
}

const TranscodeDecoder& TranscodeDecoder::For(core::CodePage code_page) {
  static std::mutex mutex;
  // Slots follow the order of kPages. A decoder stays in its slot once made, so the returned
  // references remain valid while the program runs.
  static std::array<std::unique_ptr<TranscodeDecoder>, 5> made;
  static constexpr core::CodePage kPages[5] = {core::CodePage::ShiftJis, core::CodePage::EucJpJis,
                                               core::CodePage::EucJp, core::CodePage::Utf16Le,
                                               core::CodePage::Utf16Be};
  for (size_t i = 0; i < made.size(); ++i) {
    if (kPages[i] != code_page) continue;
    std::lock_guard lock(mutex);
    // Built under the lock, so two first callers cannot both fill the slot. If the constructor
    // throws, the slot stays empty and the next call tries again.
    if (!made[i]) made[i] = std::make_unique<TranscodeDecoder>(code_page);
    return *made[i];
  }
  throw UnsupportedError("code page " + std::to_string(static_cast<int>(code_page)) + " cannot be transcoded");
}

TranscodeDecoder::TranscodeDecoder(core::CodePage code_page) : code_page_(code_page) {
  const char* name = IconvName(code_page);
  if (name == nullptr) return;  // UTF-16 needs no tables
  Iconv codec(name);
  uint8_t bytes[3];
  for (int b = 0; b < 256; ++b) {
    bytes[0] = static_cast<uint8_t>(b);
    single_[b] = codec.Probe(bytes, 1);
    // Other bytes keep a null pair table. DecodeTable therefore may index pairs_[b] only after
    // seeing kLead in single_[b].
    if (single_[b].Length != kLead) continue;
    pairs_[b] = std::make_unique<Entry[]>(256);
    for (int t = 0; t < 256; ++t) {
      bytes[1] = static_cast<uint8_t>(t);
      pairs_[b][t] = codec.Probe(bytes, 2);
      if (pairs_[b][t].Length != kLead) continue;
      // One table of 65536 entries of 8 bytes takes 512 KiB, so it is made only for a lead byte
      // that has some three-byte sequence.
      if (!triples_[b]) triples_[b] = std::make_unique<Entry[]>(65536);
      for (int u = 0; u < 256; ++u) {
        bytes[2] = static_cast<uint8_t>(u);
        Entry e = codec.Probe(bytes, 3);
        if (e.Length == kLead) e.Length = kInvalid;  // no four-byte characters
        triples_[b][t * 256 + u] = e;
      }
    }
  }
  // Holds only if the codec maps each byte below 0x80 to itself. One exception clears it, and
  // DecodeTable then sends ASCII through the tables as well.
  ascii_identity_ = true;
  for (int b = 0; b < 0x80; ++b)
    if (single_[b].Length != 1 || single_[b].Bytes[0] != b) ascii_identity_ = false;
}

size_t TranscodeDecoder::Decode(std::span<const std::byte> input, std::byte* output) const {
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  auto* out = reinterpret_cast<uint8_t*>(output);
  if (code_page_ == core::CodePage::Utf16Le || code_page_ == core::CodePage::Utf16Be)
    return DecodeUtf16(p, input.size(), out);
  return DecodeTable(p, input.size(), out);
}

size_t TranscodeDecoder::DecodeTable(const uint8_t* p, size_t n, uint8_t* out) const {
  uint8_t* o = out;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80 && ascii_identity_) {
      // Logs are mostly ASCII: move it eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // The mask tests the top bit of all eight bytes at once; one non-ASCII byte leaves the
        // whole word to the byte loop.
        if (w & 0x8080808080808080ull) break;
        std::memcpy(o, &w, 8);
        o += 8;
        i += 8;
      }
      while (i < n && p[i] < 0x80) *o++ = p[i++];
      continue;
    }
    const Entry& e = single_[b];
    if (IsCharacter(e)) {
      // Copies a fixed 7 bytes but advances only by the character's length. The surplus is
      // overwritten by the next character or lands in the slack that MaxOutput adds, so the output
      // must have that size.
      std::memcpy(o, e.Bytes, sizeof e.Bytes);
      o += e.Length;
      ++i;
      continue;
    }
    if (e.Length == kLead) {
      if (i + 1 >= n) {  // cut by the end of the input
        o = PutReplacement(o);
        break;
      }
      const Entry& pair = pairs_[b][p[i + 1]];
      if (IsCharacter(pair)) {
        std::memcpy(o, pair.Bytes, sizeof pair.Bytes);
        o += pair.Length;
        i += 2;
        continue;
      }
      if (pair.Length == kLead) {
        // A three-byte character cut after two bytes gives a single replacement for both, and
        // decoding ends.
        if (i + 2 >= n) {
          o = PutReplacement(o);
          break;
        }
        // The index must match the t * 256 + u layout that the constructor fills.
        const Entry& triple = triples_[b][p[i + 1] * 256 + p[i + 2]];
        if (IsCharacter(triple)) {
          std::memcpy(o, triple.Bytes, sizeof triple.Bytes);
          o += triple.Length;
          i += 3;
          continue;
        }
      }
    }
    // A byte that starts no character: one replacement, then go on with the next byte.
    o = PutReplacement(o);
    // Only the first byte is given up, even if a pair or triple was tried. In Shift_JIS, 82 0A
    // becomes U+FFFD followed by the line feed, so damage does not swallow a line end.
    ++i;
  }
  return static_cast<size_t>(o - out);
}

size_t TranscodeDecoder::DecodeUtf16(const uint8_t* p, size_t n, uint8_t* out) const {
  const bool big = code_page_ == core::CodePage::Utf16Be;
  // Offsets of the high and low byte within a unit, which let one loop serve both byte orders.
  const int hi = big ? 0 : 1;
  const int lo = big ? 1 : 0;
  uint8_t* o = out;
  size_t i = 0;
  while (i + 2 <= n) {
    uint32_t c = (uint32_t(p[i + hi]) << 8) | p[i + lo];
    i += 2;
    if (c < 0x80) {
      *o++ = static_cast<uint8_t>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 <= n) {
        const uint32_t d = (uint32_t(p[i + hi]) << 8) | p[i + lo];
        if (d >= 0xDC00 && d <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          o = PutCodePoint(o, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
          continue;
        }
      }
      // The following unit was only looked at and i still points to it, so it is decoded on its
      // own in the next round.
      c = 0xFFFD;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate gets here only without a high one before it, since a valid pair is
      // consumed together above.
      c = 0xFFFD;
    }
    o = PutCodePoint(o, c);
  }
  if (i < n) o = PutReplacement(o);  // an odd byte at the end
  return static_cast<size_t>(o - out);
}

}  // namespace tarnik::qor
