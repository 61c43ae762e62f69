/*
 * Gives tests scratch directories and whole-file helpers that treat contents as raw bytes. Each
 * new directory is recorded under a lock in a process-wide registry, whose destructor deletes the
 * recorded trees at normal exit.
 */
#include "core/test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/errors.h"
#include "runtime/temp_name.h"

namespace tarnik::core::test_files {

namespace fs = std::filesystem;

namespace {
struct Cleanup {
  std::mutex mutex;
  std::vector<std::string> dirs;
  ~Cleanup() {
    // The error code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};
Cleanup& Registry() {
  static Cleanup cleanup;
  return cleanup;
}
}  // namespace

std::string MakeTempDir() {
  const char* base = std::getenv("ZKT_TEST_TMP");
  // An unset or empty variable falls back to the system's temporary folder.
  fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(root);
  fs::path dir = root / ("zkt-test-" + RandomHex(8));
  fs::create_directories(dir);
  std::lock_guard lock(Registry().mutex);
  Registry().dirs.push_back(dir.string());
  return dir.string();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw IoError("cannot write test file " + path);
}

std::string WriteTempFile(std::string_view bytes, const std::string& name) {
  std::string path = (fs::path(MakeTempDir()) / name).string();
  WriteFile(path, bytes);
  return path;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnik::core::test_files
