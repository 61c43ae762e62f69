#include "container/sections/section_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "container/sections/build_lock.h"
#include "core/files/temporary_claim.h"
#include "core/files/atomic_file.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 1 << 20;

// The length of the open file `fd`, written for `path`.
int64_t SizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowForErrno(errno, "cannot read the length of", path);
  return st.st_size;
}

bool IsHex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What follows `<container>.x.tmp-` in the name of a section temporary: 32
// hexadecimal digits, or the process id of the builds before them, then
// nothing or the suffix of a work file.
bool IsSectionTemporaryRest(std::string_view rest) {
  for (std::string_view suffix : {".source.work", ".feed.work", ".work"}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  if (IsHex(rest, 32)) return true;
  return !rest.empty() && rest.size() <= 10 && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool SectionStorage::Exists(const std::string& container) {
  auto key = TnkzExtras::KeyOf(container);
  if (!key) return true;  // nothing is attempted for an unreadable file
  return !TnkzExtras::Read(container, *key).empty() || !TnkzExtras::Read(SidePath(container), *key).empty();
}

SectionStorage::Stored SectionStorage::Write(const std::string& container, const TnkzExtras::Key& key,
                                             const std::vector<TnkzExtras::Section>& sections) {
  const std::string side = SidePath(container);
  Stored stored;
  // A new file under a name nobody could know in advance, written through
  // its own descriptor: whatever another user put beside the container
  // is never written into, and the side file is reached only by the rename.
  core::AtomicFile section_file =
      core::AtomicFile::Create(side, {.Prefix = TempPrefix(container), .Mode = 0644, .Replace = true});
  TnkzExtras::Append(section_file.Descriptor(), section_file.Path(), key, sections);
  stored.FileBytes = SizeOf(section_file.Descriptor(), section_file.Path());
  stored.Merged = MergeFrom(container, section_file.Descriptor(), key);
  if (stored.Merged) {
    section_file.Dispose();
    TryDelete(side);  // it could only hold older copies
  } else {
    section_file.Commit("cannot move the sections to");
  }
  return stored;
}

bool SectionStorage::MergeInto(const std::string& container, const std::string& other_file,
                               const TnkzExtras::Key& key) {
  const PosixFile other = PosixFile::TryOpenRead(other_file);
  if (!other.IsOpen()) return false;
  return MergeFrom(container, other.Fd(), key);
}

bool SectionStorage::MergeFrom(const std::string& container, int other_fd, const TnkzExtras::Key& key) {
  const int copy = ::dup(other_fd);
  if (copy < 0) return false;
  std::vector<TnkzExtras::Entry> entries = TnkzExtras::Read(PosixFile(copy), key);
  if (entries.empty()) return false;
  try {
    std::vector<TnkzExtras::Section> sections;
    std::vector<int64_t> lengths;
    for (const auto& entry : entries) {
      lengths.push_back(entry.Length);
      sections.emplace_back(entry.Kind, [other_fd, entry](TnkzExtras::Output& out) {
        std::vector<std::byte> chunk(static_cast<size_t>(std::min<int64_t>(entry.Length, kCopyChunk)));
        const FileHandle other(other_fd);
        int64_t done = 0;
        while (done < entry.Length) {
          const size_t want = static_cast<size_t>(std::min<int64_t>(entry.Length - done, kCopyChunk));
          const size_t n = other.ReadAt(entry.Offset + done, chunk.data(), want, "extra-section file");
          if (n == 0) throw EndOfStreamError();
          out.Write(chunk.data(), n);
          done += static_cast<int64_t>(n);
        }
      });
    }
    TnkzExtras::Append(container, key, sections, lengths);
    return true;
  } catch (const IoError&) {  // also denied access and a short side file
    return false;
  }
}

void SectionStorage::MergeLeftover(const std::string& container) {
  const std::string side = SidePath(container);
  if (!IsRegularFile(side)) return;
  auto lock = BuildLock::TryTake(container);
  if (!lock) return;
  auto key = TnkzExtras::KeyOf(container);
  if (!key) return;
  if (!TnkzExtras::Read(side, *key).empty()) {
    if (!TnkzExtras::Read(container, *key).empty() || MergeInto(container, side, *key)) TryDelete(side);
  } else {
    TryDelete(side);  // older content, damaged or empty
  }
}

void SectionStorage::CleanTemporaries(const std::string& container) {
  std::error_code ec;
  fs::path full = fs::absolute(container, ec);
  if (ec) return;
  // Literal prefixes: wildcard characters in the container's name must not
  // reach the temporaries of other containers. Only names these writers
  // make are taken, and of them only those no live run claims: a file of
  // another name, or one a run is still writing, stays.
  const std::string name = full.filename().string();
  core::TemporaryClaim::RemoveUnclaimedIn(full.parent_path().string(), [&name](std::string_view entry) {
    return IsTemporaryOf(name, entry) || IsSectionTemporaryOf(name, entry);
  });
}

bool SectionStorage::IsSectionTemporaryOf(std::string_view container_name, std::string_view entry) {
  if (!entry.starts_with(container_name)) return false;
  std::string_view rest = entry.substr(container_name.size());
  if (!rest.starts_with(".x.tmp-")) return false;
  return IsSectionTemporaryRest(rest.substr(7));
}

bool SectionStorage::IsTemporaryOf(std::string_view container_name, std::string_view entry) {
  if (!entry.starts_with(container_name)) return false;
  std::string_view rest = entry.substr(container_name.size());
  auto hex = [](std::string_view text) { return IsHex(text, 8); };
  if (rest == ".appending") return true;
  if (rest.starts_with(".tmp-")) return hex(rest.substr(5));
  return rest.size() == 1 + 8 + 9 && rest[0] == '.' && rest.ends_with(".building") && hex(rest.substr(1, 8));
}

void SectionStorage::TryDelete(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace tarnik::qor
