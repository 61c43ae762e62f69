// Helpers shared by the compression tests: scratch folders and files (over
// core/test_files.h), sample data, a stream that hands out its bytes in small
// pieces, and running the formats' own command-line tools.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <random>
#include <span>
#include <string>

#include "core/text/byte_stream.h"
#include "core/text/test_files.h"
#include "runtime/cancellation.h"
#include "runtime/errors.h"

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

// Hands out at most `piece` bytes a read, so that a decoder's headers and
// trailers straddle its refills.
class TrickleStream final : public InputStream {
 public:
  TrickleStream(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  size_t Read(std::span<std::byte> destination) override {
    const size_t n = std::min({destination.size(), piece_, data_.size() - at_});
    std::memcpy(destination.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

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

// Takes writes until `room` bytes went through, then refuses every write as
// a full disk does.
class FullDisk final : public OutputStream {
 public:
  explicit FullDisk(size_t room) : room_(room) {}
  void Write(std::span<const std::byte> bytes) override {
    if (bytes.size() > room_ - taken_) throw IoError("cannot write: out (No space left on device)");
    taken_ += bytes.size();
  }
  using OutputStream::Write;

 private:
  size_t room_;
  size_t taken_ = 0;
};

// Bytes that the caller takes back after a failed write: their pages are
// unmapped, so a writer that reads them again crashes at once instead of
// reading whatever is there by then.
class Unmappable {
 public:
  explicit Unmappable(const std::string& bytes) : size_(bytes.size()) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    std::memcpy(data_, bytes.data(), size_);
  }
  ~Unmappable() { Unmap(); }
  Unmappable(const Unmappable&) = delete;
  Unmappable& operator=(const Unmappable&) = delete;
  std::span<const std::byte> Span() const { return {data_, size_}; }
  void Unmap() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
  }

 private:
  std::byte* data_ = nullptr;
  size_t size_;
};

// Cancels a run when the first byte reaches it, as a Ctrl+C that arrives
// while output is being written; keeps what it is given.
class CancelAtFirstWrite final : public OutputStream {
 public:
  explicit CancelAtFirstWrite(CancellationSource& run) : run_(run) {}
  void Write(std::span<const std::byte> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    run_.Cancel();
  }
  using OutputStream::Write;
  const std::string& Received() const { return bytes_; }

 private:
  CancellationSource& run_;
  std::string bytes_;
};

}  // namespace tarnik::core::testing
