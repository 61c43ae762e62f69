// The shell-like reading of a quoted pipeline ('ERROR | uniq -c code=(\d+)'):
// blanks separate words, single and double quotes group them, /.../ writes a
// regular expression, and unquoted bars cut the text into segments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"

namespace tarnik::qor::cli {

// An unclosed quote. The message is the Japanese text; English() the English.
class QueryFormatError : public ArgumentError {
 public:
  QueryFormatError(const std::string& japanese, std::string english)
      : ArgumentError(japanese), english_(std::move(english)) {}
  const std::string& English() const { return english_; }

 private:
  std::string english_;
};

class CommandQueryParser {
 public:
  struct Token {
    std::string Text;
    // Some part of the token was written inside quotes.
    bool Quoted = false;
    // The token was written as /regular expression/.
    bool Slash = false;

    bool operator==(const Token&) const = default;
    std::string ToString() const;
  };
  using Segment = std::vector<Token>;

  struct SlashPattern {
    bool Found = false;
    std::string Pattern;
    // Index just after the closing "/".
    size_t End = 0;
  };

  // Raises QueryFormatError for an unclosed quote.
  static std::vector<Token> Tokenize(std::string_view text);
  // The run of non-blank characters from start, when it is at least two
  // characters long and ends with "/": the text between its first and last
  // "/". A slash pattern cannot hold a blank.
  static SlashPattern TryReadSlashPattern(std::string_view text, size_t start);
  // Tokens cut at every bar that is neither quoted nor a slash pattern;
  // empty segments are kept, so k bars always give k + 1 segments.
  static std::vector<Segment> SplitPipeline(std::string_view text);
  static QueryFormatError Unclosed();
};

}  // namespace tarnik::qor::cli
