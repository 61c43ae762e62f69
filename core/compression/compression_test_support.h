// Helpers shared by the compression tests: scratch folders and files (over
// core/test_files.h), sample data, and running the formats' own command-line tools.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>

#include "core/text/test_files.h"

namespace tarnik::core::testing {

// A fresh folder removed when the test binary exits.
inline std::filesystem::path ScratchDir(const std::string&) { return test_files::MakeTempDir(); }

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  test_files::WriteFile(path.string(), bytes);
}

inline std::string ReadFile(const std::filesystem::path& path) { return test_files::ReadFile(path.string()); }

inline std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Runs a shell command; true when it exits with 0.
inline bool Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Text-like bytes with some repetition, so every format has work to do.
inline std::string SampleText(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  static const char* words[] = {"ERROR", "warn", "info", "request", "id=", "ms", "東京", "GET /index.html", "200", "\t"};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += words[rng() % 10];
    out += (rng() % 7 == 0) ? '\n' : ' ';
    if (rng() % 5 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(size);
  return out;
}

// Bytes no compressor can shrink.
inline std::string RandomBytes(size_t size, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace tarnik::core::testing
