#include "core/files/file_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "runtime/ascii.h"

namespace tarnik::core {

namespace fs = std::filesystem;

namespace {

// The absolute path a name leads to: links followed along the folders and,
// as far as they lead, at the end too (a link may point at a file that does
// not exist yet).
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(p, ec)) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path canonical = fs::weakly_canonical(p, ec);
  return (ec ? p : canonical).lexically_normal().string();
}

// The part after the last "/".
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool FilePaths::SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return EqualsIgnoreAsciiCase(Resolved(a), Resolved(b));
}

bool FilePaths::SamePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  fs::path full_a = fs::absolute(a, ec);
  if (ec) full_a = a;
  fs::path full_b = fs::absolute(b, ec);
  if (ec) full_b = b;
  return EqualsIgnoreAsciiCase(full_a.lexically_normal().string(), full_b.lexically_normal().string());
}

void FilePaths::TryDelete(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a missing file, a denied access: nothing to do
}

std::string FilePaths::SafeRelative(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  bool parent = false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) parent = true;
    start = end + 1;
  }
  if ((!p.empty() && p[0] == '/') || parent) return FileNameOf(p);
  return p;
}

std::string FilePaths::StripExtension(const std::string& name, CompressedKind kind) {
  for (std::string_view extension : CompressedFormats::Extensions(kind)) {
    if (EndsWithIgnoreAsciiCase(name, extension)) return name.substr(0, name.size() - extension.size());
  }
  return name;
}

}  // namespace tarnik::core
