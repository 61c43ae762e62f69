/*
 * Works out from a regular expression's text which strings a match cannot do without. Required
 * normalizes the pattern and hands it to Analyse, which runs a Parser over it; Extract adds the
 * acceptance test. ParseAlternation and ParseSequence call each other for nested groups and share
 * one position, so each leaves it just past what it consumed. A sequence gathers candidate lists
 * and keeps one, and an alternation merges the lists of its branches. Syntax that cannot be
 * followed raises ParseFailed, which Analyse turns into no answer.
 */
#include "core/search/regex_literals.h"

#include <algorithm>
#include <exception>

#include "core/search/regex_dialect.h"
#include "core/search/regex_syntax.h"
#include "core/search/search_tuning.h"
#include "runtime/strings.h"

namespace tarnik::core {

namespace {

using Strings = std::vector<std::string>;
constexpr size_t kMaxStrings = 16;

// Not derived from std::exception, so the handler in Required would not catch it; Analyse has to.
struct ParseFailed {};

struct SequenceResult {
  std::optional<Strings> best;
  // The one exact text this sequence matches. An empty sequence gives an empty string here, not an
  // unset value.
  std::optional<std::string> pure;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= static_cast<int64_t>(text_.size()); }

  RegexLiterals::Alternation ParseAlternation(bool in_group) {
    std::vector<SequenceResult> branches;
    for (;;) {
      branches.push_back(ParseSequence());
      if (!AtEnd() && text_[pos_] == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // ParseSequence stops on ')' without consuming it. At top level it stays unread, so Analyse
    // finds the end not reached and rejects "ab)".
    if (in_group) {
      if (AtEnd() || text_[pos_] != ')') throw ParseFailed{};
      ++pos_;
    }
    RegexLiterals::Alternation a;
    if (std::all_of(branches.begin(), branches.end(), [](const auto& b) { return b.pure.has_value(); })) {
      Strings pure;
      for (const auto& b : branches) pure.push_back(*b.pure);
      a.PureLiterals = pure;
    }
    // One branch without a required string spoils the whole list, since a match through it need
    // not contain the others' strings. For "a|" Best stays unset, while PureLiterals is {"a", ""}.
    if (std::all_of(branches.begin(), branches.end(), [](const auto& b) { return b.best.has_value(); })) {
      Strings all;
      for (const auto& b : branches) all.insert(all.end(), b.best->begin(), b.best->end());
      if (all.size() <= kMaxStrings) a.Best = all;
    }
    return a;
  }

 private:
  static bool HasEmpty(const Strings& s) {
    return std::any_of(s.begin(), s.end(), [](const std::string& x) { return x.empty(); });
  }

  // Ends a stretch of adjacent text. The run restarts as one empty string, not as an empty list,
  // because literals are appended to its existing entries.
  void Flush(std::vector<Strings>& candidates, Strings& run) {
    if (std::any_of(run.begin(), run.end(), [](const std::string& x) { return !x.empty(); }))
      candidates.push_back(run);
    run.assign(1, std::string());
  }

  QuantifierRead Quantifier() {
    QuantifierRead q = RegexSyntax::ReadQuantifier(text_, pos_);
    if (q.Malformed) throw ParseFailed{};
    return q;
  }

  SequenceResult ParseSequence() {
    std::vector<Strings> candidates;
    Strings run(1);
    bool pure = true;
    std::string pure_text;
    const int64_t n = static_cast<int64_t>(text_.size());
    while (pos_ < n && text_[pos_] != '|' && text_[pos_] != ')') {
      char c = text_[pos_];
      enum { NonLiteral, Literal, Group } kind = NonLiteral;
      std::string literal;
      RegexLiterals::Alternation inner;
      if (c == '.' || c == '^' || c == '$') {
        ++pos_;
      } else if (c == '[') {
        int64_t end = RegexSyntax::ClassEnd(text_, pos_);
        if (end < 0) throw ParseFailed{};
        pos_ = end + 1;
      } else if (c == '\\') {
        EscapeRead e = RegexSyntax::ReadEscape(text_, pos_);
        if (e.Kind == EscapeKind::Malformed) throw ParseFailed{};
        if (e.Kind == EscapeKind::Literal) {
          kind = Literal;
          literal = e.Literal;
        }
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        throw ParseFailed{};
      } else if (c == '(') {
        GroupOpening g = RegexSyntax::OpenGroup(text_, pos_);
        if (g.Kind == GroupKind::Unsupported) throw ParseFailed{};
        if (g.Kind == GroupKind::Lookaround) {
          int64_t end = RegexSyntax::SkipGroup(text_, pos_);
          if (end < 0) throw ParseFailed{};
          std::optional<Strings> ahead;
          if (text_.substr(static_cast<size_t>(pos_), 3) == "(?=") {
            std::string_view body = text_.substr(static_cast<size_t>(g.ContentStart),
                                                 static_cast<size_t>(end - 1 - g.ContentStart));
            // The text ahead is analysed on its own, so a failure there only loses this candidate.
            // It never joins the run: a lookahead consumes nothing, and what follows it in the
            // pattern may overlap it.
            if (auto a = RegexLiterals::Analyse(body); a && a->Best && !a->Best->empty() && !HasEmpty(*a->Best))
              ahead = a->Best;
          }
          pos_ = end;
          Flush(candidates, run);
          QuantifierRead q = Quantifier();
          if (q.Minimum >= 1 && ahead) candidates.push_back(*ahead);
          pure = false;
          continue;
        }
        pos_ = g.ContentStart;
        inner = ParseAlternation(true);
        kind = Group;
      } else {
        // An unset result leaves the kind at NonLiteral, yet the position has moved on, so the run
        // is broken and the loop still advances.
        if (auto lit = RegexSyntax::ReadLiteral(text_, pos_)) {
          kind = Literal;
          literal = *lit;
        }
      }

      QuantifierRead q = Quantifier();
      if (kind == NonLiteral) {
        pure = false;
        Flush(candidates, run);
      } else if (kind == Literal) {
        if (q.Present) pure = false;
        if (pure) pure_text += literal;
        if (q.Minimum >= 1) {
          for (auto& s : run) s += literal;
          // Only an unrepeated literal lets the run go on. In "ab+c" further b's may stand before
          // the c, so "ab" is closed as a candidate and "c" starts afresh.
          if (!q.Present) continue;
        }
        Flush(candidates, run);
      } else if (q.Minimum == 0) {
        pure = false;
        Flush(candidates, run);
      } else if (!q.Present && inner.PureLiterals && run.size() * inner.PureLiterals->size() <= kMaxStrings) {
        if (pure && inner.PureLiterals->size() == 1) pure_text += (*inner.PureLiterals)[0];
        else pure = false;
        Strings next;
        for (const auto& r : run)
          for (const auto& p : *inner.PureLiterals) next.push_back(r + p);
        run = std::move(next);
      } else {
        Flush(candidates, run);
        if (inner.Best && !HasEmpty(*inner.Best)) candidates.push_back(*inner.Best);
        else if (inner.PureLiterals && !HasEmpty(*inner.PureLiterals)) candidates.push_back(*inner.PureLiterals);
        pure = false;
      }
    }
    Flush(candidates, run);

    SequenceResult r;
    const Strings* best = nullptr;
    int64_t best_shortest = -1;
    for (const auto& c : candidates) {
      if (HasEmpty(c)) continue;
      int64_t shortest = INT64_MAX;
      for (const auto& s : c) shortest = std::min(shortest, RegexSyntax::Utf16Length(s));
      // A list is only as good as its shortest string, so that length decides; then fewer strings
      // win, then the earlier list. In "(a|b|c|d|e)(f|g|h|i)" all lengths are 1, and the list of
      // four beats the list of five.
      if (!best || shortest > best_shortest || (shortest == best_shortest && c.size() < best->size())) {
        best = &c;
        best_shortest = shortest;
      }
    }
    if (best) r.best = *best;
    if (pure) r.pure = pure_text;
    return r;
  }

  std::string_view text_;
  int64_t pos_ = 0;
};

std::string List(const std::optional<Strings>& s) { return s ? "[" + Join(*s, ", ") + "]" : ""; }

}  // namespace

std::string RegexLiterals::Alternation::ToString() const {
  return "Alternation { Best = " + List(Best) + ", PureLiterals = " + List(PureLiterals) + " }";
}

std::optional<RegexLiterals::Alternation> RegexLiterals::Analyse(std::string_view normalized) {
  try {
    Parser p(normalized);
    Alternation a = p.ParseAlternation(false);
    if (!p.AtEnd()) return std::nullopt;
    return a;
  } catch (const ParseFailed&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> RegexLiterals::Required(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  try {
    std::string text = RegexDialect::Normalize(pattern);
    auto a = Analyse(text);
    if (!a || !a->Best) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : *a->Best) {
      // One unusable string voids the whole answer. Leaving it out would drop the matches that
      // contain only that string.
      if (s.empty() || !RegexSyntax::IsByteSafe(s)) return std::nullopt;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
  } catch (const std::exception&) {
    // The analysis only ever costs speed: any internal failure means "no literals".
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> RegexLiterals::Extract(std::string_view pattern, bool ignore_case) {
  if (ignore_case) return std::nullopt;
  auto r = Required(pattern);
  if (r && SearchTuning::AcceptLiterals(*r)) return r;
  return std::nullopt;
}

}  // namespace tarnik::core
