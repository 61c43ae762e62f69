// A small scanner of the expression dialect for the literal and clue
// analyses. It never compiles anything and answers conservatively: whatever
// it does not fully understand comes back as -1 or Malformed, and the
// analyses then give up. Positions are byte offsets into UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::core {

enum class GroupKind {
  Capturing = 0,
  NonCapturing = 1,
  Named = 2,
  Atomic = 3,
  Lookaround = 4,
  Unsupported = 5,
};

struct GroupOpening {
  GroupKind Kind = GroupKind::Unsupported;
  int64_t ContentStart = -1;
};

enum class EscapeKind { Literal, NonLiteral, Malformed };

struct EscapeRead {
  EscapeKind Kind = EscapeKind::Malformed;
  std::string Literal;  // the character, as UTF-8, for a literal escape
};

struct QuantifierRead {
  bool Present = false;
  bool Malformed = false;
  int64_t Minimum = 1;
};

class RegexSyntax {
 public:
  // With i at "[": the index of the "]" that closes the class, or -1.
  static int64_t ClassEnd(std::string_view text, int64_t i);
  // With i at "(": the kind of group and where its content starts.
  static GroupOpening OpenGroup(std::string_view text, int64_t i);
  // With i at "(": the index just past the matching ")", or -1.
  static int64_t SkipGroup(std::string_view text, int64_t i);
  // With i at a backslash; moves i past the escape.
  static EscapeRead ReadEscape(std::string_view text, int64_t& i);
  // Reads a quantifier at i when there is one; moves i past it.
  static QuantifierRead ReadQuantifier(std::string_view text, int64_t& i);
  // One literal character at i, or nothing (a character outside the Basic
  // Multilingual Plane followed by a quantifier, or ill-formed bytes); moves i on.
  static std::optional<std::string> ReadLiteral(std::string_view text, int64_t& i);
  // The text holds no U+FFFD and no ill-formed bytes, so its UTF-8 bytes
  // stand for it exactly.
  static bool IsByteSafe(std::string_view text);
  // Length in UTF-16 code units (characters outside the BMP count two).
  static int64_t Utf16Length(std::string_view text);
  // Byte length of the UTF-8 character at i (1 for an ill-formed byte).
  static int CharLength(std::string_view text, int64_t i);
};

}  // namespace tarnik::core
