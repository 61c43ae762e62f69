/*
 * Turns a file pattern into the name of its container. FileNameFor uses the whole pattern, escaped
 * by Encode, while the result is short; a longer pattern gets a readable part from Heading and a
 * distinguishing part from Hash. Normalize and RelativeToLaunch rewrite the pattern itself.
 * FileNameFor calls neither, so a caller who wants two spellings of a pattern to share one name
 * must apply them first. Paths are handled as text, and the only state kept between calls is the
 * compiled letter class.
 */
#include "container/format/sidecar_name.h"

#include <openssl/evp.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/files/file_set.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::FileSet;

// Code points of a UTF-8 text; a stray byte counts as one character.
std::vector<std::pair<char32_t, std::string_view>> Characters(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive the returned list.
  std::vector<std::pair<char32_t, std::string_view>> out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    int len = core::utf8::DecodeOne(text, i, cp);
    // A length of zero or less marks a byte that cannot be decoded. Taking it as U+FFFD with a
    // length of 1 keeps the loop moving forward.
    if (len <= 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.emplace_back(cp, text.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
  return out;
}

// Letters (any script) and decimal digits, by Unicode category.
bool IsLetterOrDigit(char32_t cp, std::string_view encoded) {
  // ASCII is decided here, so ordinary names never reach the regular expression.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  // Compiled on the first non-ASCII character and shared by later calls. If the lambda throws, the
  // static stays uninitialised and the next call tries again.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error;
    PCRE2_SIZE offset;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^[\\p{L}\\p{Nd}]$"), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (compiled == nullptr) throw InvalidOperationError("cannot compile the letter class");
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  // A stray byte arrives as U+FFFD but with its raw byte as `encoded`. Comparing against the real
  // three-byte form keeps such invalid UTF-8 away from the matcher.
  if (cp == 0xFFFD && encoded != "\xEF\xBF\xBD") return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code.get(), nullptr);
  if (data == nullptr) throw std::bad_alloc();
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(encoded.data()), encoded.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  // Negative results cover both "no match" and matching errors, so an error counts as "not a
  // letter".
  return rc >= 0;
}

// Emits five bits at a time, highest first, without "=" padding. The byte 0x66 (01100110) gives
// 01100 = 12, "m", then the left-over 110 filled up to 11000 = 24, "y".
std::string Base32Lower(const unsigned char* bytes, size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most four bits are pending before this shift, so twelve bits matter at most; older bits
    // pushed out at the top have already been written.
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Resolves "." and ".." purely by text, without looking at symbolic links. Empty parts vanish, so
// doubled and trailing slashes make no difference, and a ".." at the root is dropped:
// "/home/u/../u/logs" gives home, u, logs.
std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t s = 0;
  while (s <= path.size()) {
    size_t e = path.find('/', s);
    if (e == std::string::npos) e = path.size();
    std::string part = path.substr(s, e - s);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(std::move(part));
    }
    s = e + 1;
  }
  return out;
}

// The path of `path` seen from folder `from`, both absolute; names compare
// exactly, as file names do on this platform.
std::string RelativePath(const std::string& from, const std::string& path) {
  // Comparing whole segments rather than characters keeps "/home/user2" out of "/home/u": only
  // "home" is common, and the result starts with "..", which Relative takes as lying outside.
  std::vector<std::string> a = PathSegments(from);
  std::vector<std::string> b = PathSegments(path);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) out += (out.empty() ? "" : "/") + b[i];
  return out.empty() ? "." : out;
}

std::string FullFolder(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  char buffer[PATH_MAX];
  // When the current folder cannot be read, the root stands in for it, so the result is still
  // absolute.
  std::string cwd = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
  return folder.empty() ? cwd : cwd + "/" + folder;
}

// Only the part before the first "!" is a path on disk; the member path behind it is put back
// unchanged. Items that are not absolute are returned as they are.
std::string Relative(const std::string& element, const std::vector<std::string>& folders) {
  size_t bang = element.find('!');
  std::string path = bang == std::string::npos ? element : element.substr(0, bang);
  std::string rest = bang == std::string::npos ? "" : element.substr(bang);
  if (!path.starts_with("/")) return element;
  for (const std::string& folder : folders) {
    std::string relative = RelativePath(folder, path);
    // A result starting with ".." is passed over and the next folder is tried. The first folder
    // that fits wins, even if a later one would give a shorter path.
    if (relative == path || relative.starts_with("..")) continue;
    return relative + rest;
  }
  return element;
}

}  // namespace

bool SidecarName::HasWildcard(std::string_view text) { return text.find_first_of("*?[]") != std::string_view::npos; }

// In the output each "%" starts a two-character pair, which keeps the escaping reversible: "*"
// becomes "%a", while a literal "%a" becomes "%%a". The table is pure ASCII, so the bytes of
// longer UTF-8 characters pass through untouched.
std::string SidecarName::Encode(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (char c : pattern) {
    char code = 0;
    switch (c) {
      case '%': code = '%'; break;
      case '*': code = 'a'; break;
      case '?': code = 'q'; break;
      case ',': code = 'c'; break;
      case '/': code = 's'; break;
      case '\\': code = 'b'; break;
      case '|': code = 'p'; break;
      case ':': code = 'o'; break;
      case '[': code = 'l'; break;
      case ']': code = 'r'; break;
      case '"': code = 'd'; break;
      case '<': code = 't'; break;
      case '>': code = 'g'; break;
      default: break;
    }
    if (code != 0) {
      out.push_back('%');
      out.push_back(code);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string SidecarName::Hash(std::string_view pattern) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(pattern.data(), pattern.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw InvalidOperationError("SHA-256 is not available");
  }
  // Twelve characters carry the first 60 bits of the digest.
  return Base32Lower(digest, length).substr(0, 12);
}

std::string SidecarName::Heading(std::string_view pattern) {
  std::vector<std::string> items = FileSet::Split(pattern);
  std::string first = items.empty() ? std::string(pattern) : items.front();
  // Cuts off the archive member, so that the archive or its folder supplies the name.
  if (size_t bang = first.find('!'); bang != std::string::npos) first.resize(bang);

  std::vector<std::string> parts;
  size_t s = 0;
  while (s <= first.size()) {
    size_t e = first.find_first_of("/\\", s);
    if (e == std::string::npos) e = first.size();
    if (e > s) parts.push_back(first.substr(s, e - s));
    s = e + 1;
  }
  std::string chosen;
  bool found = false;
  // The decrement runs before the body, so the search starts at the second-last part and moves
  // towards the root. "/var/log/nginx/access-*.log" has four parts; `i` starts at 3 and the first
  // one looked at is parts[2], "nginx". With fewer than two parts the loop is skipped.
  for (size_t i = parts.size() >= 2 ? parts.size() - 1 : 0; i-- > 0;) {
    const std::string& part = parts[i];
    if (part == "." || part == ".." || part.ends_with(":") || HasWildcard(part)) continue;
    chosen = part;
    found = true;
    break;
  }
  // No folder was usable, so the last part serves without its wildcards and leading dots: "*.log"
  // becomes ".log", then "log".
  if (!found && !parts.empty()) {
    for (char c : parts.back()) {
      if (!IsWildcard(static_cast<unsigned char>(c))) chosen.push_back(c);
    }
    size_t dots = 0;
    while (dots < chosen.size() && chosen[dots] == '.') ++dots;
    chosen.erase(0, dots);
  }

  std::string heading;
  int taken = 0;
  for (const auto& [cp, encoded] : Characters(chosen)) {
    // Counts characters, not bytes, so a multi-byte character is never cut in half.
    if (taken++ == 8) break;
    if (IsLetterOrDigit(cp, encoded) || cp == '-' || cp == '.' || cp == '_') {
      heading.append(encoded);
    } else {
      heading.push_back('_');
    }
  }
  return heading.empty() ? "files" : heading;
}

std::string SidecarName::FileNameFor(std::string_view pattern) {
  std::string short_name = "zq-" + Encode(pattern);
  // The limit counts "zq-" and both characters of each escape, but not ".tnkz": 21 plain letters
  // make 24 and stay short, 22 make 25 and take the hashed form.
  if (Characters(short_name).size() < 25) return short_name + ".tnkz";
  return "zq-" + Heading(pattern) + "-" + Hash(pattern) + ".tnkz";
}

std::string SidecarName::Normalize(std::string_view pattern) {
  std::vector<std::string> items = FileSet::Split(pattern);
  if (items.empty()) return std::string(pattern);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

std::string SidecarName::RelativeToLaunch(std::string_view pattern, const std::optional<std::string>& baseFolder,
                                          const std::string& shell_folder) {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    // An empty base folder therefore leaves the list empty, and no item is rewritten.
    if (folder.empty()) return;
    std::string full = FullFolder(folder);
    for (const std::string& known : folders) {
      if (known == full) return;
    }
    folders.push_back(std::move(full));
  };
  if (baseFolder) {
    add(*baseFolder);
  } else {
    // Passes the resolved path because `add` ignores an empty name. It comes first, so the current
    // folder takes precedence over `shell_folder`.
    add(FullFolder(""));
    add(shell_folder);
  }

  std::string result;
  size_t position = 0;
  for (const std::string& element : FileSet::Split(pattern)) {
    // Searching from `position` matches repeated items to their own occurrence, and the separators
    // between items are copied exactly as written.
    size_t at = pattern.find(element, position);
    // An item that does not appear literally in the pattern ends the rewriting; the rest is then
    // appended unchanged.
    if (at == std::string_view::npos) break;
    result.append(pattern.substr(position, at - position));
    result += Relative(element, folders);
    position = at + element.size();
  }
  result.append(pattern.substr(position));
  return result;
}

}  // namespace tarnik::qor
