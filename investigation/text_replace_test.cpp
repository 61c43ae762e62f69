/*
 * Holds the output and the counts of TextReplace against a plain reference, Naive, which cuts the
 * text at each LF and replaces line by line with no pieces at all. Most tests send bytes through
 * ReplaceIn, which opens a session on them, runs the replace into a string stream and hands back
 * text and counts as one Replaced to compare. Where Naive can't serve, as with ill-formed bytes,
 * the expected text is written out by hand. Other tests feed LongLineReplacer directly through
 * PushInParts, so that a line can be cut at chosen places. The rest cover the ways a run ends
 * early: a line over the limit, a short read, a cancelled token and an empty term.
 */
#include "investigation/text_replace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "investigation/long_line_replacer.h"
#include "investigation/match_steps.h"
#include "investigation/output_masker.h"
#include "investigation/search_patterns.h"
#include "runtime/number_format.h"

namespace tarnik::qor::investigation {
namespace {

// What a run wrote together with what it counted, so the reference and the code under test can be
// compared field by field.
struct Replaced {
  std::string Text;
  ReplaceResult Result;
};

std::unique_ptr<core::DocumentSession> SessionOf(const std::string& bytes) {
  return core::DocumentSession::CreateAsync("text", std::make_unique<core::MemoryByteSource>(bytes), {});
}

// A session read as UTF-8 whatever its bytes look like.
std::unique_ptr<core::DocumentSession> Utf8SessionOf(const std::string& bytes) {
  // The default-constructed encoding stands for UTF-8 here and nothing is detected from the bytes.
  // The same value goes to the document and to the session, which have to agree on it.
  core::DetectedEncoding utf8;
  auto document = std::make_unique<core::LineDocument>(std::make_unique<core::MemoryByteSource>(bytes), utf8,
                                                       core::NewlineStyle::Lf, 256);
  return std::make_unique<core::DocumentSession>("text", utf8, core::NewlineStyle::Lf, std::move(document));
}

// Each call opens its own session and stream, so runs with different piece sizes share no state.
// Errors such as a cancelled run pass through to the caller.
Replaced ReplaceIn(const std::string& bytes, const GrepStage& grep, const std::string& replacement, int64_t piece_size,
             const CancellationToken& cancel = {}) {
  auto session = SessionOf(bytes);
  core::StringOutputStream out;
  ReplaceResult result = TextReplace::RunAsync(*session, grep, replacement, out, cancel, piece_size);
  return {out.Contents(), result};
}

GrepStage Literal(std::string pattern) { return GrepStage(std::move(pattern)); }
GrepStage Expression(std::string pattern) { return GrepStage(std::move(pattern), {.Regex = true}); }

// The plain reference: every line (split at LF, its CR left out) replaced on
// its own, literals by std::string::find, expressions match by match.
Replaced Naive(const std::string& text, const GrepStage& grep, const std::string& replacement) {
  // The term is copied into options before the word form is applied, so grep.Pattern below is
  // still the term as given while options may hold a rewritten one.
  core::SearchOptions options{grep.Pattern, grep.Regex, grep.IgnoreCase, std::nullopt};
  if (grep.Word) options = SearchPatterns::WordMatch(options);
  // Read after WordMatch on purpose: whether the plain find branch applies depends on the options
  // as they stand then, not on the stage alone.
  const bool literal = !options.UseRegex && !options.IgnoreCase;
  std::optional<core::Regex> regex;
  std::optional<Substitution> substitution;
  if (!literal) regex.emplace(core::PreparedSearch::BuildScanRegex(options));
  // A "$" has a meaning only when the stage itself is an expression. A term that ignores case also
  // runs through a regex but keeps its replacement as plain text: "id=" with "$1" turns "ID=42"
  // into "$142". The regex must be built first, as the substitution is made from it.
  if (grep.Regex && replacement.find('$') != std::string::npos) substitution.emplace(replacement, *regex);
  Replaced r;
  size_t start = 0;
  // Stops once start reaches the end, so a text that ends in LF gives no extra empty line and an
  // empty text gives empty output with both counts at zero.
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    const size_t line_end = newline == std::string::npos ? text.size() : newline;
    size_t text_end = line_end;
    // Takes off one CR at most. The check against start keeps an empty line from looking at the
    // byte before it, which for the first line would be outside the text.
    if (text_end > start && text[text_end - 1] == '\r') --text_end;
    const std::string line = text.substr(start, text_end - start);
    std::string out;
    int64_t count = 0;
    if (literal) {
      size_t copied = 0;
      // The search goes on behind each match, so matches don't overlap: "aaa" with the term "aa"
      // matches at 0, goes on at 2, finds nothing more and keeps the last "a". The term must not
      // be empty, or copied would stand still and the loop would not end.
      for (size_t at; (at = line.find(grep.Pattern, copied)) != std::string::npos; copied = at + grep.Pattern.size()) {
        out += line.substr(copied, at - copied) + replacement;
        ++count;
      }
      out += line.substr(copied);
    } else {
      core::RegexMatch match;
      size_t copied = 0, from = 0;
      EXPECT_TRUE(core::utf8::IsValid(line)) << "the reference takes well-formed text only";
      bool ascii = true;
      // The cast matters where char is signed: a byte such as 0xE6 would be negative there and
      // pass as ASCII.
      for (char ch : line) ascii = ascii && static_cast<uint8_t>(ch) < 0x80;
      // A start equal to the line's size is allowed, so that an expression that matches nothing,
      // such as "x*", can still match at the end of the line and on an empty line.
      while (from <= line.size() && regex->MatchChecked(line, from, ascii, match)) {
        const core::RegexGroup whole = match.Group(0);
        out += line.substr(copied, whole.Index - copied);
        if (substitution) {
          substitution->AppendTo(out, match, line);
        } else {
          out += replacement;
        }
        ++count;
        copied = whole.Index + whole.Length;
        // After an empty match the next start may lie beyond copied. The bytes in between are not
        // lost: the next substr, or the one after the loop, begins at copied and takes them along.
        from = NextMatchStart(line, whole);
        if (from == std::string_view::npos) break;
      }
      out += line.substr(copied);
    }
    // Puts back the CR that was held out of the match, or nothing when the line had none.
    r.Text += out + text.substr(text_end, line_end - text_end);
    if (newline != std::string::npos) r.Text += '\n';
    // Lines counts the lines that changed, not the lines read: a line with three matches adds
    // three to Replacements and one to Lines.
    if (count > 0) {
      r.Result.Replacements += count;
      ++r.Result.Lines;
    }
    // For a last line without LF this is one past the size of the text, which also ends the loop.
    start = line_end + 1;
  }
  return r;
}

// The same seed gives the same text on every run, since the sequence of std::mt19937 is fixed by
// the standard and the draws are reduced by plain remainders. A failure can therefore be repeated.
std::string SampleLog(int lines, uint32_t seed) {
  std::mt19937 random(seed);
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  const char* words[] = {"cat", "concat", "ERROR", "errors", "code=", "日本語", "x", ""};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "2024-05-01 " + std::string(levels[random() % 4]) + " ";
    for (int w = static_cast<int>(random() % 6); w > 0; --w) {
      text += words[random() % 8];
      // Leaving out the space now and then glues words to their neighbours and to numbers, which
      // gives the whole word and digit patterns lines to match and lines to pass over.
      text += (random() % 5 == 0) ? "" : " ";
      if (random() % 7 == 0) text += std::to_string(random() % 1000);
    }
    // Both line ends are mixed within one text, so a CR has to be kept line by line and not by one
    // style for the whole text.
    text += random() % 9 == 0 ? "\r\n" : "\n";
  }
  return text;
}

struct Case {
  const char* name;
  GrepStage grep;
  std::string replacement;
};

// No expected text is listed, because it comes from Naive. A new case needs only a pattern and a
// replacement, and its name shows up in the trace of a failure.
std::vector<Case> Cases() {
  return {
      {"literal", Literal("ERROR"), "FAULT"},
      {"literal longer", Literal("cat"), "feline"},
      {"literal to nothing", Literal("x"), ""},
      {"ignore case", GrepStage("error", {.IgnoreCase = true}), "E"},
      {"ignore case keeps $1", GrepStage("error", {.IgnoreCase = true}), "$1"},
      {"word", GrepStage("cat", {.Word = true}), "dog"},
      {"expression", Expression("code=(\\d+)"), "code=[$1]"},
      {"expression named", Expression("(?<level>WARN|INFO) "), "${level}:"},
      {"expression dollar", Expression("\\d+"), "$$"},
      {"expression plain", Expression("[0-9]{2,}"), "#"},
      {"expression empty matches", Expression("x*"), "-"},
      {"expression anchored", Expression("^2024|\\d$"), "<$0>"},
      {"expression japanese", Expression("日本(語)"), "[$1]"},
      {"expression word", GrepStage("c.t", {.Regex = true, .Word = true}), "$0!"},
  };
}

TEST(TextReplace, EqualsTheLineByLineReferenceForEveryPieceSize) {
  const std::string text = SampleLog(400, 7);
  for (const Case& c : Cases()) {
    // Worked out once per case, outside the loop over the sizes: the piece size must have no
    // effect on the text or on the counts.
    const Replaced expected = Naive(text, c.grep, c.replacement);
    // A sample line has at least 17 bytes: 11 for the date and its space, 4 for the shortest
    // level, a space and the line end. Sizes 1 and 7 are therefore shorter than every line, while
    // 4096 spans many of them.
    for (int64_t piece : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{100}, int64_t{4096}, TextReplace::kPieceSize}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      const Replaced got = ReplaceIn(text, c.grep, c.replacement, piece);
      EXPECT_EQ(got.Text, expected.Text);
      EXPECT_EQ(got.Result, expected.Result);
    }
  }
}

TEST(TextReplace, WritesTheInputUnchangedWhereNothingMatches) {
  // The added tail has no LF, so the run must neither drop the last line nor give it an end.
  const std::string text = SampleLog(200, 11) + "last line without end";
  for (const GrepStage& grep : {Literal("NOPE"), Expression("NO+PE"), GrepStage("nope", {.IgnoreCase = true})}) {
    const Replaced got = ReplaceIn(text, grep, "X", 64);
    EXPECT_EQ(got.Text, text);
    EXPECT_EQ(got.Result, (ReplaceResult{0, 0}));
  }
}

TEST(TextReplace, SmallCases) {
  struct Small {
    std::string text;
    GrepStage grep;
    std::string replacement;
    std::string expected;
    ReplaceResult result;
  };
  // The expected values are written by hand and so don't rest on Naive. The counts are
  // replacements first, then changed lines: the ERROR case has one match on its first line, none
  // on the second and two on the third, which gives 3 and 2.
  const std::vector<Small> cases = {
      {"", Literal("abc"), "x", "", {0, 0}},
      {"abcabc", Literal("abc"), "x", "xx", {2, 1}},
      {"aaa\n", Literal("aa"), "b", "ba\n", {1, 1}},
      {"a ERROR\r\nb\r\nERROR ERROR\r\n", Literal("ERROR"), "F", "a F\r\nb\r\nF F\r\n", {3, 2}},
      // In the line modes the pattern never sees the CR.
      {"end\r\nend\r\n", Expression("d$"), "D", "enD\r\nenD\r\n", {2, 2}},
      {"id=42\n", Expression("id=(\\d+)"), "<$1>", "<42>\n", {1, 1}},
      {"ID=42\n", GrepStage("id=", {.IgnoreCase = true}), "$1", "$142\n", {1, 1}},
      {"cat concat cat\n", GrepStage("cat", {.Word = true}), "dog", "dog concat dog\n", {2, 1}},
  };
  for (const Small& c : cases) {
    SCOPED_TRACE(c.text);
    const Replaced got = ReplaceIn(c.text, c.grep, c.replacement, TextReplace::kPieceSize);
    EXPECT_EQ(got.Text, c.expected);
    EXPECT_EQ(got.Result, c.result);
  }
}

TEST(TextReplace, BytesOutsideTheMatchesStayAsTheyAre) {
  // Ill-formed UTF-8 on changed lines: an expression replaces the match and
  // copies the rest byte for byte.
  const std::string text = std::string("bad \xFF\xFE here ERROR \xC3(\n") + "ok \xE6\x97 ERROR\n" + "\x80 untouched\n";
  // Opens the text as UTF-8 outright, so the result does not hang on what detection would make of
  // these bytes. Pieces of 16 bytes are shorter than the first line.
  auto replace = [&](const GrepStage& grep, const std::string& replacement) {
    auto session = Utf8SessionOf(text);
    core::StringOutputStream out;
    ReplaceResult result = TextReplace::RunAsync(*session, grep, replacement, out, {}, 16);
    return Replaced{out.Contents(), result};
  };
  // Group 1 of the match is "OR", so "F$1" gives "FOR". The bytes around it are a stray FF FE, a
  // lead byte C3 with no continuation and a character cut after two of its three bytes; they have
  // to come out as they went in.
  const Replaced got = replace(Expression("ERR(OR)"), "F$1");
  EXPECT_EQ(got.Text, std::string("bad \xFF\xFE here FOR \xC3(\n") + "ok \xE6\x97 FOR\n" + "\x80 untouched\n");
  EXPECT_EQ(got.Result, (ReplaceResult{2, 2}));
  const Replaced ignore_case = replace(GrepStage("error", {.IgnoreCase = true}), "F");
  EXPECT_EQ(ignore_case.Text, std::string("bad \xFF\xFE here F \xC3(\n") + "ok \xE6\x97 F\n" + "\x80 untouched\n");
}

TEST(TextReplace, OtherEncodingsAreReplacedInTheirDecodedTextAndWrittenAsUtf8) {
  const std::string utf8 = "日本語のログ ERROR code=7\r\n二行目 ok\r\n三行目 ERROR\r\n";
  const std::string sjis = core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(utf8);
  // The byte order mark is put in front by hand. ReplaceIn is not told the encoding of either
  // input, so the session has to find it from the bytes.
  const std::string utf16 = "\xFF\xFE" + core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(utf8);
  for (const std::string* input : {&sjis, &utf16}) {
    for (const Case& c : {Case{"literal", Literal("ERROR"), "障害"}, Case{"expression", Expression("code=(\\d)"), "[$1]"},
                          Case{"japanese", Literal("行目"), "line"}}) {
      SCOPED_TRACE(c.name);
      // The reference runs on the UTF-8 text, so this also requires output in UTF-8 without a byte
      // order mark, with each CRLF kept.
      const Replaced expected = Naive(utf8, c.grep, c.replacement);
      // A piece of one byte is less than one UTF-16 unit and less than one two-byte Shift-JIS
      // character, so piece borders can't be taken as character borders.
      for (int64_t piece : {int64_t{1}, int64_t{10}, TextReplace::kPieceSize}) {
        const Replaced got = ReplaceIn(*input, c.grep, c.replacement, piece);
        EXPECT_EQ(got.Text, expected.Text);
        EXPECT_EQ(got.Result, expected.Result);
      }
    }
  }
}

TEST(TextReplace, LinesLongerThanAPieceAreStreamedAndStillReplacedExactly) {
  // A 3 MiB line among short ones, with pieces of 64 KiB: the line goes
  // through in parts.
  std::string line;
  std::mt19937 random(3);
  // Gives at least 3,145,728 bytes, which is 48 pieces of 65,536, with a match in each repeated
  // part and some three-byte characters strewn in to shift the borders.
  while (line.size() < 3 * 1'048'576) {
    line += "{\"k\":" + std::to_string(random() % 100000) + ",\"v\":\"ERROR\"},";
    if (random() % 50 == 0) line += "日本";
  }
  // The long line comes twice: once between short lines with a CRLF line behind it, and once as
  // the last line, where it ends in a match and has no LF.
  const std::string text = "head ERROR\n" + line + "\nmiddle ERROR\r\n" + line + "ERROR";
  for (const Case& c : {Case{"literal", Literal("ERROR"), "FAULT!"}, Case{"expression", Expression("\"k\":(\\d+)"), "\"$1\""},
                        Case{"word", GrepStage("error", {.IgnoreCase = true, .Word = true}), "x"}}) {
    SCOPED_TRACE(c.name);
    const Replaced expected = Naive(text, c.grep, c.replacement);
    const Replaced got = ReplaceIn(text, c.grep, c.replacement, 65'536);
    EXPECT_EQ(got.Result, expected.Result);
    // Compared as a bool because EXPECT_EQ would print both texts of several megabytes on a
    // failure.
    EXPECT_TRUE(got.Text == expected.Text) << "the copies differ";
  }
}

// An expression may match or look ahead across any stretch of its line: a
// line longer than a piece is replaced as a whole line is.
TEST(TextReplace, AnExpressionSeesTheWholeOfALineLongerThanAPiece) {
  const size_t kValue = 3 * 1'048'576;
  const std::string json = "{\"id\":7,\"k\":\"" + std::string(kValue, 'v') + "\",\"end\":1}";
  const std::string spanned = "a" + std::string(kValue, 'x') + "z";
  const std::string ahead = "start " + std::string(kValue, '.') + " finish";
  const std::string text = "short k line\n" + json + "\n" + spanned + "\r\n" + ahead + "\nlast \"k\":\"\"\n";
  // Each pattern needs both ends of a long line at once. The look-ahead, for instance, matches
  // only "start" but has to see "finish" more than 3 MiB later.
  for (const Case& c : {Case{"value", Expression("\"k\":\"[^\"]*\""), "\"k\":\"\""},
                        Case{"across", Expression("a.*z"), "[a..z]"},
                        Case{"look-ahead", Expression("start(?= .* finish$)"), "begin"},
                        Case{"groups", Expression("^(\\w+) (.*) (\\w+)$"), "$3 $1"}}) {
    SCOPED_TRACE(c.name);
    const Replaced expected = Naive(text, c.grep, c.replacement);
    // Makes sure the pattern matches at all; otherwise two unchanged copies would be equal and the
    // test would show nothing.
    ASSERT_GT(expected.Result.Replacements, 0);
    for (int64_t piece : {int64_t{65'536}, int64_t{1'000'000}}) {
      const Replaced got = ReplaceIn(text, c.grep, c.replacement, piece);
      EXPECT_EQ(got.Result, expected.Result);
      EXPECT_TRUE(got.Text == expected.Text) << "the copies differ, " << got.Text.size() << " bytes against "
                                             << expected.Text.size();
    }
  }
}

// A line that an expression replace would have to hold beyond its limit is
// refused, not replaced in parts; a term is still streamed through.
TEST(TextReplace, ALineLongerThanTheLimitIsRefusedForAnExpression) {
  const std::string head = "before ERROR\n";
  const std::string text = head + "ERROR " + std::string(3 * 1'048'576, 'x') + " ERROR\nafter ERROR\n";
  auto session = SessionOf(text);
  core::StringOutputStream out;
  try {
    // The last two arguments are the piece size and the limit on a held line. The long line has a
    // little over 3 MiB, three times the limit of 1 MiB.
    TextReplace::RunAsync(*session, Expression("ERR(OR)"), "F$1", out, {}, 65'536, 1'048'576);
    FAIL() << "no error";
  } catch (const UnsupportedError& e) {
    // The offset is that of the start of the refused line, here 13, the size of the head with its
    // LF.
    EXPECT_STREQ(e.what(), ("the line at byte " + std::to_string(head.size()) +
                            " is longer than 1,048,576 bytes, too long to hold in memory for an expression replace "
                            "(a search term without -E is replaced without holding its line)")
                               .c_str());
  }
  // Neither the head nor its replaced form has an "x", so a single one in the output would come
  // from the long line.
  EXPECT_EQ(out.Contents().find("x"), std::string::npos) << "nothing of the long line was written";
  for (const GrepStage& term : {Literal("ERROR"), GrepStage("error", {.IgnoreCase = true, .Word = true})}) {
    auto again = SessionOf(text);
    core::StringOutputStream copy;
    const ReplaceResult result = TextReplace::RunAsync(*again, term, "F", copy, {}, 65'536, 1'048'576);
    // One match before the long line, two on it and one after it: four replacements on three
    // lines.
    EXPECT_EQ(result, (ReplaceResult{4, 3}));
    EXPECT_TRUE(copy.Contents() == Naive(text, term, "F").Text);
  }
  // Short lines never come near the limit.
  EXPECT_EQ(ReplaceIn(SampleLog(300, 5), Expression("ERR(OR)"), "F$1", 64).Result,
            Naive(SampleLog(300, 5), Expression("ERR(OR)"), "F$1").Result);
}

// Pushes a line in parts of `part` bytes through a replacer with small windows.
Replaced PushInParts(const std::string& line, const TextReplace::Plan& plan, core::Regex* regex, size_t part) {
  LongLineReplacer replacer(plan, regex, 8, 4, 64);
  core::StringOutputStream out;
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  // The parts go in order and without gaps, and only the one that reaches the end of the line is
  // flagged as the last. The line end, if there is one, is pushed as part of the line.
  for (size_t at = 0; at < bytes.size(); at += part) {
    const size_t n = std::min(part, bytes.size() - at);
    replacer.Push(bytes.subspan(at, n), at + n == bytes.size(), out);
  }
  // The loop does not run for an empty line, so the last part has to be announced by an empty
  // push.
  if (bytes.empty()) replacer.Push({}, true, out);
  return {out.Contents(), {replacer.Replacements(), replacer.Lines()}};
}

TEST(TextReplace, ALongLineInPartsEqualsTheWholeLine) {
  const std::string line = "aaab ERROR ERRORERROR x=12 y=345 日本語 aa z=6 ERROR\r\n";
  const std::vector<Case> cases = {
      {"literal", Literal("ERROR"), "F"},
      {"literal overlapping", Literal("aa"), "b"},
      {"expression", Expression("[a-z]=(\\d+)"), "$1"},
      {"empty matches", Expression("a*"), "-"},
      {"anchors", Expression("^a|R$|4"), "#"},
      {"japanese", Expression("本."), "_"},
      {"ignoring case", GrepStage("error", {.IgnoreCase = true}), "F"},
      {"whole word", GrepStage("ERROR", {.Word = true}), "W"},
  };
  for (const Case& c : cases) {
    const TextReplace::Plan plan = TextReplace::Plan::Create(c.grep, c.replacement, core::TextEncoding::Utf8());
    std::optional<core::PreparedSearch::Lease> regex;
    // A literal plan needs no regex, and the replacer then gets a null pointer. The lease is held
    // outside the loop over the parts because the pointer taken from it is used in each round.
    if (!plan.Literal) regex.emplace(*plan.Prepared);
    const Replaced expected = Naive(line, c.grep, c.replacement);
    // Parts of 1 and 2 bytes cut every three-byte character and every "ERROR"; 1000 is more than
    // the whole line, which then goes in with one push.
    for (size_t part : {1u, 2u, 3u, 5u, 16u, 1000u}) {
      SCOPED_TRACE(std::string(c.name) + " part " + std::to_string(part));
      const Replaced got = PushInParts(line, plan, regex ? regex->get() : nullptr, part);
      EXPECT_EQ(got.Text, expected.Text);
      EXPECT_EQ(got.Result, expected.Result);
    }
  }
}

TEST(TextReplace, ALongLineInPartsKeepsIllFormedBytesOutsideTheMatches) {
  // The lone C3 stands between a match and the line end, so it has to be written although no byte
  // that completes it ever comes.
  const std::string line = "\xFF ERROR \xE6\x97 ERROR\xC3\n";
  const TextReplace::Plan plan = TextReplace::Plan::Create(Expression("ERR(OR)"), "F$1", core::TextEncoding::Utf8());
  core::PreparedSearch::Lease regex(*plan.Prepared);
  for (size_t part : {1u, 2u, 3u, 100u}) {
    const Replaced got = PushInParts(line, plan, regex.get(), part);
    EXPECT_EQ(got.Text, "\xFF FOR \xE6\x97 FOR\xC3\n");
    EXPECT_EQ(got.Result, (ReplaceResult{2, 1}));
  }
}

TEST(TextReplace, ALongLineOfADecodedInputIsDecodedAcrossItsParts) {
  const std::string utf8 = "日本語 ERROR テキスト ERROR 終わり\n";
  const std::string sjis = core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(utf8);
  // The plan takes the encoding of the input, so the replacer is pushed Shift-JIS bytes and has to
  // write UTF-8.
  const TextReplace::Plan plan =
      TextReplace::Plan::Create(Literal("ERROR"), "障害", core::TextEncoding::ForCodePage(core::CodePage::ShiftJis));
  // The first characters take two bytes each in Shift-JIS, so a part of 3 bytes ends in the middle
  // of the second one. Its first byte has to wait for the next part.
  for (size_t part : {1u, 2u, 3u, 7u}) {
    const Replaced got = PushInParts(sjis, plan, nullptr, part);
    EXPECT_EQ(got.Text, "日本語 障害 テキスト 障害 終わり\n");
    EXPECT_EQ(got.Result, (ReplaceResult{2, 1}));
  }
}

// A source that says it is longer than what it can give.
class ShortSource final : public core::IByteSource {
 public:
  ShortSource(std::string bytes, int64_t length) : bytes_(std::move(bytes)), length_(length) {}
  int64_t Length() const override { return length_; }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    // Zero bytes means there is nothing more to give, although Length promises more. The check
    // also keeps the subtraction below from wrapping around.
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    const size_t n = std::min(destination.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(destination.data(), bytes_.data() + offset, n);
    return static_cast<int32_t>(n);
  }

 private:
  std::string bytes_;
  int64_t length_;
};

TEST(TextReplace, AShortReadFailsWithTheOffsetAndWritesOnlyWholePieces) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " ERROR\n";
  // The text has 46,890 bytes: 12 fixed ones on each of 3000 lines and 10,890 digits. The claimed
  // length is far beyond that, so the run asks for bytes that don't exist.
  auto session = core::DocumentSession::CreateAsync("short", std::make_unique<ShortSource>(text, 1'234'567), {});
  core::StringOutputStream out;
  try {
    TextReplace::RunAsync(*session, Literal("ERROR"), "F", out, {}, 1000);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), ("could not read the text at byte " + FormatN0(static_cast<int64_t>(text.size()))).c_str());
  }
  const std::string expected = Naive(text, Literal("ERROR"), "F").Text;
  // How much was written before the failure is left open. What there is must be the beginning of
  // the right result.
  EXPECT_EQ(out.Contents(), expected.substr(0, out.Contents().size()));
}

TEST(TextReplace, ACancelledRunStops) {
  CancellationSource source;
  // Cancelled before the run begins, so the outcome does not depend on timing.
  source.Cancel();
  EXPECT_THROW(ReplaceIn(SampleLog(100, 1), Literal("ERROR"), "F", 64, source.Token()), CancelledError);
}

TEST(TextReplace, AnEmptyLiteralIsRefused) {
  // The refusal comes from making the plan, before a session or an output is involved.
  EXPECT_THROW(TextReplace::Plan::Create(Literal(""), "x", core::TextEncoding::Utf8()), ArgumentError);
}

}  // namespace
}  // namespace tarnik::qor::investigation
