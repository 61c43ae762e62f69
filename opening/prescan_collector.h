// Collects the hit lines of a first search that runs while the container is
// built: offsets and line numbers always, decoded texts while they fit a
// budget, nothing beyond the run's hit limit. It is the read-along grep's
// sink itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/search/hit_limit.h"
#include "core/search/line_hit.h"
#include "core/text/text_encoding.h"
#include "opening/opened_input.h"

namespace tarnik::qor {

class PrescanCollector {
 public:
  // Bytes of kept hit text (with kTextOverhead counted per text); less under
  // a binding limit on what the process may map (CapToMappingLimit).
  static constexpr int64_t kTextBudget = 536'870'912;
  static constexpr int64_t kTextOverhead = core::TextBudget::kPerText;

  // `limit` <= 0: no limit.
  PrescanCollector(int32_t limit, const core::TextEncoding& encoding);

  // One hit line of the grep, without its line end.
  void Hit(const core::LineHit& hit);
  Prescan ToPrescan(bool truncated, double seconds);
  // Empties the lists and gives their memory back.
  void Release();

  bool KeepsTexts() const { return keep_texts_; }
  bool LimitReached() const { return limit_reached_; }

 private:
  const core::TextEncoding& encoding_;
  std::vector<int64_t> offsets_;
  std::vector<int64_t> lines_;
  std::vector<std::string> texts_;
  core::TextBudget budget_;
  int32_t limit_;
  bool keep_texts_ = true;
  bool limit_reached_ = false;
};

}  // namespace tarnik::qor
