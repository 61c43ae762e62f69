// Small text helpers every layer shares: trimming, joining words and
// joining a folder with a name. One meaning each, so that two folders never
// disagree on what white space is.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnik {

// The white space of the C locale (what isspace means there): space, tab,
// line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without the characters of `set` at either end.
std::string_view Trim(std::string_view text, std::string_view set = kAsciiSpaces);
// The text without the characters of `set` at its end.
std::string_view TrimEnd(std::string_view text, std::string_view set = kAsciiSpaces);
// Trim with ASCII white space and, in UTF-8, the no-break space (U+00A0) and
// the ideographic space (U+3000): lists a user types or copies from a
// document carry those at their ends too.
std::string_view TrimWithWideSpaces(std::string_view text);

// The items with `separator` between them; numbers are written in decimal.
template <typename Range>
std::string Join(const Range& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(separator);
    first = false;
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(item)>>) {
      out += std::to_string(item);
    } else {
      out.append(std::string_view(item));
    }
  }
  return out;
}

// The name inside the folder: one "/" between them (none added when the
// folder already ends in one; "/name" for an empty folder).
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace tarnik
