/*
 * Makes the empty result, renders a result as one line of text, and settles when a shard's capture
 * is created whether it collects hit texts.
 */
#include "engine/scan_hits.h"

#include <algorithm>

#include "runtime/strings.h"

namespace tarnik::qor {

namespace {

std::string List(const std::vector<int64_t>& values) { return "[" + Join(values, ", ") + "]"; }

}  // namespace

ScanHits ScanHits::Empty(bool with_texts) {
  ScanHits hits;
  if (with_texts) hits.Texts.emplace();
  return hits;
}

std::string ScanHits::ToString() const {
  std::string s = "ScanHits { Offsets = " + List(Offsets) + ", Lines = " + List(Lines) + ", Texts = ";
  if (Texts) {
    // An absent list prints as null and an empty one as [], which keeps the two states apart in
    // the output.
    s += "[";
    for (size_t i = 0; i < Texts->size(); ++i) {
      if (i) s += ", ";
      s += (*Texts)[i];
    }
    s += "]";
  } else {
    s += "null";
  }
  return s + ", Truncated = " + (Truncated ? "True" : "False") + ", HeadOnlyLines = " + std::to_string(HeadOnlyLines) +
         " }";
}

HitCapture::HitCapture(TextBudget* budget) : Budget(budget) {
  if (budget && budget->Enabled()) Texts.emplace();
}

}  // namespace tarnik::qor
