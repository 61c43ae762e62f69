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
#include "core/files/temporary_file.h"
#include "core/text/byte_source.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 1 << 20;

void CreateEmpty(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) core::ThrowForErrno(errno, "cannot create", path);
  ::close(fd);
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) core::ThrowForErrno(errno, "cannot read the length of", path);
  return st.st_size;
}

}  // namespace

std::string SectionStorage::OwnTempPrefix(const std::string& container) {
  return TempPrefix(container) + std::to_string(static_cast<long>(::getpid()));
}

bool SectionStorage::Exists(const std::string& container) {
  auto key = TnkzExtras::KeyOf(container);
  if (!key) return true;  // nothing is attempted for an unreadable file
  return !TnkzExtras::Read(container, *key).empty() || !TnkzExtras::Read(SidePath(container), *key).empty();
}

SectionStorage::Stored SectionStorage::Write(const std::string& container, const TnkzExtras::Key& key,
                                             const std::vector<TnkzExtras::Section>& sections) {
  const std::string section_file = OwnTempPrefix(container);
  const std::string side = SidePath(container);
  Stored stored;
  core::TemporaryFile owned = core::TemporaryFile::Adopt(section_file);
  CreateEmpty(section_file);
  TnkzExtras::Append(section_file, key, sections);
  stored.FileBytes = SizeOf(section_file);
  stored.Merged = MergeInto(container, section_file, key);
  if (stored.Merged) {
    owned.Dispose();
    TryDelete(side);  // it could only hold older copies
  } else if (std::rename(section_file.c_str(), side.c_str()) != 0) {
    core::ThrowForErrno(errno, "cannot move the sections to", side);
  } else {
    owned.Commit();
  }
  return stored;
}

bool SectionStorage::MergeInto(const std::string& container, const std::string& other_file,
                               const TnkzExtras::Key& key) {
  std::vector<TnkzExtras::Entry> entries = TnkzExtras::Read(other_file, key);
  if (entries.empty()) return false;
  try {
    core::LiveFileByteSource other(other_file);
    std::vector<TnkzExtras::Section> sections;
    std::vector<int64_t> lengths;
    for (const auto& entry : entries) {
      lengths.push_back(entry.Length);
      sections.emplace_back(entry.Kind, [&other, entry](TnkzExtras::Output& out) {
        std::vector<std::byte> chunk(static_cast<size_t>(std::min<int64_t>(entry.Length, kCopyChunk)));
        int64_t done = 0;
        while (done < entry.Length) {
          size_t want = static_cast<size_t>(std::min<int64_t>(entry.Length - done, kCopyChunk));
          int32_t n = other.Read(entry.Offset + done, std::span(chunk).first(want));
          if (n <= 0) throw EndOfStreamError();
          out.Write(chunk.data(), static_cast<size_t>(n));
          done += n;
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
  // reach the temporaries of other containers.
  const std::string name = full.filename().string();
  const std::string sections = name + ".x.tmp-";
  fs::directory_iterator it(full.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string entry = it->path().filename().string();
    // Section files are written only under the lock this caller holds.
    if (entry.starts_with(sections)) TryDelete(it->path().string());
  }
  // The container's own temporaries are written without the lock: only
  // those no live run claims are leftovers.
  core::TemporaryClaim::RemoveUnclaimedIn(full.parent_path().string(), [&name](std::string_view entry) {
    return IsTemporaryOf(name, entry);
  });
}

bool SectionStorage::IsTemporaryOf(std::string_view container_name, std::string_view entry) {
  if (!entry.starts_with(container_name)) return false;
  std::string_view rest = entry.substr(container_name.size());
  auto hex = [](std::string_view text) {
    return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  if (rest == ".appending") return true;
  if (rest.starts_with(".tmp-")) return hex(rest.substr(5));
  return rest.size() == 1 + 8 + 9 && rest[0] == '.' && rest.ends_with(".building") && hex(rest.substr(1, 8));
}

void SectionStorage::TryDelete(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace tarnik::qor
