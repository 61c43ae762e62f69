#include "core/text/byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"
#include "runtime/scope_guard.h"

namespace tarnik::core {

namespace {
constexpr size_t kOutputBuffer = 64 * 1024;
// The most one write(2) hands over. The kernel sizes the page-cache folios
// of a buffered write after the write's length, and filling fresh large
// folios proved many times slower than small ones on the virtual machines
// this runs on (8 MiB writes: seconds of system time per GiB; 128 KiB
// writes: a third of a second), so large spans go in pieces of this size.
constexpr size_t kWritePiece = 128 * 1024;
// Write-behind: bytes sent to write-back at a time, and how far behind the
// newest byte the writer lets them go before it waits for the oldest.
constexpr int64_t kWriteBackWindow = 8 << 20;
constexpr int64_t kWriteBackAhead = 4 * kWriteBackWindow;
}  // namespace

size_t ReadAtLeast(InputStream& stream, std::span<std::byte> destination, size_t minimum) {
  if (minimum > destination.size()) minimum = destination.size();
  size_t total = 0;
  while (total < minimum) {
    size_t n = stream.Read(destination.subspan(total));
    if (n == 0) break;
    total += n;
  }
  return total;
}

void ReadExactly(InputStream& stream, std::span<std::byte> destination) {
  if (ReadAtLeast(stream, destination, destination.size()) != destination.size()) throw EndOfStreamError();
}

std::string ReadToEnd(InputStream& stream) {
  std::string out;
  size_t used = 0;
  out.resize(64 * 1024);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    size_t n = stream.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()) + used, out.size() - used));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

void OutputTarget::Release() {
  OutputStream* stream = stream_;
  stream_ = nullptr;
  // Destroyed on every path, also when Close raises.
  std::unique_ptr<OutputStream> owned = std::move(owned_);
  if (stream && !leave_open_) stream->Close();
}

// ---- FileInputStream

FileInputStream::FileInputStream(const std::string& path) : path_(path) {
  // Opened without waiting, so that a named pipe without a writer does not
  // hold the open for ever; reads then behave as usual.
  file_ = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!file_.IsOpen()) ThrowFileError(errno, path);
  file_.ClearNonBlocking();
  Init();
}

FileInputStream::FileInputStream(int fd, std::string path) : file_(fd), path_(std::move(path)) { Init(); }

void FileInputStream::Init() {
  struct stat st;
  if (!file_.Stat(st)) {
    int err = errno;
    file_.Close();
    ThrowFileError(err, path_);
  }
  if (S_ISDIR(st.st_mode)) {
    file_.Close();
    throw AccessDeniedError("Access to the path '" + path_ + "' is denied.");
  }
  length_ = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  // Only a hint; a failure changes nothing about correctness.
  (void)::posix_fadvise(file_.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileInputStream::~FileInputStream() = default;

size_t FileInputStream::Read(std::span<std::byte> destination) {
  if (!file_.IsOpen()) throw ObjectDisposedError("Cannot access a closed file: FileInputStream");
  if (destination.empty()) return 0;
  const ssize_t n = file_.ReadSome(destination.data(), destination.size());
  if (n < 0) ThrowFileError(errno, path_);
  position_.fetch_add(n, std::memory_order_relaxed);
  return static_cast<size_t>(n);
}

void FileInputStream::Close() { file_.Close(); }

// ---- FileOutputStream

FileOutputStream::FileOutputStream(const std::string& path, mode_t mode) : path_(path) {
  file_ = PosixFile::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (!file_.IsOpen()) ThrowFileError(errno, path);
  buffer_ = std::make_unique<std::byte[]>(kOutputBuffer);
}

FileOutputStream::FileOutputStream(int fd, std::string path) : file_(fd), path_(std::move(path)) {
  buffer_ = std::make_unique<std::byte[]>(kOutputBuffer);
}

FileOutputStream::~FileOutputStream() = default;

void FileOutputStream::WriteAll(const std::byte* data, size_t size) {
  while (size > 0) {
    int error;
    const size_t n = file_.WriteFull(data, std::min(size, kWritePiece), error);
    data += n;
    size -= n;
    written_ += static_cast<int64_t>(n);
    if (error != 0) ThrowForErrno(error, "cannot write", path_);
  }
  if (write_behind_ && written_ - kicked_ >= kWriteBackWindow) KickWriteBack();
}

void FileOutputStream::WriteBehind() {
  write_behind_ = true;
  kicked_ = settled_ = written_;
}

void FileOutputStream::KickWriteBack() {
  auto range = [this](int64_t from, int64_t to, unsigned flags) {
    while (::sync_file_range(file_.Fd(), from, to - from, flags) != 0) {
      if (errno == EINTR) continue;
      // A file that cannot do this (a pipe, some file systems) is simply
      // written as before; anything else is a failed write, which the
      // final sync would no longer report once this call has seen it.
      if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        write_behind_ = false;
        return false;
      }
      ThrowFileError(errno, path_);
    }
    return true;
  };
  if (!range(kicked_, written_, SYNC_FILE_RANGE_WRITE)) return;
  kicked_ = written_;
  while (kicked_ - settled_ > kWriteBackAhead) {
    const int64_t to = settled_ + kWriteBackWindow;
    if (!range(settled_, to, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
      return;
    // Pages on disk are let go at once: the next windows are written into
    // memory just freed instead of ever fresh pages, which on virtual
    // machines that hand free memory back to their host cost a fault in
    // the host each (seconds per GiB), and a file replaced later has no
    // cache to drop. Only a hint; the bytes are on disk either way.
    (void)::posix_fadvise(file_.Fd(), settled_, kWriteBackWindow, POSIX_FADV_DONTNEED);
    settled_ = to;
  }
}

void FileOutputStream::Write(std::span<const std::byte> bytes) {
  if (!file_.IsOpen()) throw ObjectDisposedError("Cannot access a closed file: FileOutputStream");
  if (used_ + bytes.size() <= kOutputBuffer) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  Flush();
  if (bytes.size() >= kOutputBuffer) {
    WriteAll(bytes.data(), bytes.size());
  } else {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  }
}

void FileOutputStream::Flush() {
  if (!file_.IsOpen()) throw ObjectDisposedError("Cannot access a closed file: FileOutputStream");
  if (used_ == 0) return;
  size_t n = used_;
  used_ = 0;  // a failed write is not retried by a later Flush
  WriteAll(buffer_.get(), n);
}

void FileOutputStream::Close() {
  if (!file_.IsOpen()) return;
  ScopeGuard close_on_failure([this]() noexcept { file_.Close(); });
  Flush();
  close_on_failure.Dismiss();
  if (file_.Close() != 0 && errno != EINTR) ThrowForErrno(errno, "cannot write", path_);
}

// ---- memory streams

size_t MemoryInputStream::Read(std::span<std::byte> destination) {
  if (closed_) throw ObjectDisposedError("Cannot access a closed stream: MemoryInputStream");
  size_t n = std::min(destination.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(destination.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

void StringOutputStream::Write(std::span<const std::byte> bytes) {
  if (closed_) throw ObjectDisposedError("Cannot access a closed stream: StringOutputStream");
  contents_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

size_t PrefixedInputStream::Read(std::span<std::byte> destination) {
  if (!inner_) throw ObjectDisposedError("Cannot access a closed stream: PrefixedInputStream");
  if (destination.empty()) return 0;
  if (used_ < prefix_.size()) {
    size_t n = std::min(destination.size(), prefix_.size() - used_);
    std::memcpy(destination.data(), prefix_.data() + used_, n);
    used_ += n;
    return n;
  }
  return inner_->Read(destination);
}

void PrefixedInputStream::Close() {
  if (inner_) {
    inner_->Close();
    inner_.reset();
  }
}

}  // namespace tarnik::core
