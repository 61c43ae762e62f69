#include "cli/gui_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "runtime/ascii.h"

namespace tarnik::qor::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kExactNames = {"RuvEzad", "RuvEzad.exe", "Tarnik.Qor.App",
                                                         "Tarnik.Qor.App.exe", "TarnikQor.exe"};
constexpr std::array<std::string_view, 2> kPrefixes = {"Tarnik.Qor.App", "TarnikQor"};
// Companion files an installation keeps beside the app.
constexpr std::array<std::string_view, 3> kSkippedEndings = {".dll", ".json", ".pdb"};

// Only something that can be run: a regular file (after links) that may be
// executed. A folder, a device or a data file of a candidate name is not the
// viewer.
bool IsRunnable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> GuiLocator::OwnExecutable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path.empty() ? std::nullopt : std::optional<std::string>(path);
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.string();
#endif
}

std::optional<std::string> GuiLocator::Find() {
  const std::optional<std::string> self = OwnExecutable();
  if (!self) return std::nullopt;
  return FindBeside(*self);
}

std::optional<std::string> GuiLocator::FindBeside(const std::string& executable) {
  if (executable.empty()) return std::nullopt;
  std::error_code ec;
  fs::path self = fs::absolute(executable, ec);
  if (ec) return std::nullopt;
  if (fs::is_symlink(self, ec)) {
    const fs::path target = fs::canonical(self, ec);
    if (!ec) self = target;
  }
  const std::string self_text = self.string();
  const fs::path folder = self.parent_path();

  for (std::string_view name : kExactNames) {
    const std::string candidate = (folder / name).string();
    if (candidate != self_text && IsRunnable(candidate)) return candidate;
  }

  // The order of a folder listing is the file system's; names in ordinal
  // order give every run the same answer.
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (std::string_view prefix : kPrefixes) {
    for (const std::string& name : names) {
      if (!name.starts_with(prefix)) continue;
      if (std::any_of(kSkippedEndings.begin(), kSkippedEndings.end(),
                      [&](std::string_view ending) { return EndsWithIgnoreAsciiCase(name, ending); })) {
        continue;
      }
      const std::string candidate = (folder / name).string();
      if (candidate != self_text && IsRunnable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace tarnik::qor::cli
