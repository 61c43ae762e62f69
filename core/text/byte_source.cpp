/*
 * Serves bytes at given offsets from files or memory, and resolves a path through symbolic links
 * to the file it finally names. The file sources open a descriptor, record the length and hand the
 * descriptor to a SharedFd. Each file read registers as a Use, clips its request to the recorded
 * length and reads by position, so concurrent reads share no file cursor. The first Dispose waits
 * for registered reads to leave before closing.
 */
#include "core/text/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"
#include "runtime/ticks.h"

namespace tarnik::core {

namespace fs = std::filesystem;

namespace {

int64_t LengthOf(const PosixFile& file, const std::string& path) {
  struct stat st {};
  if (!file.Stat(st)) ThrowForErrno(errno, "cannot read the length of", path);
  return st.st_size;
}

void CheckOffset(int64_t offset) {
  if (offset < 0) throw ArgumentOutOfRangeError("offset");
}

}  // namespace

void SharedFd::Close() {
  // Only the first caller goes on to close; a later one returns at once, possibly while the first
  // is still waiting for readers.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  while (readers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

SharedFd::Use::Use(SharedFd& owner) : owner_(owner) {
  // Counted before closed_ is checked: in the reverse order, Close could find no readers between
  // the two steps and close a descriptor about to be used.
  owner_.readers_.fetch_add(1, std::memory_order_acq_rel);
  fd_ = owner_.closed_.load(std::memory_order_acquire) ? -1 : owner_.fd_.load(std::memory_order_acquire);
}

LiveFileByteSource::LiveFileByteSource(const std::string& path) : path_(path) {
  PosixFile file = PosixFile::OpenRead(path);
  length_.store(LengthOf(file, path), std::memory_order_release);
  fd_.Set(file.Release());
}

// SharedFd has no destructor that closes its descriptor, so the source has to do it here.
LiveFileByteSource::~LiveFileByteSource() { Dispose(); }

void LiveFileByteSource::Dispose() { fd_.Close(); }

int32_t LiveFileByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  SharedFd::Use use(fd_);
  int fd = use.fd();
  if (fd < 0) throw ObjectDisposedError("the file source is closed: " + path_);
  CheckOffset(offset);
  int64_t length = Length();
  if (offset >= length || destination.empty()) return 0;
  // With length 100, offset 90 and a 64-byte destination, 10 bytes are requested. The INT32_MAX
  // cap keeps the count within the return type.
  size_t want = static_cast<size_t>(std::min<int64_t>(
      {static_cast<int64_t>(destination.size()), length - offset, int64_t{INT32_MAX}}));
  // Short only when the file became shorter since the open.
  return static_cast<int32_t>(FileHandle(fd).ReadAt(offset, destination.data(), want, path_));
}

SequentialFileByteSource::SequentialFileByteSource(const std::string& path) {
  PosixFile file = PosixFile::OpenRead(path);
  length_.store(LengthOf(file, path), std::memory_order_seq_cst);
  ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_.Set(file.Release());
}

SequentialFileByteSource::~SequentialFileByteSource() { Dispose(); }

void SequentialFileByteSource::Dispose() { fd_.Close(); }

// On a closed source or a failed stat the last recorded length is returned. The new length may
// also be smaller than the old one.
int64_t SequentialFileByteSource::Refresh() {
  SharedFd::Use use(fd_);
  int fd = use.fd();
  if (fd >= 0) {
    struct stat st {};
    if (FileHandle(fd).Stat(st)) length_.store(st.st_size, std::memory_order_seq_cst);
  }
  return Length();
}

int32_t SequentialFileByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  SharedFd::Use use(fd_);
  int fd = use.fd();
  if (fd < 0) throw ObjectDisposedError("the file source is closed");
  CheckOffset(offset);
  int64_t length = Length();
  if (offset >= length || destination.empty()) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(
      {static_cast<int64_t>(destination.size()), length - offset, int64_t{INT32_MAX}}));
  const ssize_t n = FileHandle(fd).ReadSomeAt(offset, destination.data(), want);
  if (n < 0) ThrowForErrno(errno, "cannot read", "file");
  return static_cast<int32_t>(n);
}

int32_t MemoryByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  CheckOffset(offset);
  int64_t length = Length();
  if (offset >= length || destination.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(destination.size()), length - offset));
  std::memcpy(destination.data(), bytes_.data() + offset, n);
  return static_cast<int32_t>(n);
}

namespace {

// The entry a path names, with its folder resolved on disk as the kernel
// resolves it: ".." after a linked folder leads to the parent of the link's
// target, not to the folder the link sits in. The last part is kept as is,
// so a link there is not followed.
fs::path ResolvedEntry(const fs::path& path) {
  std::error_code ec;
  fs::path name = path.filename();
  // Such a path has no entry name of its own to keep, so all of it is resolved, including a link
  // before a trailing slash.
  if (name.empty() || name == "." || name == "..") {
    fs::path whole = fs::canonical(path, ec);
    return ec ? path.lexically_normal() : whole;
  }
  // If /x/link points to /y/z, then /x/link/../f becomes /y/f, where plain text normalization
  // would give /x/f.
  fs::path folder = fs::canonical(path.parent_path(), ec);
  return ec ? path.lexically_normal() : folder / name;
}

}  // namespace

FileInfo LinkedFile::Info(const std::string& path, const std::string& base_folder) {
  fs::path p(path);
  if (p.is_relative()) p = (base_folder.empty() ? fs::current_path() : fs::absolute(base_folder)) / p;
  p = ResolvedEntry(p);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    // Walk the chain one link at a time so that a loop is reported, not followed forever.
    fs::path cur = p;
    for (int hops = 0;; ++hops) {
      // A chain of 40 links still resolves, since pass 40 finds the target; a 41st link leads to
      // pass 41, which throws.
      if (hops > 40) throw IoError("too many levels of symbolic links: " + path);
      auto st = fs::symlink_status(cur, ec);
      // A dangling link also stops here, leaving cur at the missing target, so the result carries
      // that path with Exists false.
      if (ec || !fs::is_symlink(st)) break;
      fs::path target = fs::read_symlink(cur, ec);
      if (ec || target.empty()) break;
      // A relative target counts from the folder the link lies in.
      cur = ResolvedEntry(target.is_absolute() ? target : cur.parent_path() / target);
    }
    p = cur;
  }
  FileInfo info;
  info.Path = p.string();
  struct statx sx {};
  // The links were already followed above, so a link still in last place is described itself.
  if (::statx(AT_FDCWD, info.Path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return info;
  info.Exists = true;
  info.Length = static_cast<int64_t>(sx.stx_size);
  timespec m{static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  info.LastWriteTicks = TicksFromTimespec(m);
  // The mask tells whether the file system supplied a birth time; without that bit stx_btime holds
  // no usable value.
  const auto& b = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  timespec c{static_cast<time_t>(b.tv_sec), static_cast<long>(b.tv_nsec)};
  info.CreationTicks = TicksFromTimespec(c);
  return info;
}

}  // namespace tarnik::core
