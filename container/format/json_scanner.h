// A forward scanner of JSON text for records that are large and read on
// every run (a bundle's metadata lists thousands of sources): it checks a
// whole text in one pass without building a tree, accepting exactly what the
// JSON library's strict parser accepts, and then reads values straight out
// of the checked text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor {

class JsonScanner {
 public:
  // A value's bytes within the text, white space excluded.
  struct Span {
    size_t Begin = 0;
    size_t End = 0;
  };
  struct Member {
    std::string Key;  // decoded
    Span Value;
  };

  // The members of the root object, in text order (repeated keys included),
  // when `text` is one valid JSON value whose root is an object: an optional
  // UTF-8 byte-order mark, white space around the value, no comments and
  // nothing after it. Nothing for any other text, and nothing when arrays
  // and objects nest more than `max_depth` deep.
  static std::optional<std::vector<Member>> RootMembers(std::string_view text, size_t max_depth = SIZE_MAX);

  // The readers below take a text that RootMembers accepted and spans it
  // gave or these readers found in it.
  explicit JsonScanner(std::string_view checked) : text_(checked) {}

  // The first byte of the value: '{', '[', '"', 't', 'f', 'n', '-' or a digit.
  char Kind(Span value) const { return text_[value.Begin]; }
  bool IsObject(Span value) const { return Kind(value) == '{'; }
  bool IsArray(Span value) const { return Kind(value) == '['; }
  bool IsString(Span value) const { return Kind(value) == '"'; }
  std::string_view Text(Span value) const { return text_.substr(value.Begin, value.End - value.Begin); }

  // Calls `each(Span)` for every element of the array at `array`.
  template <typename Each>
  void ForEachElement(Span array, Each&& each) const {
    size_t pos = SkipSpace(array.Begin + 1);
    if (text_[pos] == ']') return;
    for (;;) {
      const size_t end = ValueEnd(pos);
      each(Span{pos, end});
      pos = SkipSpace(end);
      if (text_[pos] != ',') return;
      pos = SkipSpace(pos + 1);
    }
  }

  // Calls `each(std::string_view key, Span value)` for every member of the
  // object at `object`, in text order; the key is decoded and lives until
  // the call returns.
  template <typename Each>
  void ForEachMember(Span object, Each&& each) const {
    std::string decoded;
    size_t pos = SkipSpace(object.Begin + 1);
    if (text_[pos] == '}') return;
    for (;;) {
      const size_t key_end = ValueEnd(pos);
      std::string_view key = text_.substr(pos + 1, key_end - pos - 2);
      if (key.find('\\') != std::string_view::npos) {
        decoded = String(Span{pos, key_end});
        key = decoded;
      }
      const size_t value = SkipSpace(SkipSpace(key_end) + 1);
      const size_t end = ValueEnd(value);
      each(key, Span{value, end});
      pos = SkipSpace(end);
      if (text_[pos] != ',') return;
      pos = SkipSpace(pos + 1);
    }
  }

  // The decoded text of the string at `value`.
  std::string String(Span value) const;
  // The number at `value` when the JSON library reads it as an integer
  // (signed or unsigned, no fraction or exponent) that fits a signed 64-bit
  // integer; nothing for anything else.
  std::optional<int64_t> Int64(Span value) const;

 private:
  size_t SkipSpace(size_t pos) const {
    while (pos < text_.size() && IsSpace(text_[pos])) ++pos;
    return pos;
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // The end of the value that starts at `pos`.
  size_t ValueEnd(size_t pos) const;

  std::string_view text_;
};

}  // namespace tarnik::qor
