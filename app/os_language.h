// The user's preferred language as the platform states it: the first name
// of LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, whichever is set first.
#pragma once

#include <string_view>

namespace tarnik::qor::app {

class OsLanguage {
 public:
  static bool IsJapanese();
  // ja, ja_JP.UTF-8, ja-JP and JA_jp start with Japanese; jav and C do not.
  static bool StartsWithJa(std::string_view name);
};

}  // namespace tarnik::qor::app
