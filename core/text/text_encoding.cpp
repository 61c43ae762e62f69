#include "core/text/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/errors.h"

namespace tarnik::core {

namespace utf8 {

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int DecodeOne(std::string_view s, size_t pos, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 0;
  }
  if (pos + len > s.size()) {
    cp = 0xFFFD;
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char t = b(pos + i);
    if ((t & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 0;
  }
  return len;
}

size_t InvalidSequenceLength(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t len = 1;
  for (int k = 1; k <= need && pos + k < s.size(); ++k) {
    unsigned char t = b(pos + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
    ++len;
  }
  return len;
}

bool IsValid(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Sanitize(std::string_view s, std::string& out) {
  size_t i = 0, n = s.size();
  out.reserve(out.size() + n);
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    if (len == 0) {
      Append(out, 0xFFFD);
      i += InvalidSequenceLength(s, i);
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
}

}  // namespace utf8

namespace {

struct Entry {
  CodePage code_page;
  const char* name;
  const char* iconv_name;
  int unit;
};

// EucJp follows the Windows mapping (wave dash as U+FF5E, NEC and IBM
// extensions), which glibc calls EUC-JP-MS; EucJpJis is the plain JIS table.
constexpr Entry kEntries[] = {
    {CodePage::Utf8, "utf-8", nullptr, 1},
    {CodePage::ShiftJis, "shift_jis", "CP932", 1},
    {CodePage::EucJp, "euc-jp", "EUC-JP-MS", 1},
    {CodePage::EucJpJis, "euc-jp-jis", "EUC-JP", 1},
    {CodePage::Utf16Le, "utf-16le", nullptr, 2},
    {CodePage::Utf16Be, "utf-16be", nullptr, 2},
    {CodePage::Utf32Le, "utf-32le", nullptr, 4},
    {CodePage::Utf32Be, "utf-32be", nullptr, 4},
    {CodePage::UsAscii, "us-ascii", nullptr, 1},
    {CodePage::Latin1, "iso-8859-1", nullptr, 1},
};

// iconv descriptors are not thread-safe; each thread keeps its own per direction.
struct IconvHandle {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

iconv_t ThreadIconv(const char* to, const char* from) {
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<IconvHandle>> cache;
  auto& slot = cache[{to, from}];
  if (!slot) {
    slot = std::make_unique<IconvHandle>();
    slot->cd = iconv_open(to, from);
    if (slot->cd == reinterpret_cast<iconv_t>(-1))
      throw UnsupportedError(std::string("the text codec ") + from + " -> " + to + " is not available");
  }
  iconv(slot->cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  return slot->cd;
}

void IconvDecode(const char* from, std::span<const std::byte> bytes, std::string& out) {
  iconv_t cd = ThreadIconv("UTF-8", from);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t in_left = bytes.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      utf8::Append(out, 0xFFFD);
      if (errno == EINVAL) break;  // cut sequence at the end
      ++in;                        // EILSEQ: skip one byte and go on
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

void IconvEncode(const char* to, std::string_view text, std::string& out) {
  iconv_t cd = ThreadIconv(to, "UTF-8");
  size_t i = 0;
  char buf[8192];
  while (i < text.size()) {
    char* in = const_cast<char*>(text.data() + i);
    size_t in_left = text.size() - i;
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    i = text.size() - in_left;
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // The character cannot be stored: write "?" and skip its UTF-8 bytes.
      out.push_back('?');
      char32_t cp;
      int len = utf8::DecodeOne(text, i, cp);
      i += len > 0 ? len : 1;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

void DecodeWide(std::span<const std::byte> bytes, int unit, bool big, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  auto u16 = [&](size_t at) -> char32_t {
    return big ? (char32_t(p[at]) << 8) | p[at + 1] : (char32_t(p[at + 1]) << 8) | p[at];
  };
  if (unit == 2) {
    while (i + 2 <= n) {
      char32_t c = u16(i);
      i += 2;
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 2 <= n) {
          char32_t d = u16(i);
          if (d >= 0xDC00 && d <= 0xDFFF) {
            i += 2;
            utf8::Append(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
            continue;
          }
        }
        c = 0xFFFD;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      utf8::Append(out, c);
    }
  } else {
    while (i + 4 <= n) {
      char32_t c = big ? (char32_t(p[i]) << 24) | (char32_t(p[i + 1]) << 16) | (char32_t(p[i + 2]) << 8) | p[i + 3]
                       : (char32_t(p[i + 3]) << 24) | (char32_t(p[i + 2]) << 16) | (char32_t(p[i + 1]) << 8) | p[i];
      i += 4;
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
      utf8::Append(out, c);
    }
  }
  if (i < n) utf8::Append(out, 0xFFFD);  // a cut unit at the end
}

void EncodeWide(std::string_view text, int unit, bool big, std::string& out) {
  auto put16 = [&](char32_t v) {
    if (big) {
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v & 0xFF));
    } else {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>(v >> 8));
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    int len = utf8::DecodeOne(text, i, cp);
    i += len > 0 ? len : 1;
    if (unit == 2) {
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put16(0xD800 + (cp >> 10));
        put16(0xDC00 + (cp & 0x3FF));
      } else {
        put16(cp);
      }
    } else {
      for (int k = 0; k < 4; ++k) {
        int shift = big ? (3 - k) * 8 : k * 8;
        out.push_back(static_cast<char>((cp >> shift) & 0xFF));
      }
    }
  }
}

}  // namespace

const TextEncoding& TextEncoding::ForCodePage(core::CodePage code_page) {
  static std::once_flag once;
  static std::vector<TextEncoding>* all;
  std::call_once(once, [] {
    all = new std::vector<TextEncoding>();
    for (const auto& e : kEntries) all->push_back(TextEncoding(e.code_page, e.name, e.iconv_name, e.unit));
  });
  for (const auto& enc : *all)
    if (enc.code_page_ == code_page) return enc;
  throw UnsupportedError("code page " + std::to_string(static_cast<int>(code_page)) + " is not supported");
}

void TextEncoding::DecodeAppend(std::span<const std::byte> bytes, std::string& out) const {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (code_page_) {
    case core::CodePage::Utf8:
      if (utf8::IsValid(view))
        out.append(view);
      else
        utf8::Sanitize(view, out);
      return;
    case core::CodePage::Utf16Le:
    case core::CodePage::Utf16Be:
      DecodeWide(bytes, 2, code_page_ == core::CodePage::Utf16Be, out);
      return;
    case core::CodePage::Utf32Le:
    case core::CodePage::Utf32Be:
      DecodeWide(bytes, 4, code_page_ == core::CodePage::Utf32Be, out);
      return;
    case core::CodePage::UsAscii:
      for (char c : view) {
        if (static_cast<unsigned char>(c) < 0x80)
          out.push_back(c);
        else
          utf8::Append(out, 0xFFFD);
      }
      return;
    case core::CodePage::Latin1:
      for (char c : view) utf8::Append(out, static_cast<unsigned char>(c));
      return;
    default:
      IconvDecode(iconv_name_, bytes, out);
  }
}

std::string TextEncoding::Decode(std::span<const std::byte> bytes) const {
  std::string out;
  out.reserve(bytes.size());
  DecodeAppend(bytes, out);
  return out;
}

std::string TextEncoding::Encode(std::string_view text) const {
  std::string out;
  switch (code_page_) {
    case core::CodePage::Utf8:
      utf8::Sanitize(text, out);
      return out;
    case core::CodePage::Utf16Le:
    case core::CodePage::Utf16Be:
      EncodeWide(text, 2, code_page_ == core::CodePage::Utf16Be, out);
      return out;
    case core::CodePage::Utf32Le:
    case core::CodePage::Utf32Be:
      EncodeWide(text, 4, code_page_ == core::CodePage::Utf32Be, out);
      return out;
    case core::CodePage::UsAscii:
    case core::CodePage::Latin1: {
      char32_t limit = code_page_ == core::CodePage::UsAscii ? 0x80 : 0x100;
      size_t i = 0;
      while (i < text.size()) {
        char32_t cp;
        int len = utf8::DecodeOne(text, i, cp);
        i += len > 0 ? len : 1;
        out.push_back(cp < limit ? static_cast<char>(cp) : '?');
      }
      return out;
    }
    default:
      IconvEncode(iconv_name_, text, out);
      return out;
  }
}

}  // namespace tarnik::core
