/*
 * Decides between Japanese and English for a run. The setting is read first; a missing, non-string
 * or blank value hands the decision to OsLanguage, and anything else is compared with "ja".
 */
#include "app/cli_language.h"

#include <nlohmann/json.hpp>

#include "app/cli_settings.h"
#include "app/os_language.h"
#include "core/text/text_encoding.h"

namespace tarnik::qor::app {
namespace {

bool IsWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Unicode white space counts too: a full-width blank typed in a Japanese
// editor is still "no choice".
bool IsBlank(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    int length = core::utf8::DecodeOne(text, pos, cp);
    // A length of 0 counts as not blank, so such a value is compared with "ja" and gives English.
    if (length == 0 || !IsWhiteSpace(cp)) return false;
    pos += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace

bool CliLanguage::IsJapaneseFromSettings(const std::string& settings_path) {
  std::optional<nlohmann::ordered_json> node = CliSettings::Read(settings_path, "Language");
  // The type is checked first because get_ref throws on a value that is not a string.
  if (!node || !node->is_string()) return OsLanguage::IsJapanese();
  // Refers into node, so it must not outlive it.
  const std::string& value = node->get_ref<const std::string&>();
  if (IsBlank(value)) return OsLanguage::IsJapanese();
  return value == "ja";
}

}  // namespace tarnik::qor::app
