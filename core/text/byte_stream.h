// Forward-only byte streams: the plumbing between files, decoders, encoders
// and the text sources built on them. Reads and writes move whole spans so
// that a decoder can hand its output straight into the caller's buffer; one
// virtual call moves up to megabytes, never a byte or a line.
//
// Ownership: a stream that wraps another (a decoder over a file, a
// compressor over an output file) owns it through std::unique_ptr unless its
// constructor says otherwise, and closing or destroying the outer stream
// closes the inner one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/posix_file.h"

namespace tarnik::core {

// A readable, forward-only stream.
//
// Read contract: Read(destination) places between 1 and destination.size()
// bytes at the front of destination and returns the count, or returns 0 at
// the end of the data. An empty destination returns 0 without touching the
// stream. Short reads are normal (a decoder returns what one library call
// produced); use ReadAtLeast / ReadExactly when a fixed amount is needed.
// Failures are exceptions of runtime/errors.h; a damaged compressed input is
// an InvalidDataError whose message names the format.
//
// Close() releases the stream's resources (and those of the streams it owns)
// and is idempotent; Read after Close raises ObjectDisposedError naming the
// class. The destructor releases everything Close would.
//
// A stream is used by one thread at a time.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual size_t Read(std::span<std::byte> destination) = 0;
  virtual void Close() {}

  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
};

// Reads until `minimum` bytes (at most destination.size()) are in place or
// the stream ends; returns the count read.
size_t ReadAtLeast(InputStream& stream, std::span<std::byte> destination, size_t minimum);
// Fills destination completely or raises EndOfStreamError.
void ReadExactly(InputStream& stream, std::span<std::byte> destination);
// Reads the whole rest of the stream (for tests and small inputs).
std::string ReadToEnd(InputStream& stream);

// A writable, forward-only stream.
//
// Write(bytes) accepts all of bytes or raises. Flush() pushes whatever the
// stream buffers towards its destination; a compressor's Flush does not end
// the compressed data, so its output is complete only after Close.
// Close() completes the data (trailers, end marks), flushes, closes the
// streams it owns and releases its resources; it is idempotent, and it
// releases the resources even when completing fails (then it raises).
// Write after Close raises ObjectDisposedError naming the class.
//
// A stream destroyed without Close releases its resources but does not
// complete the data: buffered bytes and trailers are lost, because a failure
// there could not be reported. Callers always Close.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void Write(std::span<const std::byte> bytes) = 0;
  virtual void Flush() {}
  virtual void Close() {}

  void Write(std::string_view text) {
    Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  }

  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
};

// The stream an encoder writes into: owned (closed and destroyed with the
// encoder) or borrowed from the caller (closed with the encoder unless the
// caller asked to keep it open).
class OutputTarget {
 public:
  OutputTarget() = default;
  explicit OutputTarget(std::unique_ptr<OutputStream> owned) : stream_(owned.get()), owned_(std::move(owned)) {}
  OutputTarget(OutputStream& borrowed, bool leave_open) : stream_(&borrowed), leave_open_(leave_open) {}

  OutputStream& operator*() const { return *stream_; }
  OutputStream* operator->() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }
  // Closes the stream unless it is to be left open, and lets go of it; the
  // second call does nothing.
  void Release();

 private:
  OutputStream* stream_ = nullptr;
  std::unique_ptr<OutputStream> owned_;
  bool leave_open_ = false;
};

// Reads a file front to back with plain read(2) calls (no user-space buffer:
// callers read in large pieces). The kernel is told the access is sequential
// so read-ahead grows.
class FileInputStream final : public InputStream {
 public:
  // Opens path for reading; raises IoError / AccessDeniedError.
  explicit FileInputStream(const std::string& path);
  // Takes ownership of an open descriptor positioned where reading starts.
  FileInputStream(int fd, std::string path);
  ~FileInputStream() override;

  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

  // Bytes delivered by Read so far; may be read from another thread (a
  // progress report) while this one reads.
  int64_t Position() const { return position_.load(std::memory_order_relaxed); }
  // The file's length when it was opened.
  int64_t Length() const { return length_; }
  const std::string& Path() const { return path_; }
  // The open descriptor (-1 once closed), for a caller that maps the file.
  int Descriptor() const { return file_.Fd(); }

 private:
  void Init();
  PosixFile file_;
  std::string path_;
  int64_t length_ = 0;
  std::atomic<int64_t> position_{0};
};

// Writes a file through a 64 KiB buffer; writes at least that large go
// straight to the descriptor. A failed write or close raises "cannot write:
// <path> (<reason>)", naming the path it was given.
class FileOutputStream final : public OutputStream {
 public:
  // Creates path, which must not exist yet, with the given permission bits
  // (before umask); what is already there, a link included, is never
  // opened. A file that replaces another is written through an AtomicFile.
  explicit FileOutputStream(const std::string& path, mode_t mode = 0666);
  // Takes ownership of an open descriptor.
  FileOutputStream(int fd, std::string path);
  ~FileOutputStream() override;

  void Write(std::span<const std::byte> bytes) override;
  using OutputStream::Write;
  void Flush() override;
  // Flushes and closes the descriptor; a failure of either is an IoError.
  void Close() override;

  // For a file written from its start that will be synced to disk at the
  // end: from now on, every few MiB written are handed to write-back at
  // once, and the writer waits for the oldest of them while more than a few
  // windows are under way, so the final sync finds little left to do and
  // the page cache never fills with this file's dirty pages; the pages of
  // the windows that reached the disk leave the cache. A failure the
  // write-back reports is raised by the write that waits for it.
  void WriteBehind();

  int Descriptor() const { return file_.Fd(); }
  const std::string& Path() const { return path_; }

 private:
  void WriteAll(const std::byte* data, size_t size);
  void KickWriteBack();
  PosixFile file_;
  std::string path_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t used_ = 0;
  bool write_behind_ = false;
  // Bytes handed to the kernel; the start of the bytes not yet sent to
  // write-back; the start of the bytes not yet known to be on disk.
  int64_t written_ = 0;
  int64_t kicked_ = 0;
  int64_t settled_ = 0;
};

// Reads from an owned copy of some bytes.
class MemoryInputStream final : public InputStream {
 public:
  explicit MemoryInputStream(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::span<std::byte> destination) override;
  void Close() override { closed_ = true; }
  size_t Position() const { return position_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
  bool closed_ = false;
};

// Collects everything written into a string; Close keeps the contents.
class StringOutputStream final : public OutputStream {
 public:
  void Write(std::span<const std::byte> bytes) override;
  using OutputStream::Write;
  void Close() override { closed_ = true; }
  bool IsClosed() const { return closed_; }
  const std::string& Contents() const { return contents_; }
  std::string& Contents() { return contents_; }

 private:
  std::string contents_;
  bool closed_ = false;
};

// Replays `prefix` and then continues with `inner`: for decoders that must
// look at a header before they know which library call takes the stream.
class PrefixedInputStream final : public InputStream {
 public:
  PrefixedInputStream(std::string prefix, std::unique_ptr<InputStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  size_t Read(std::span<std::byte> destination) override;
  void Close() override;

 private:
  std::string prefix_;
  size_t used_ = 0;
  std::unique_ptr<InputStream> inner_;
};

}  // namespace tarnik::core
