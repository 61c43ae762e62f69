/*
 * Creates files under temporary names and moves them to their targets once they are complete. The
 * Create functions make the temporary, the caller writes through its descriptor, and TryCommit
 * syncs, renames and then marks it as kept; until then Dispose removes it. The Try functions
 * report failure through errno, which their raising counterparts turn into exceptions.
 */
#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "runtime/errno_error.h"
#include "runtime/posix_file.h"
#include "runtime/temp_name.h"

namespace tarnik::core {

namespace {

// A random name is taken by someone else only when that someone saw it
// first, or put something there on purpose: a few fresh names get past that.
constexpr int kNameAttempts = 4;

// O_TMPFILE takes a directory, not a name: "/var/tmp/job-" gives "/var/tmp", and a bare "job-"
// gives the current directory.
std::string FolderOf(const std::string& prefix) {
  const std::string folder = std::filesystem::path(prefix).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is let go first, and removed unless committed, before its members are
    // overwritten.
    Dispose();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    replace_ = other.replace_;
    durable_ = other.durable_;
    committed_ = std::exchange(other.committed_, false);
  }
  return *this;
}

std::optional<AtomicFile> AtomicFile::TryCreate(const std::string& target, const Options& options) {
  std::string tried;
  return TryCreate(target, options, tried);
}

std::optional<AtomicFile> AtomicFile::TryCreate(const std::string& target, const Options& options,
                                                std::string& tried) {
  const std::string prefix = options.Prefix.empty() ? target + ".tmp-" : options.Prefix;
  for (int attempt = 0;; ++attempt) {
    tried = prefix + RandomHex(options.HexBytes) + options.Suffix;
    std::optional<TemporaryFile> temporary = TemporaryFile::TryCreate(tried, static_cast<int>(options.Mode));
    if (temporary) return AtomicFile(target, std::move(*temporary), options);
    // A taken name is the one failure that a fresh name can cure; others, such as a missing
    // folder, end the loop at once. errno is left for the caller.
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) return std::nullopt;
  }
}

std::optional<AtomicFile> AtomicFile::TryCreateAt(const std::string& target, const std::string& temporary,
                                                  const Options& options) {
  std::optional<TemporaryFile> file = TemporaryFile::TryCreate(temporary, static_cast<int>(options.Mode));
  if (!file) return std::nullopt;
  return AtomicFile(target, std::move(*file), options);
}

// Makes a single attempt, since the caller chose the name and expects exactly that one.
AtomicFile AtomicFile::CreateAt(const std::string& target, const std::string& temporary, const Options& options) {
  std::optional<AtomicFile> file = TryCreateAt(target, temporary, options);
  if (!file) ThrowForErrno(errno, "cannot open for writing", temporary);
  return std::move(*file);
}

AtomicFile AtomicFile::Create(const std::string& target, const Options& options) {
  std::string tried;
  std::optional<AtomicFile> file = TryCreate(target, options, tried);
  if (!file) ThrowForErrno(errno, "cannot open for writing", tried);
  return std::move(*file);
}

int AtomicFile::CreateUnnamed(const std::string& prefix, const std::string& suffix) {
  // Any failure here leads to the named attempt below, whose error is the one reported if that
  // fails too.
  PosixFile unnamed = PosixFile::Open(FolderOf(prefix), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed.IsOpen()) return unnamed.Release();
  // Older kernels and some file systems (network ones among them) cannot
  // make a file without a name; one that has a name for a moment does too.
  std::string path;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = prefix + RandomHex(16) + suffix;
    PosixFile named = PosixFile::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (named.IsOpen()) {
      ::unlink(path.c_str());
      // The open descriptor keeps the file alive after its name is gone.
      return named.Release();
    }
    if (errno != EEXIST) break;
  }
  ThrowForErrno(errno, "cannot create", path);
}

bool AtomicFile::TrySync() {
  while (::fsync(Descriptor()) != 0) {
    if (errno == EINTR) continue;
    // Read by the caller as success when the file system cannot sync this file; other errors stay
    // in errno.
    return errno == EINVAL;
  }
  return true;
}

void AtomicFile::Sync() {
  if (!TrySync()) ThrowForErrno(errno, "cannot write", target_);
}

bool AtomicFile::TryMove(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  // The kernel checks for an existing target and renames in one step, so a file appearing in
  // between cannot be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool AtomicFile::TryCommit() {
  if (committed_) return true;
  // The sync comes before the rename, so the final name is not given to data that may not have
  // reached the disk yet.
  if (durable_ && !TrySync()) return false;
  if (!TryMove(temporary_.Path(), target_, replace_)) return false;
  // Follows the rename: had the temporary been marked as kept earlier, a failed move would leave
  // it behind after Dispose.
  temporary_.Commit();
  committed_ = true;
  return true;
}

void AtomicFile::Commit(const std::string& failure) {
  if (TryCommit()) return;
  // Saved first, because building the message below may change errno.
  const int error = errno;
  // replace_ is tested too, since a replacing rename can also fail with EEXIST, when the target is
  // a directory that is not empty.
  if (error == EEXIST && !replace_) {
    throw TargetExistsError(failure + ": " + target_ + " (" + std::strerror(error) + ")", target_);
  }
  ThrowForErrno(error, failure, target_);
}

void AtomicFile::Dispose() noexcept { temporary_.Dispose(); }

void AtomicFile::Leave() noexcept {
  // Marking the temporary as kept makes the Dispose that follows release it without removing the
  // file. committed_ stays false, as nothing was moved to the target.
  temporary_.Commit();
  temporary_.Dispose();
}

}  // namespace tarnik::core
