// The small steps every road of the opening shares: a progress note said
// when someone listens, the file names and timings the notes carry, the
// length of an input, and a text source disposed on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "container/text/sequential_text_source.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

// Progress notes reach the run in both languages; the top picks one.
using Progress = std::function<void(const MessagePair&)>;

inline void Say(const Progress& progress, const MessagePair& text) {
  if (progress) progress(text);
}
// A note the system has in English only holds the same text in both slots.
inline void Say(const Progress& progress, const std::string& text) {
  if (progress) progress(MessagePair{text, text});
}

inline std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The length of a file; 0 when it cannot be asked.
inline int64_t FileLength(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// Runs `body` and disposes the source whatever happens; a failure of the
// body is raised after the disposal.
template <typename Body>
void DisposeAfter(ISequentialTextSource& source, Body&& body) {
  try {
    body();
  } catch (...) {
    source.Dispose();
    throw;
  }
  source.Dispose();
}

}  // namespace tarnik::qor
