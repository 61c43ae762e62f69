#include "core/search/search_plan.h"

#include "core/search/prepared_search.h"
#include "core/search/regex_syntax.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {

SearchPlan::SearchPlan(const PreparedSearch& owner, const TextEncoding& encoding)
    : owner_(&owner), code_page_(encoding.CodePage()) {
  const SearchOptions& o = owner.Options();
  const bool ascii = AsciiCaseFold::IsAsciiCompatible(code_page_);
  std::string encoded;
  // The term's bytes stand for it only when the code page holds each of its
  // characters and the term has no U+FFFD: an ill-formed sequence in the text
  // reads as U+FFFD, and a character the code page lacks would be searched
  // for as "?". Such a term is left to the expression.
  if (ascii && !o.UseRegex && !o.IgnoreCase && !o.Pattern.empty() && RegexSyntax::IsByteSafe(o.Pattern)) {
    encoded = encoding.Encode(o.Pattern);
    if (encoding.Decode(encoded) != o.Pattern) encoded.clear();
  }

  if (!encoded.empty()) {
    mode_ = kExactLiteral;
    label_ = "literal";
    literal_ = encoded;
    shown_clue_ = literal_;
    exact_ = NeedleSearcher(literal_);
  } else if (ascii && !o.UseRegex && o.IgnoreCase && AsciiCaseFold::IsFoldable(o.Pattern)) {
    mode_ = kFoldedLiteral;
    label_ = "literal";
    literal_ = AsciiCaseFold::ToLowerBytes(o.Pattern);
    anchor_ = AsciiCaseFold::Anchor(literal_);
    shown_clue_ = literal_;
  } else if (!o.IgnoreCase && owner.Literals() && code_page_ == CodePage::Utf8) {
    mode_ = kCluePrefilter;
    label_ = owner.LiteralsFromExpression() ? "prefilter" : "short-clue";
    needles_ = owner.Literals();
    shown_clue_ = needles_->empty() ? std::string() : needles_->front();
    for (const auto& n : *needles_) needle_searchers_.emplace_back(n);
  } else if (ascii && o.IgnoreCase && !owner.FoldClue().empty()) {
    mode_ = kCluePrefilter;
    label_ = "icase-clue";
    literal_ = AsciiCaseFold::ToLowerBytes(owner.FoldClue());
    anchor_ = AsciiCaseFold::Anchor(literal_);
    shown_clue_ = literal_;
  }
}

int64_t SearchPlan::FindLiteral(std::span<const std::byte> bytes) const {
  if (mode_ == kExactLiteral) return exact_.IndexOf(bytes);
  return AsciiCaseFold::IndexOf(bytes, literal_, anchor_);
}

std::unique_ptr<ClueFinder> SearchPlan::NewClueFinder() const {
  if (mode_ != kCluePrefilter) return nullptr;
  if (needles_) return std::make_unique<ClueFinder>(LiteralFinder(*needles_));
  return std::make_unique<ClueFinder>(literal_, anchor_);
}

bool SearchPlan::MayMatch(std::span<const std::byte> bytes) const {
  switch (mode_) {
    case kExactLiteral:
    case kFoldedLiteral:
      return FindLiteral(bytes) >= 0;
    case kCluePrefilter:
      if (needles_) {
        for (const auto& s : needle_searchers_)
          if (s.IndexOf(bytes) >= 0) return true;
        return false;
      }
      return AsciiCaseFold::IndexOf(bytes, literal_, anchor_) >= 0;
    default:
      return true;
  }
}

}  // namespace tarnik::core
