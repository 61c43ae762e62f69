/*
 * Builds, compares and prints the result of an open. The printed form is a type name with its
 * members in braces, where an absent member reads "null" and a flag reads "True" or "False"; the
 * small helpers at the top keep that form the same for Prescan and OpenedInput.
 */
#include "opening/opened_input.h"

#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

std::string Bool(bool value) { return value ? "True" : "False"; }

template <typename T>
std::string List(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Decided at compile time because std::to_string takes no std::string; an ordinary if would
    // not compile for lists of text.
    if constexpr (std::is_same_v<T, std::string>) out += items[i];
    else out += std::to_string(items[i]);
  }
  return out + "]";
}

std::string Optional(const std::optional<std::string>& text) { return text ? *text : "null"; }

}  // namespace

std::string Prescan::ToString() const {
  return "Prescan { Hits = " + List(Hits) + ", Lines = " + List(Lines) +
         ", Texts = " + (Texts ? List(*Texts) : std::string("null")) + ", Truncated = " + Bool(Truncated) +
         ", Seconds = " + std::to_string(Seconds) + ", HeadOnlyLines = " + std::to_string(HeadOnlyLines) + " }";
}

// Takes over the session and sets just these three members; the rest keep their defaults for the
// caller to fill in.
OpenedInput OpenedInput::Of(std::unique_ptr<core::DocumentSession> session, std::string tnkz_path, bool created) {
  OpenedInput opened;
  opened.Session = std::move(session);
  opened.TnkzPath = std::move(tnkz_path);
  opened.Created = created;
  return opened;
}

// Session and Map are compared as pointers, so two separate maps with equal contents make the
// inputs unequal.
bool OpenedInput::operator==(const OpenedInput& o) const {
  return Session == o.Session && TnkzPath == o.TnkzPath && Created == o.Created && Prescan == o.Prescan &&
         Map == o.Map && SaveError == o.SaveError && TemporaryIndex == o.TemporaryIndex && Skip == o.Skip;
}

std::string OpenedInput::ToString() const {
  // The map is shown by type name only and the save error by its English text.
  return "OpenedInput { Session = " + (Session ? Session->FilePath() : std::string("null")) +
         ", TnkzPath = " + TnkzPath + ", Created = " + Bool(Created) +
         ", Prescan = " + (Prescan ? Prescan->ToString() : std::string("null")) +
         ", Map = " + (Map ? std::string("MergedSourceMap") : std::string("null")) +
         ", SaveError = " + (SaveError ? SaveError->en : std::string("null")) +
         ", TemporaryIndex = " + Optional(TemporaryIndex) +
         ", Skip = " + (Skip ? List(*Skip) : std::string("null")) + " }";
}

}  // namespace tarnik::qor
