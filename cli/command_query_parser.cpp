/*
 * Reads a typed pipeline in two steps: Tokenize walks the text once, gathering characters in a
 * buffer until a blank ends the word, and SplitPipeline cuts the resulting tokens at the bars.
 * Each token carries how it was written, since a bar in quotes has the same text as one that
 * separates stages.
 */
#include "cli/command_query_parser.h"

namespace tarnik::qor::cli {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters a backslash escapes inside double quotes, as in a shell.
bool IsDoubleQuoteEscapable(char c) { return c == '$' || c == '"' || c == '\\' || c == '`'; }

}  // namespace

std::string CommandQueryParser::Token::ToString() const {
  return std::string("Token { Text = ") + Text + ", Quoted = " + (Quoted ? "True" : "False") +
         ", Slash = " + (Slash ? "True" : "False") + " }";
}

QueryFormatError CommandQueryParser::Unclosed() { return QueryFormatError("引用符が閉じていません", "Unclosed quote"); }

CommandQueryParser::SlashPattern CommandQueryParser::TryReadSlashPattern(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view run = text.substr(start, end - start);
  // "/usr/bin" is no pattern, as it does not end with a slash; "/a/b/" gives "a/b" and "//" an
  // empty pattern.
  if (run.size() < 2 || run.back() != '/') return {};
  size_t first = run.find('/');
  size_t last = run.size() - 1;
  if (first == last) return {};
  return {true, std::string(run.substr(first + 1, last - first - 1)), end};
}

std::vector<CommandQueryParser::Token> CommandQueryParser::Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string buffer;
  bool started = false;
  bool quoted = false;
  bool slash = false;
  auto end_token = [&] {
    // Testing started and not the buffer keeps an empty quoted word as a token, while repeated
    // blanks add none.
    if (started) tokens.push_back({buffer, quoted, slash});
    buffer.clear();
    started = quoted = slash = false;
  };

  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsBlank(c)) {
      end_token();
      ++i;
    } else if (c == '/' && !started) {
      if (SlashPattern slash_pattern = TryReadSlashPattern(text, i); slash_pattern.Found) {
        buffer += slash_pattern.Pattern;
        started = slash = true;
        end_token();
        i = slash_pattern.End;
      } else {
        buffer.push_back(c);
        started = true;
        ++i;
      }
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          char next = text[i + 1];
          // The backslash is dropped only before an escapable character: within double quotes \"
          // becomes a quote, but \d stays \d for the regular expression.
          if (!IsDoubleQuoteEscapable(next)) buffer.push_back(d);
          buffer.push_back(next);
          i += 2;
          continue;
        }
        buffer.push_back(d);
        ++i;
      }
      if (!closed) throw Unclosed();
      started = quoted = true;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw Unclosed();
      // Taken literally, backslashes included. Quoted and bare parts that touch form one token:
      // a'b c'd reads as "ab cd".
      buffer.append(text.substr(i + 1, close - i - 1));
      started = quoted = true;
      i = close + 1;
    } else {
      buffer.push_back(c);
      started = true;
      ++i;
    }
  }
  end_token();
  return tokens;
}

std::vector<CommandQueryParser::Segment> CommandQueryParser::SplitPipeline(std::string_view text) {
  std::vector<Segment> segments(1);
  for (Token& token : Tokenize(text)) {
    // The bar must be a whole token: "a|b" without blanks stays one word.
    if (token.Text == "|" && !token.Quoted && !token.Slash) {
      segments.emplace_back();
    } else {
      segments.back().push_back(std::move(token));
    }
  }
  return segments;
}

}  // namespace tarnik::qor::cli
