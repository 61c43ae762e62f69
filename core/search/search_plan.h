// How the lines of one search are found in raw bytes of one text encoding:
// by an exact byte literal, by an ASCII case-folded literal, by a literal or
// clue prefilter in front of the expression, or by the expression alone.
// Immutable once built; shared by all threads of a search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/ascii_case_fold.h"
#include "core/search/clue_finder.h"
#include "core/search/needle_searcher.h"

namespace tarnik::core {

class PreparedSearch;
class TextEncoding;

class SearchPlan {
 public:
  static constexpr int32_t kExactLiteral = 0;
  static constexpr int32_t kFoldedLiteral = 1;
  static constexpr int32_t kCluePrefilter = 2;
  static constexpr int32_t kExpressionOnly = 3;

  SearchPlan(const PreparedSearch& owner, const TextEncoding& encoding);

  int32_t Mode() const { return mode_; }
  // "literal", "prefilter", "short-clue", "icase-clue" or "none".
  const std::string& Label() const { return label_; }
  bool IsLiteral() const { return mode_ == kExactLiteral || mode_ == kFoldedLiteral; }
  bool UsesShortClue() const { return label_ == "short-clue"; }
  // The pattern's bytes (exact), or the lower-case ASCII bytes of the
  // pattern or of the folded clue.
  const std::string& Literal() const { return literal_; }
  const std::string& ShownClue() const { return shown_clue_; }
  const std::optional<std::vector<std::string>>& Needles() const { return needles_; }
  const FoldAnchor& Anchor() const { return anchor_; }
  int32_t AnchorPosition() const { return anchor_.Position; }
  core::CodePage CodePage() const { return code_page_; }
  const PreparedSearch& Owner() const { return *owner_; }

  // The first occurrence of the literal, or -1 (literal plans).
  int64_t FindLiteral(std::span<const std::byte> bytes) const;
  int64_t FindLiteral(std::string_view bytes) const {
    return FindLiteral(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  }
  // A finder for a clue-prefilter plan, nothing for the other modes. Each
  // scanning thread makes its own.
  std::unique_ptr<ClueFinder> NewClueFinder() const;
  // False only when no match can lie in the bytes.
  bool MayMatch(std::span<const std::byte> bytes) const;

 private:
  const PreparedSearch* owner_;
  int32_t mode_ = kExpressionOnly;
  std::string label_ = "none";
  std::string literal_;
  std::string shown_clue_;
  std::optional<std::vector<std::string>> needles_;
  FoldAnchor anchor_;
  core::CodePage code_page_{};
  NeedleSearcher exact_;
  std::vector<NeedleSearcher> needle_searchers_;
};

}  // namespace tarnik::core
