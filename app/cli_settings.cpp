/*
 * Reads and rewrites one JSON settings object named by its path. The readers all go through Read,
 * which turns a missing file, malformed JSON, a root that is not an object or an IoError into
 * nullopt; ReadInt32 then narrows the node to 32 bits. WriteIntTo parses the present text, changes
 * one key and writes the whole object back. Nothing is kept between calls, so each one opens the
 * file again.
 */
#include "app/cli_settings.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_data_location.h"
#include "core/files/small_file.h"
#include "runtime/errors.h"

namespace tarnik::qor::app {
namespace {

using Json = nlohmann::ordered_json;
using core::SmallFile;

std::optional<Json> ParseObject(const std::string& text) {
  Json root = Json::parse(text);  // raises on invalid JSON
  if (!root.is_object()) return std::nullopt;
  return root;
}

}  // namespace

std::string CliSettings::PathFor(std::string_view folder) {
  std::string root = AppDataLocation::Root(AppDataKind::ApplicationData);
  if (root.back() != '/') root.push_back('/');
  return root + std::string(folder) + "/settings.json";
}

std::optional<nlohmann::ordered_json> CliSettings::Read(const std::string& path, std::string_view key) {
  try {
    std::optional<std::string> text = SmallFile::TryReadText(path, SmallFile::kLimit);
    if (!text) return std::nullopt;
    std::optional<Json> root = ParseObject(*text);
    if (!root) return std::nullopt;
    auto it = root->find(key);
    if (it == root->end()) return std::nullopt;
    return *it;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::optional<int32_t> CliSettings::ReadInt32(const std::string& path, std::string_view key) {
  std::optional<Json> node = Read(path, key);
  if (!node) return std::nullopt;
  // This test must come first: is_number_integer is also true for unsigned values, and
  // 18446744073709551615 read as int64_t would become -1 and pass the range check below.
  if (node->is_number_unsigned()) {
    uint64_t v = node->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (node->is_number_integer()) {
    int64_t v = node->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

int32_t CliSettings::ReadSearchMaxHitsFrom(const std::string& path) {
  std::optional<int32_t> value = ReadInt32(path, "SearchMaxHits");
  // 1,000,000 was once written as the default; it means "not chosen".
  if (!value || *value == 1000000) return 0;
  return *value;
}

bool CliSettings::WriteIntTo(const std::string& path, std::string_view key, int32_t value) {
  try {
    // A file that is there but unusable (too large, not a regular file,
    // unreadable) raises here, so the user's other keys are never lost.
    std::optional<std::string> text = SmallFile::ReadForUpdate(path, SmallFile::kLimit);
    Json root = Json::object();
    if (text) {
      // Broken JSON raises and a root of another kind gives nullopt; both leave before WriteText,
      // so the file on disk is untouched.
      std::optional<Json> parsed = ParseObject(*text);
      if (!parsed) return false;
      root = std::move(*parsed);
    }
    // With ordered_json a key that exists keeps its place and a new one goes to the end.
    root[std::string(key)] = value;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      // The error_code overload reports failure by value; a filesystem_error would pass both catch
      // clauses below and escape to the caller.
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return false;
    }
    SmallFile::WriteText(path, root.dump(2) + "\n", SmallFile::kLimit);
    return true;
  } catch (const Json::exception&) {
    return false;
  } catch (const IoError&) {
    return false;
  }
}

}  // namespace tarnik::qor::app
