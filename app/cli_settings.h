// The per-user settings file, `settings.json` under the application-data
// folder: a small JSON object a user may also edit by hand. A file that is
// missing, too large, not a regular file or not a JSON object reads as
// absent; writes keep every other key and never start over from nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnik::qor::app {

class CliSettings {
 public:
  // <application data>/<folder>/settings.json. Raises IoError when the
  // per-user folder cannot be named.
  static std::string PathFor(std::string_view folder);
  // The value under key, or nothing (no file, unusable file, no such key).
  static std::optional<nlohmann::ordered_json> Read(const std::string& path, std::string_view key);
  // The value under key when it is a JSON integer that fits 32 bits.
  static std::optional<int32_t> ReadInt32(const std::string& path, std::string_view key);
  // "SearchMaxHits"; 0 when absent, unusable or exactly 1,000,000.
  static int32_t ReadSearchMaxHitsFrom(const std::string& path);
  // Sets key to value and rewrites the file through a temporary name. False,
  // with the file left as it was, when it exists but cannot be read, is not
  // a JSON object, or cannot be written.
  static bool WriteIntTo(const std::string& path, std::string_view key, int32_t value);
};

}  // namespace tarnik::qor::app
