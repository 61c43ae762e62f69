/*
 * Turns stages and whole pipelines into text and compares them by value. Describe() gives the
 * command-line spelling and may leave out defaults, while ToString() writes out the members in
 * full. Comparison starts in PipelineStage's operator, which checks the kind and calls Same, and
 * that casts and lands in the typed operators defined here. Members are listed by hand, so one
 * added to a stage has to be added to its operator and its text forms as well; the compiler will
 * not point out an omission.
 */
#include "engine/pipeline_stage.h"

#include "runtime/strings.h"

namespace tarnik::qor {
namespace {

std::string Bool(bool value) { return value ? "True" : "False"; }

}  // namespace

// The returned view refers to a string literal, so it stays valid for the whole run. With no
// default label, compilers that check enum switches can warn when an enumerator is added without a
// name.
std::string_view ToString(PipelineShape shape) {
  switch (shape) {
    case PipelineShape::Lines: return "Lines";
    case PipelineShape::SortedLines: return "SortedLines";
    case PipelineShape::Ranking: return "Ranking";
    case PipelineShape::Sequences: return "Sequences";
    case PipelineShape::Blocks: return "Blocks";
    case PipelineShape::Records: return "Records";
  }
  // Reached only by a number outside the enumerators, such as 9 cast to PipelineShape.
  return "Unknown";
}

std::string_view ToString(StageRead read) {
  switch (read) {
    case StageRead::None: return "None";
    case StageRead::FullScan: return "FullScan";
    case StageRead::HeadScan: return "HeadScan";
    case StageRead::Texts: return "Texts";
    case StageRead::Ranges: return "Ranges";
    case StageRead::Joined: return "Joined";
  }
  return "Unknown";
}

std::string_view ToString(RereadReason reason) {
  switch (reason) {
    case RereadReason::None: return "None";
    case RereadReason::Context: return "Context";
    case RereadReason::NoTexts: return "NoTexts";
    case RereadReason::Unsupported: return "Unsupported";
    case RereadReason::Blocks: return "Blocks";
  }
  return "Unknown";
}

// Patterns are compared as text, so two expressions that match the same lines but are spelled
// differently are unequal.
bool GrepStage::operator==(const GrepStage& o) const {
  return Pattern == o.Pattern && IgnoreCase == o.IgnoreCase && Regex == o.Regex && Word == o.Word &&
         Invert == o.Invert && Context == o.Context;
}

std::string GrepStage::Describe() const {
  // The pattern goes in as it stands, without quotes or escapes.
  std::string out = Pattern;
  if (IgnoreCase) out += " -i";
  if (Regex) out += " -E";
  if (Word) out += " -w";
  if (Invert) out += " -v";
  // Zero context is the default and is left out; 2 gives " -C 2".
  if (Context > 0) out += " -C " + std::to_string(Context);
  return out;
}

std::string GrepStage::ToString() const {
  return "GrepStage { Pattern = " + Pattern + ", IgnoreCase = " + Bool(IgnoreCase) + ", Regex = " + Bool(Regex) +
         ", Word = " + Bool(Word) + ", Invert = " + Bool(Invert) + ", Context = " + std::to_string(Context) + " }";
}

bool HeadStage::operator==(const HeadStage& o) const { return Count == o.Count; }
std::string HeadStage::Describe() const { return "-head " + std::to_string(Count); }
std::string HeadStage::ToString() const { return "HeadStage { Count = " + std::to_string(Count) + " }"; }

// Same test as for HeadStage; what keeps -head 3 and -tail 3 apart is the kind check in the base
// operator.
bool TailStage::operator==(const TailStage& o) const { return Count == o.Count; }
std::string TailStage::Describe() const { return "-tail " + std::to_string(Count); }
std::string TailStage::ToString() const { return "TailStage { Count = " + std::to_string(Count) + " }"; }

bool UniqStage::operator==(const UniqStage& o) const { return KeyPattern == o.KeyPattern; }
std::string UniqStage::Describe() const { return "-uniq " + KeyPattern; }
std::string UniqStage::ToString() const { return "UniqStage { KeyPattern = " + KeyPattern + " }"; }

bool SortStage::operator==(const SortStage& o) const { return Key == o.Key; }
std::string SortStage::Describe() const { return "-sort " + Key; }
std::string SortStage::ToString() const { return "SortStage { Key = " + Key + " }"; }

// Order counts: login,logout and logout,login are different sequences.
bool SeqStage::operator==(const SeqStage& o) const { return Words == o.Words; }
// The words are joined by a bare comma, as -seq expects them, whereas ToString() adds a space
// after it.
std::string SeqStage::Describe() const { return "-seq " + Join(Words, ","); }
std::string SeqStage::ToString() const { return "SeqStage { Words = [" + Join(Words, ", ") + "] }"; }

bool RangeStage::operator==(const RangeStage& o) const { return MaxLines == o.MaxLines; }
std::string RangeStage::Describe() const {
  // A limit of 50 gives "-range --range-max 50". A limit of 100000 gives plain "-range" even when
  // it was passed explicitly, since only the value is kept.
  return MaxLines == kDefaultMaxLines ? "-range" : "-range --range-max " + std::to_string(MaxLines);
}
std::string RangeStage::ToString() const { return "RangeStage { MaxLines = " + std::to_string(MaxLines) + " }"; }

bool MaskStage::operator==(const MaskStage& o) const {
  return Pattern == o.Pattern && Replacement == o.Replacement;
}
std::string MaskStage::Describe() const { return "-mask " + Pattern + " " + Replacement; }
std::string MaskStage::ToString() const {
  return "MaskStage { Pattern = " + Pattern + ", Replacement = " + Replacement + " }";
}

bool FormatStage::operator==(const FormatStage& o) const { return Template == o.Template && All == o.All; }
// All selects a different option name and is not an extra flag after the template.
std::string FormatStage::Describe() const { return std::string(All ? "-format-all " : "-format ") + Template; }
std::string FormatStage::ToString() const {
  return "FormatStage { Template = " + Template + ", All = " + Bool(All) + " }";
}

// Compares the stages behind the pointers, since comparing the vectors directly would compare
// addresses. Every pointer in both specs must be non-null.
bool PipelineSpec::operator==(const PipelineSpec& other) const {
  // Has to come first: the loop uses one index for both vectors, and a longer list must not equal
  // its own prefix.
  if (Stages.size() != other.Stages.size()) return false;
  for (size_t i = 0; i < Stages.size(); ++i)
    if (!(*Stages[i] == *other.Stages[i])) return false;
  // Two empty pipelines get here without entering the loop and are equal.
  return true;
}

std::string PipelineSpec::ToString() const {
  std::string out = "PipelineSpec { Stages = [";
  for (size_t i = 0; i < Stages.size(); ++i) {
    // The separator goes before each stage except the first, so an empty pipeline prints
    // "PipelineSpec { Stages = [] }".
    if (i > 0) out += ", ";
    out += Stages[i]->ToString();
  }
  return out + "] }";
}

}  // namespace tarnik::qor
