/*
 * Trims white space off text and joins a folder to a name. The trimming functions copy nothing:
 * each returns a view into the caller's characters, valid only while those live, whereas JoinPath
 * builds a new string.
 */
#include "runtime/strings.h"

namespace tarnik {

namespace {

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

}  // namespace

std::string_view Trim(std::string_view text, std::string_view set) {
  const size_t start = text.find_first_not_of(set);
  if (start == std::string_view::npos) return {};
  // Some character outside the set exists here, so the search from the end succeeds too: "  a b  "
  // gives start 2, last 4 and length 3.
  return text.substr(start, text.find_last_not_of(set) - start + 1);
}

std::string_view TrimEnd(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view TrimWithWideSpaces(std::string_view text) {
  for (;;) {
    if (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
    else if (text.starts_with(kNoBreakSpace)) text.remove_prefix(kNoBreakSpace.size());
    else if (text.starts_with(kIdeographicSpace)) text.remove_prefix(kIdeographicSpace.size());
    else break;
  }
  // Both wide sequences begin with a lead byte, so in valid UTF-8 a match here is never the tail
  // of another character.
  for (;;) {
    if (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
    else if (text.ends_with(kNoBreakSpace)) text.remove_suffix(kNoBreakSpace.size());
    else if (text.ends_with(kIdeographicSpace)) text.remove_suffix(kIdeographicSpace.size());
    else break;
  }
  return text;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace tarnik
