// The language of one run: the "Language" setting when it names one, else
// the platform's preferred language.
#pragma once

#include <string>

namespace tarnik::qor::app {

class CliLanguage {
 public:
  // "ja" exactly means Japanese, any other non-blank text English; blank,
  // missing or not a string defers to OsLanguage.
  static bool IsJapaneseFromSettings(const std::string& settings_path);
};

}  // namespace tarnik::qor::app
