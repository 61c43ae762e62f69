/*
 * Picks the first language name the environment offers and tests whether it begins with the code
 * ja. Later names are not consulted, so a LANGUAGE of "en:ja" is not Japanese.
 */
#include "app/os_language.h"

#include <cstdlib>
#include <string>

namespace tarnik::qor::app {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first language the environment names; empty when none is set.
std::string PreferredName() {
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view item = rest.substr(0, colon);
      // Empty items are passed over: ":ja:en" gives ja, and a list of colons alone falls through
      // to the locale variables.
      if (!item.empty()) return std::string(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty value counts as unset.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

bool OsLanguage::StartsWithJa(std::string_view name) {
  if (name.size() < 2) return false;
  if ((name[0] != 'j' && name[0] != 'J') || (name[1] != 'a' && name[1] != 'A')) return false;
  return name.size() == 2 || !IsLetter(name[2]);
}

bool OsLanguage::IsJapanese() { return StartsWithJa(PreferredName()); }

}  // namespace tarnik::qor::app
