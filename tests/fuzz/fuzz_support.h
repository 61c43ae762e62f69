// What every fuzz harness shares: a scratch folder for inputs that must be
// files, the seed corpus each harness writes for itself, and the one place
// that tells an input the code refused (an error of runtime/errors.h) from a
// fault (anything else escapes and libFuzzer reports it).
//
// A harness defines FuzzSeeds() and FuzzOne(). Every input starts with a
// flag byte that picks the harness's variant; an empty input is skipped. Run
// with ZKT_FUZZ_SEED_DIR set, a harness first writes its seeds into that
// folder (which scripts/fuzz then passes as the corpus).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace tarnik::fuzz {

using Seeds = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

// The harness's seed inputs, written before fuzzing starts.
Seeds FuzzSeeds();
// The harness's work on one input: its flag byte and the bytes after it.
void FuzzOne(uint8_t flags, std::string_view bytes);

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under $TMPDIR (or /tmp), removed when it exits.
// The path is never freed: the removal at exit runs after static strings
// are gone.
inline const std::string& ScratchFolder() {
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* path = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zkt-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return path;
  }();
  return *folder;
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// The input as a file of that name in the scratch folder.
inline std::string InputFile(const std::string& name, std::string_view bytes) {
  const std::string path = ScratchFolder() + "/" + name;
  WriteBytes(path, bytes);
  return path;
}

// Runs f; a refusal by one of the system's own error kinds is a valid
// outcome for a damaged input, anything else is a finding.
template <typename F>
void Refusable(F&& f) {
  try {
    f();
  } catch (const ZktError&) {
  }
}

// Bytes for a message: printable ASCII as it is, everything else as \xNN.
inline std::string Shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Stops the harness with a message: libFuzzer saves the input that did it.
[[noreturn]] inline void Fault(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace tarnik::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("ZKT_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : tarnik::fuzz::FuzzSeeds())
      tarnik::fuzz::WriteBytes(std::string(dir) + "/seed-" + name, bytes);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) tarnik::fuzz::FuzzOne(data[0], tarnik::fuzz::Text(data + 1, size - 1));
  return 0;
}
