#include "core/text/test_files.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::core::test_files {

namespace {
// Folders made for a test binary live until it exits.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<ScratchDir>> dirs;
};
Registry& Dirs() {
  static Registry registry;
  return registry;
}
}  // namespace

std::string MakeTempDir() {
  auto dir = std::make_unique<ScratchDir>();
  std::string path = dir->Path();
  std::lock_guard lock(Dirs().mutex);
  Dirs().dirs.push_back(std::move(dir));
  return path;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw IoError("cannot write test file " + path);
}

std::string WriteTempFile(std::string_view bytes, const std::string& name) {
  std::string path = MakeTempDir() + "/" + name;
  WriteFile(path, bytes);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace tarnik::core::test_files
