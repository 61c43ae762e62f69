// Fuzzes the expression dialect and the search plan built on it: the planned
// search (exact or folded literal, literal or clue prefilter in front of the
// expression) must find every line the plain expression matches, and its
// quick test must never rule such a line out. A planned hit on a line the
// expression does not match is a wrong result too.
//
// Input: a flag byte (bit 0 expression, bit 1 ignore case), then the pattern
// up to the first LF, then the lines, separated by LF.
#include <chrono>

#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/regex_dialect.h"
#include "core/search/search_service.h"
#include "core/text/text_encoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

constexpr size_t kMostLines = 64;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

Seeds FuzzSeeds() {
  const std::string lines =
      "ERROR disk full\nerror: retry\nyou can't go\ndon't\nx <= 3\ny >= 4\nqq' only\nttl=91 ms\n555-1234\n"
      "colour\ncolor\nKELVIN \xE2\x84\xAA\nssh \xC5\xBF\x68\n日本語 東京\nuser=alice\n\xFF\xFE broken\nab abc\n";
  const struct {
    const char* name;
    char flags;
    const char* pattern;
  } patterns[] = {
      {"literal", 0, "ERROR"},          {"icase", 2, "error"},           {"alternation", 1, "don\\'t|can\\'t"},
      {"escapes", 1, "x \\<=|y \\>="},  {"class", 1, "[xy]z\\'|qq'"},    {"digits", 1, "\\d{3}-\\d{4}"},
      {"optional", 1, "colou?r"},       {"groups", 1, "(foo|bar)baz|ab(c)?"}, {"folded", 3, "kelvin|ssh"},
      {"lookahead", 1, "(?=abc)ab"},    {"anchors", 1, "^ab|c$"},        {"named", 1, "(?P<u>user)=(alice|bob)"},
      {"japanese", 1, "東京|日本"},     {"inline", 1, "x(?i)ab"},        {"backref", 1, "(a)\\1|(?<n>b)\\k<n>"},
  };
  Seeds seeds;
  for (const auto& p : patterns) seeds.push_back({p.name, std::string(1, p.flags) + p.pattern + "\n" + lines});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view rest) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return;
  core::SearchOptions o;
  o.Pattern = std::string(rest.substr(0, end));
  o.UseRegex = (flags & 1) != 0;
  o.IgnoreCase = (flags & 2) != 0;
  // A slow match ends the input early instead of holding the fuzzer.
  o.Settings.RegexTimeout = std::chrono::milliseconds(500);
  // A search term comes from the command line as text; one that is not
  // UTF-8 is decoded with replacement characters by the expression but taken
  // as raw bytes by a literal plan, a difference this harness leaves aside.
  if (o.Pattern.empty() || !core::utf8::IsValid(o.Pattern)) return;
  if (o.UseRegex) {
    core::RegexDialect::Normalize(o.Pattern);
    if (core::RegexDialect::Check(o.Pattern, o.IgnoreCase)) return;  // refused before any search
  }
  std::vector<std::string_view> lines;
  for (size_t start = end + 1; start <= rest.size() && lines.size() < kMostLines;) {
    size_t stop = rest.find('\n', start);
    if (stop == std::string_view::npos) stop = rest.size();
    lines.push_back(rest.substr(start, stop - start));
    start = stop + 1;
  }

  try {
    core::Regex plain = core::SearchService::BuildRegex(o);
    core::PreparedSearch prepared(o);
    auto plan = prepared.For(core::TextEncoding::Utf8());
    core::PreparedSearch::Lease scan(prepared);
    auto finder = plan->NewClueFinder();
    for (std::string_view line : lines) {
      const bool want = plain.IsMatch(line);
      bool got;
      if (plan->IsLiteral()) {
        got = plan->FindLiteral(line) >= 0;
      } else if (finder) {
        finder->ResetCache();
        got = finder->IndexOf(Bytes(line), 0) >= 0 && scan->IsMatch(line);
      } else {
        got = scan->IsMatch(line);
      }
      const std::string where = " (pattern \"" + Shown(o.Pattern) + "\", line \"" + Shown(line) + "\", plan " +
                                plan->Label() + ")";
      if (want && !got) Fault("the planned search misses a line the expression matches" + where);
      if (want && !plan->MayMatch(Bytes(line))) Fault("the plan's quick test rules out a matching line" + where);
      if (got && !want && core::utf8::IsValid(line))
        Fault("the planned search finds a line the expression does not match" + where);
    }
  } catch (const ZktError&) {
    // A pattern the engine refuses, or a match past its time limit.
  }
}

}  // namespace tarnik::fuzz
