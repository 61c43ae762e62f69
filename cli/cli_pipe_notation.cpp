// The pipe notation: one quoted argument holding the search term and the
// stages separated by "|", translated into the stage words of the flag
// notation so that every rule and refusal of that notation applies after.
#include "cli/cli_command_line.h"

namespace tarnik::qor::cli {
namespace {

using Token = CommandQueryParser::Token;
using Mapped = CliCommandLine::Mapped;

// A refusal has no Tokens, which is how callers tell it from a translation, and drops whatever was
// collected up to then.
Mapped Refuse(std::string ja, std::string en) { return {std::nullopt, MessagePair{std::move(ja), std::move(en)}, {}}; }

std::string N(int32_t n) { return std::to_string(n); }

// Quoting a word or putting it between slashes takes away its meaning as a stage name: 'head' |
// tail 2 searches for the text head.
bool IsStageName(const Token& token) { return !token.Quoted && !token.Slash; }

}  // namespace

std::string CliCommandLine::Mapped::ToString() const {
  auto list = [](const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
    return out + "]";
  };
  return "Mapped { Tokens = " + (Tokens ? list(*Tokens) : std::string()) + ", ErrorJa = " +
         (Error ? Error->ja : std::string()) + ", ErrorEn = " + (Error ? Error->en : std::string()) +
         ", Options = " + list(Options) + " }";
}

// Translates one search stage into -grep, the term, -E for a slash term, and then the switches in
// the order written: /time(out)?/ -i gives -grep, time(out)?, -E, -i. The index counts from 0, the
// messages from 1.
CliCommandLine::Mapped CliCommandLine::GrepSegment(const CommandQueryParser::Segment& tokens, int32_t index) {
  const int32_t n = index + 1;
  std::optional<Token> term;
  std::vector<std::string> options;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const std::string& text = token.Text;
    // A dash starts an option only in a bare word of two or more characters, so '-x', /-x/ and a
    // lone - are search terms.
    if (!token.Quoted && !token.Slash && text.size() >= 2 && text[0] == '-') {
      if (text == "-i" || text == "-E" || text == "-w" || text == "-v") {
        options.push_back(text);
      } else if (text == "-C") {
        options.push_back("-C");
        // Takes the next token whatever it is and steps over it, so that it is not read as the
        // term. At the end of the stage an empty value stands in, since -C must stay followed by a
        // value in the flat word list.
        options.push_back(i + 1 < tokens.size() ? tokens[++i].Text : std::string());
      } else if (text.starts_with("-C")) {
        options.push_back("-C");
        // -C3 is split into -C and 3. The rest is not checked for digits here.
        options.push_back(text.substr(2));
      } else {
        return Refuse(N(n) + " 段目: 知らないオプションです: " + text, "Stage " + N(n) + ": unknown option: " + text);
      }
      continue;
    }
    // Two bare words are not joined into a phrase: for time out this refuses, and "time out" in
    // quotes is one term.
    if (term) {
      return Refuse(N(n) + " 段目に検索語が2つあります（" + term->Text + " と " + text + "）。1段に1語です",
                    "Stage " + N(n) + " has two search terms (" + term->Text + " and " + text + "); use one per stage");
    }
    term = token;
  }
  // Tests for presence and not for text, so the empty terms '' and // are accepted.
  if (!term) return Refuse(N(n) + " 段目に検索語がありません", "Stage " + N(n) + " has no search term");
  // The explicit -grep keeps a term such as -x from being read as an option once its quotes are
  // gone.
  std::vector<std::string> words = {"-grep", term->Text};
  if (term->Slash) words.push_back("-E");
  words.insert(words.end(), options.begin(), options.end());
  return {std::move(words), std::nullopt, {}};
}

// Goes through the segments in order, appending the flag spelling of each stage to words and
// run-wide output options to options. The first refusal ends the translation. Word counts are
// checked here, while the values of numbers, keys and patterns pass through as they are.
CliCommandLine::Mapped CliCommandLine::FromPipeNotation(std::string_view text) {
  std::vector<CommandQueryParser::Segment> segments;
  try {
    segments = CommandQueryParser::SplitPipeline(text);
  } catch (const QueryFormatError& e) {
    // The parser's message serves for both languages when it carries no English text.
    return Refuse(e.what(), e.English().empty() ? e.what() : e.English());
  }

  std::vector<std::string> words;
  std::vector<std::string> options;
  for (size_t s = 0; s < segments.size(); ++s) {
    const CommandQueryParser::Segment& segment = segments[s];
    const int32_t n = static_cast<int32_t>(s) + 1;
    // Must come before the lines below, which read the first token and copy what follows it.
    if (segment.empty()) return Refuse(N(n) + " 段目が空です", "Stage " + N(n) + " is empty");
    // Stays empty when the first word is quoted or a slash term, so none of the name comparisons
    // below can match.
    const std::string name = IsStageName(segment[0]) ? segment[0].Text : std::string();
    const CommandQueryParser::Segment args(segment.begin() + 1, segment.end());

    if (name == "grep" || name == "rg") {
      // The stage's own name is left out, and n - 1 turns the number back into the index that
      // GrepSegment expects.
      Mapped grep = GrepSegment(args, n - 1);
      if (!grep.Ok()) return grep;
      words.insert(words.end(), grep.Tokens->begin(), grep.Tokens->end());
    } else if (name == "head" || name == "tail") {
      if (args.size() != 1) {
        return Refuse(N(n) + " 段目: " + name + " の後に数を1つ書いてください", "Stage " + N(n) + ": " + name + " takes one number");
      }
      // Leading dashes are dropped so that head -20 and head 20 both give -head, 20. The view
      // points into args, which outlives its use here.
      std::string_view count = args[0].Text;
      while (!count.empty() && count.front() == '-') count.remove_prefix(1);
      words.push_back("-" + name);
      words.emplace_back(count);
    } else if (name == "uniq") {
      CommandQueryParser::Segment keys;
      for (const Token& arg : args) {
        // A bare -c is skipped wherever it stands, as in the familiar uniq -c; in quotes it is the
        // key itself.
        if (!(arg.Text == "-c" && !arg.Quoted)) keys.push_back(arg);
      }
      if (keys.size() != 1) {
        return Refuse(N(n) + " 段目: uniq の後にキーを1つ書いてください", "Stage " + N(n) + ": uniq takes exactly one key");
      }
      words.push_back("-uniq");
      words.push_back(keys[0].Text);
    } else if (name == "sort") {
      if (args.size() != 1) {
        return Refuse(N(n) + " 段目: sort の後にキーを1つ書いてください", "Stage " + N(n) + ": sort takes exactly one key");
      }
      words.push_back("-sort");
      words.push_back(args[0].Text);
    } else if (name == "seq") {
      if (args.empty()) return Refuse(N(n) + " 段目: seq の後に語を書いてください", "Stage " + N(n) + ": seq needs words");
      std::string joined;
      // The flag notation takes the words as one comma-separated value: login timeout becomes
      // login,timeout. A word that itself contains a comma is therefore split there afterwards.
      for (size_t i = 0; i < args.size(); ++i) joined += (i ? "," : "") + args[i].Text;
      words.push_back("-seq");
      words.push_back(std::move(joined));
    } else if (name == "range") {
      if (!args.empty()) {
        return Refuse(N(n) + " 段目: range には語を付けません（上限は --range-max）",
                      "Stage " + N(n) + ": range takes no words (use --range-max for the limit)");
      }
      words.push_back("-range");
    } else if (name == "mask") {
      if (args.size() != 2) {
        return Refuse(N(n) + " 段目: mask の後に、伏せる式と置換後を1つずつ書いてください",
                      "Stage " + N(n) + ": mask takes a pattern and a replacement");
      }
      words.push_back("-mask");
      words.push_back(args[0].Text);
      words.push_back(args[1].Text);
    } else if (name == "format" || name == "format-all") {
      // Optional so that an empty template written as '' is told apart from a missing one.
      std::optional<std::string> template_text;
      for (size_t i = 0; i < args.size(); ++i) {
        const Token& arg = args[i];
        // Only the bare words are options; '--csv' in quotes is taken as the template.
        if (!arg.Quoted && (arg.Text == "--csv" || arg.Text == "--json")) {
          options.push_back(arg.Text);
          continue;
        }
        // Without a word after it, --csv-header fails this test and falls through to become the
        // template.
        if (!arg.Quoted && arg.Text == "--csv-header" && i + 1 < args.size()) {
          options.push_back("--csv-header");
          options.push_back(args[++i].Text);
          continue;
        }
        if (template_text) {
          return Refuse(N(n) + " 段目: format の形は1つです（" + *template_text + " と " + arg.Text + "）",
                        "Stage " + N(n) + ": format takes one template (" + *template_text + " and " + arg.Text + ")");
        }
        template_text = arg.Text;
      }
      if (!template_text) {
        return Refuse(N(n) + " 段目: format の後に形を書いてください", "Stage " + N(n) + ": format needs a template");
      }
      // Keeps the name as written, so this yields -format or -format-all.
      words.push_back("-" + name);
      words.push_back(*template_text);
    } else if (s == 0) {
      // The opening stage may leave out the word grep. The whole segment is passed rather than
      // args, because its first word belongs to the search: ERROR -i becomes -grep, ERROR, -i.
      Mapped grep = GrepSegment(segment, 0);
      if (!grep.Ok()) return grep;
      words.insert(words.end(), grep.Tokens->begin(), grep.Tokens->end());
    } else {
      // After the first stage a name is required, so in ERROR | WARN the second stage is refused
      // instead of being taken as another search.
      const std::string& first = segment[0].Text;
      return Refuse(N(n) + " 段目が grep / sort / uniq / seq / range / mask / format / head / tail で始まっていません: " + first,
                    "Stage " + N(n) + " does not start with grep / sort / uniq / seq / range / mask / format / head / tail: " +
                        first);
    }
  }
  return {std::move(words), std::nullopt, std::move(options)};
}

}  // namespace tarnik::qor::cli
