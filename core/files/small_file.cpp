/*
 * Reads and rewrites small files whose path may point at anything. Reads run through one chain: a
 * non-blocking open, checks on the open descriptor, a bounded read, decoding by byte-order mark
 * and, for lines, a split. Updates first sort the path into missing, readable or unreadable, so
 * that a file that exists but cannot be used is refused and not overwritten. A write follows links
 * to their end and replaces that file through a temporary one, or rewrites an existing file in
 * place when no temporary can be created.
 */
#include "core/files/small_file.h"

#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/files/atomic_file.h"
#include "core/text/text_encoding.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/posix_file.h"

namespace tarnik::core {
namespace {

// Joins text only: "." and ".." stay in the result and the file need not exist. The slash test
// matters in the root folder, where "/" and "a" must give "/a".
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) ThrowForErrno(errno, "Cannot find the current folder", path);
  std::string cwd = buffer;
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  return cwd + path;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ReadLink(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. A target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

int SmallFile::OpenWithoutWaiting(const std::string& path) {
  return PosixFile::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC).Release();
}

SmallFile::RegularStatus SmallFile::IsRegular(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return {false, false};
  return {true, (st.st_mode & S_IFMT) == S_IFREG};
}

// Judges by the resolved path's prefix, and serves OpenRegular only when fstat gives no answer. A
// path that cannot be resolved counts as a device, so doubt ends in refusal.
bool SmallFile::LooksLikeDevice(const std::string& path) {
  try {
    std::string target = FinalTarget(Absolute(path));
    return target.starts_with("/dev/") || target.starts_with("/proc/") || target.starts_with("/sys/");
  } catch (const ZktError&) {
    return true;
  }
}

std::optional<SmallFile::Stream> SmallFile::OpenRegular(const std::string& path, int64_t maxBytes) {
  if (path.empty() || IsFolder(path)) return std::nullopt;
  int fd = OpenWithoutWaiting(path);
  if (fd < 0) return std::nullopt;
  // The stream takes the descriptor over before the checks, so the early returns below need no
  // close of their own. The length 0 is a placeholder until the size is known.
  Stream stream(fd, 0);
  // Pipes, sockets and terminals cannot seek.
  if (::lseek(fd, 0, SEEK_CUR) < 0) return std::nullopt;
  RegularStatus status = IsRegular(fd);
  if (status.Known ? !status.Regular : LooksLikeDevice(path)) return std::nullopt;
  struct stat st;
  int64_t length;
  if (::fstat(fd, &st) == 0) {
    length = st.st_size;
  } else {
    // Seeking to the end yields the size. The second seek puts the offset back to the start for
    // whoever reads from the descriptor next.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    length = end;
  }
  if (length < 0 || length > maxBytes) return std::nullopt;
  return Stream(stream.Release(), length);
}

std::optional<std::vector<std::byte>> SmallFile::TryReadBytes(const std::string& path, int64_t maxBytes) {
  if (path.empty()) return std::nullopt;
  std::optional<Stream> stream = OpenRegular(path, maxBytes);
  if (!stream) return std::nullopt;
  // The length taken at open, already held to maxBytes, fixes the buffer size. Bytes appended to
  // the file since then are not read.
  std::vector<std::byte> bytes(static_cast<size_t>(stream->Length()));
  int error;
  // Short when the file shrank since the open.
  const size_t got = FileHandle(stream->Fd()).ReadFullAt(0, bytes.data(), bytes.size(), error);
  if (error != 0) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

std::string SmallFile::Decode(std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  CodePage code_page = CodePage::Utf8;
  size_t mark = 0;
  // The UTF-32 marks go first because FF FE 00 00 also begins with the UTF-16 mark FF FE. Tested
  // the other way round, such a file would be decoded as UTF-16 with a stray NUL in front.
  if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
    code_page = CodePage::Utf32Le, mark = 4;
  } else if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
    code_page = CodePage::Utf32Be, mark = 4;
  } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    code_page = CodePage::Utf16Le, mark = 2;
  } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    code_page = CodePage::Utf16Be, mark = 2;
  } else if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    mark = 3;
  }
  return TextEncoding::ForCodePage(code_page).Decode(bytes.subspan(mark));
}

// For "a\r\nb\n" the lines are "a" and "b": the pair counts as one end, and nothing is left after
// the last one. An empty text gives no lines, while "\n\n" gives two empty ones.
std::vector<std::string> SmallFile::SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::optional<std::string> SmallFile::TryReadText(const std::string& path, int64_t maxBytes) {
  std::optional<std::vector<std::byte>> bytes = TryReadBytes(path, maxBytes);
  if (!bytes) return std::nullopt;
  return Decode(*bytes);
}

std::optional<std::vector<std::string>> SmallFile::TryReadLines(const std::string& path, int64_t maxBytes) {
  std::optional<std::string> text = TryReadText(path, maxBytes);
  if (!text) return std::nullopt;
  return SplitLines(*text);
}

std::string SmallFile::ReadText(const std::string& path, int64_t maxBytes) {
  std::optional<std::string> text = TryReadText(path, maxBytes);
  if (!text) throw IoError("Cannot read the file: " + path);
  return std::move(*text);
}

std::vector<std::string> SmallFile::ReadLines(const std::string& path, int64_t maxBytes) {
  std::optional<std::vector<std::string>> lines = TryReadLines(path, maxBytes);
  if (!lines) throw IoError("Cannot read the file: " + path);
  return std::move(*lines);
}

bool SmallFile::EntryExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a plain "not there" means missing; anything we cannot tell
    // (a folder we may not search, for example) counts as existing.
    return errno != ENOENT && errno != ENOTDIR;
  }
  if (!S_ISLNK(st.st_mode)) return true;
  // For a link, stat asks about the target, so a dangling link counts as missing even though the
  // link itself is there.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

SmallFileState SmallFile::StateOf(const std::string& path, int64_t maxBytes) {
  if (path.empty()) return SmallFileState::Missing;
  if (OpenRegular(path, maxBytes)) return SmallFileState::Readable;
  return EntryExists(path) ? SmallFileState::Unreadable : SmallFileState::Missing;
}

std::optional<std::string> SmallFile::ReadForUpdate(const std::string& path, int64_t maxBytes) {
  switch (StateOf(path, maxBytes)) {
    case SmallFileState::Missing:
      return std::nullopt;
    case SmallFileState::Readable:
      // The file is opened a second time here and may have changed since StateOf looked. If this
      // read fails, control falls to the throw, so even a file deleted in between is reported as
      // an error and not as missing.
      if (std::optional<std::string> text = TryReadText(path, maxBytes)) return text;
      break;
    case SmallFileState::Unreadable:
      break;
  }
  throw IoError("The file exists but cannot be read; it was left untouched: " + path);
}

// Failure is ignored. On a symbolic link this removes the link and leaves its target.
void SmallFile::DeleteQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Follows links one hop at a time and returns a path that is no link unchanged. A relative target
// is joined to the link's own folder: /a/l pointing to ../b gives /a/../b. A final target that
// does not exist is still returned, which lets WriteText create it there. A loop ends with ELOOP
// after 40 hops.
std::string SmallFile::FinalTarget(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::string current = Absolute(path);
  for (int hops = 0;; ++hops) {
    if (hops >= 40) ThrowForErrno(ELOOP, "Cannot resolve the link", path);
    std::string target;
    if (!ReadLink(current, target) || target.empty()) return hops == 0 ? path : current;
    std::string next = target[0] == '/' ? target : ParentOf(current) + "/" + target;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return next;
    current = std::move(next);
  }
}

void SmallFile::WriteText(const std::string& path, std::string_view text, int64_t maxBytes) {
  const std::string target = FinalTarget(path);
  const SmallFileState state = StateOf(target, maxBytes);
  if (state == SmallFileState::Unreadable) {
    throw IoError("The file exists but cannot be read; it was left untouched: " + path);
  }
  std::optional<mode_t> mode;
  if (state == SmallFileState::Readable) {
    struct stat st;
    // Set-id bits are not carried over: writing a file clears them anyway.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 01777;
  }
  std::string bytes;
  bytes.reserve(text.size());
  // The text is made well-formed in memory first, so the file work below starts with the complete
  // bytes in hand.
  utf8::Sanitize(text, bytes);

  // A new file under a name nobody could know beforehand, written through
  // its own descriptor and renamed over the target: nothing another user put
  // beside the file is ever opened for writing.
  std::optional<AtomicFile> file =
      AtomicFile::TryCreate(target, {.Mode = mode.value_or(0666), .Replace = true});
  if (!file) {
    // Saved at once, because the calls below may overwrite errno before it is reported.
    int err = errno;
    if (state == SmallFileState::Readable) {
      // The folder refuses new files but the file itself may be writable:
      // rewrite it in place (not atomic, but the only way to save). The
      // target is the end of the link chain already, so a link put there
      // since is not followed, and only a regular file is cut.
      PosixFile direct = PosixFile::Open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
      if (!direct.IsOpen()) ThrowForErrno(errno, "Cannot write the file", path);
      struct stat st;
      bool ok = direct.Stat(st) && S_ISREG(st.st_mode);
      int write_err = ok ? 0 : EINVAL;
      // Without the cut, a text shorter than the old content would leave the old tail behind it.
      if (ok && ::ftruncate(direct.Fd(), 0) != 0) ok = false, write_err = errno;
      if (ok) {
        direct.WriteFull(bytes.data(), bytes.size(), write_err);
        ok = write_err == 0;
      }
      // Some write errors show up only at close, so its result counts too, but an earlier error is
      // kept as the one to report.
      if (direct.Close() != 0 && ok) {
        ok = false;
        write_err = errno;
      }
      if (!ok) ThrowForErrno(write_err, "Cannot write the file", path);
      return;
    }
    ThrowForErrno(err, "Cannot write the file", path);
  }
  const int fd = file->Descriptor();
  bool ok = true;
  int err = 0;
  // The umask narrows the mode given to open; set it again on the handle.
  if (mode && ::fchmod(fd, *mode) != 0) ok = false, err = errno;
  if (ok) {
    FileHandle(fd).WriteFull(bytes.data(), bytes.size(), err);
    ok = err == 0;
  }
  // The content is made durable before the rename makes it visible, so
  // that a crash cannot leave an empty file under the final name.
  if (ok && !file->TrySync()) ok = false, err = errno;
  if (!ok) ThrowForErrno(err, "Cannot write the file", path);
  // On this route the target keeps its old content until the commit, so the throws above leave it
  // as it was.
  if (!file->TryCommit()) {
    err = errno;
    ThrowForErrno(err, "Cannot replace the file", path);
  }
}

}  // namespace tarnik::core
