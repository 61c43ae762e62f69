/*
 * Rewrites text by running it through a list of regex replacements, each working on the result of
 * the one before. A replacement string is parsed once, against the groups of its own expression,
 * into pieces that are then appended for each match. Building compiles the expressions and parses
 * the replacements, so a bad pattern fails there and not while text is written. Applying changes
 * only local and per-thread state.
 */
#include "investigation/output_masker.h"

#include <algorithm>
#include <cstdint>

#include "core/search/regex_dialect.h"
#include "investigation/match_steps.h"

namespace tarnik::qor::investigation {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Word characters as a group name may hold them: ASCII letters, digits and
// the underscore, and every non-ASCII byte (names are checked by the
// expression itself).
bool IsNameByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (static_cast<uint8_t>(c) & 0x80) != 0;
}


}  // namespace

// Scans from one '$' to the next. A '$' that starts no known reference is kept as text, so parsing
// does not reject a replacement.
Substitution::Substitution(std::string_view replacement, const core::Regex& regex) {
  // The highest group number, used for "$+": with (a)(b) it is 2. It stays 0 without numbered
  // groups, and "$+" then gives the whole match.
  for (const auto& g : regex.Groups()) last_group_ = std::max(last_group_, g.Number);
  // Joins neighbouring text into one piece: "a$$b" arrives as "a", "$" and "b" and is stored as
  // "a$b".
  auto literal = [this](std::string_view text) {
    if (!pieces_.empty() && pieces_.back().kind == Kind::Text)
      pieces_.back().text += text;
    else
      pieces_.push_back({Kind::Text, std::string(text)});
  };
  size_t i = 0;
  while (i < replacement.size()) {
    const size_t dollar = replacement.find('$', i);
    if (dollar == std::string_view::npos) {
      literal(replacement.substr(i));
      break;
    }
    literal(replacement.substr(i, dollar - i));
    i = dollar + 1;
    if (i >= replacement.size()) {
      literal("$");
      break;
    }
    const char c = replacement[i];
    if (IsDigit(c)) {
      // Every digit belongs to the number: "$10" is group 10 or, when the
      // expression has no such group, the text itself.
      size_t end = i;
      while (end < replacement.size() && IsDigit(replacement[end])) ++end;
      const int32_t number = regex.GroupNumberFromName(replacement.substr(i, end - i));
      if (number >= 0) {
        pieces_.push_back({Kind::Group, {}, number});
        i = end;
      } else {
        // Only the '$' is added and i stays on the first digit, so the next round copies the
        // digits as text and "$10" comes out whole.
        literal("$");
      }
      continue;
    }
    if (c == '{') {
      // Without a closing brace the name stays empty and is handled like "${}", as plain text.
      const size_t close = replacement.find('}', i + 1);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view() : replacement.substr(i + 1, close - i - 1);
      bool all_name = !name.empty();
      for (char ch : name) all_name = all_name && IsNameByte(ch);
      if (all_name) {
        // Digits pass as a name too, so "${1}0" means group 1 followed by a zero, where "$10"
        // would ask for group 10.
        const int32_t number = regex.GroupNumberFromName(name);
        if (number >= 0) {
          pieces_.push_back({Kind::Group, {}, number});
          i = close + 1;
          continue;
        }
      }
      // i stays on the brace, so what follows is still parsed: in "${$1}" the inner "$1" remains a
      // reference if group 1 exists.
      literal("$");
      continue;
    }
    switch (c) {
      // Stepping over the second '$' keeps it from starting a reference: "$$1" gives the text
      // "$1". The continue statements here go on with the while loop.
      case '$': literal("$"); ++i; continue;
      case '&': pieces_.push_back({Kind::Group, {}, 0}); ++i; continue;
      case '`': pieces_.push_back({Kind::Left, {}, 0}); ++i; continue;
      case '\'': pieces_.push_back({Kind::Right, {}, 0}); ++i; continue;
      case '+': pieces_.push_back({Kind::LastGroup, {}, 0}); ++i; continue;
      case '_': pieces_.push_back({Kind::Whole, {}, 0}); ++i; continue;
      default: literal("$");
    }
  }
}

// The match must come from this same subject, since its offsets cut it. For "12" in "ab12cd", Left
// gives "ab", Right "cd" and Whole all six characters.
void Substitution::AppendTo(std::string& out, const core::RegexMatch& match, std::string_view subject) const {
  const core::RegexGroup whole = match.Group(0);
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Kind::Text: out += p.text; break;
      case Kind::Group: out += match.Value(p.group); break;
      case Kind::Left: out += subject.substr(0, whole.Index); break;
      case Kind::Right: out += subject.substr(whole.Index + whole.Length); break;
      case Kind::Whole: out += subject; break;
      case Kind::LastGroup: out += match.Value(last_group_); break;
    }
  }
}

core::Regex OutputMasker::Compile(const std::string& pattern, std::chrono::milliseconds timeout) {
  core::RegexOptions options;
  options.Compiled = true;
  options.Timeout = timeout;
  return core::Regex(core::RegexDialect::Normalize(pattern), options);
}

// Compiles the pattern and drops the result. Only ArgumentError becomes a message; other
// exceptions pass through.
std::optional<MessagePair> OutputMasker::Check(const std::string& pattern) {
  try {
    Compile(pattern);
    return std::nullopt;
  } catch (const ArgumentError& e) {
    return MessagePair{"-mask の式が正規表現として正しくありません: " + pattern + "（" + e.Message() + "）",
                       "The -mask pattern is not a valid regex: " + pattern + " (" + e.Message() + ")"};
  }
}

// Returns null when there is no mask stage, so callers must test the pointer before applying it.
std::shared_ptr<const OutputMasker> OutputMasker::For(const PipelineSpec& spec, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> masks;
  for (const StagePtr& stage : spec.Stages)
    if (const auto* mask = stage->As<MaskStage>()) masks.emplace_back(mask->Pattern, mask->Replacement);
  if (masks.empty()) return nullptr;
  return std::make_shared<const OutputMasker>(masks, timeout);
}

OutputMasker::OutputMasker(const std::vector<std::pair<std::string, std::string>>& masks,
                           std::chrono::milliseconds timeout) {
  for (const auto& [pattern, replacement] : masks)
    masks_.push_back(std::make_unique<Mask>(Compile(pattern, timeout), replacement));
}

std::string OutputMasker::Apply(std::string_view text) const {
  std::string current(text);
  std::string scratch, out;
  // One match object per thread is reused across calls, so threads sharing this masker do not
  // write to the same one.
  thread_local core::RegexMatch match;
  for (const auto& mask : masks_) {
    core::Regex& regex = mask->clones.Local();
    // The subject is a view, so current and scratch must stay unchanged until this pass is done;
    // the result is built in out.
    const std::string_view subject = core::Regex::ValidText(current, scratch);
    out.clear();
    size_t copied = 0, start = 0;
    bool matched = false;
    // A start equal to the size is allowed, so an empty match at the very end is still found.
    while (start <= subject.size() && regex.Match(subject, start, match)) {
      matched = true;
      const core::RegexGroup whole = match.Group(0);
      out.append(subject, copied, whole.Index - copied);
      mask->substitution.AppendTo(out, match, subject);
      // Kept apart from start: if the next search begins beyond the end of this match, the bytes
      // between are still copied by the next append or with the tail.
      copied = whole.Index + whole.Length;
      start = NextMatchStart(subject, whole);
      if (start == std::string_view::npos) break;
    }
    // Without a match current keeps its own bytes, even where ValidText gave a different subject.
    if (!matched) continue;
    out.append(subject, copied, std::string_view::npos);
    current.swap(out);
  }
  return current;
}

}  // namespace tarnik::qor::investigation
