#include "container/sections/extra_sections.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/files/temporary_claim.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/system_info.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 1 << 20;

std::string Optional(const std::optional<std::string>& s) { return s ? '"' + *s + '"' : std::string("null"); }

}  // namespace

std::string ExtraSections::Result::ToString() const {
  return std::string("Result { Written = ") + (Written ? "True" : "False") + ", Reason = \"" + Reason +
         "\", Skeleton = " + (Skeleton ? Skeleton->ToString() : "null") +
         ", SkeletonDeclined = " + Optional(SkeletonDeclined) + ", MarkBytes = " + std::to_string(MarkBytes) +
         ", MarkTableBytes = " + std::to_string(MarkTableBytes) + ", FileBytes = " + std::to_string(FileBytes) +
         ", Pass1Seconds = " + std::to_string(Pass1Seconds) + ", Pass2Seconds = " + std::to_string(Pass2Seconds) +
         ", TotalSeconds = " + std::to_string(TotalSeconds) + ", SampledOut = " + (SampledOut ? "True" : "False") +
         ", Merged = " + (Merged ? "True" : "False") + " }";
}

ExtraSections::Result ExtraSections::Failed(const std::string& reason, Stopwatch started) {
  Result r;
  r.Written = false;
  r.Reason = reason;
  r.TotalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

bool ExtraSections::Exists(const std::string& container) {
  auto key = TnkzExtras::KeyOf(container);
  if (!key) return true;  // nothing is attempted for an unreadable file
  return !TnkzExtras::Read(container, *key).empty() || !TnkzExtras::Read(SidePath(container), *key).empty();
}

bool ExtraSections::Wanted(const std::string& container) {
  return SectionMode::Mode() != 1 && IsRegularFile(container) && !Exists(container);
}

bool ExtraSections::MergeInto(const std::string& container, const std::string& other_file,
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

void ExtraSections::MergeLeftover(const std::string& container) {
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

std::unique_ptr<BuildLock> ExtraSections::HoldForWrite(const std::string& container, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (auto lock = BuildLock::TryTake(container)) return lock;
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

void ExtraSections::CleanTemporaries(const std::string& container) {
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

bool ExtraSections::IsTemporaryOf(std::string_view container_name, std::string_view entry) {
  if (!entry.starts_with(container_name)) return false;
  std::string_view rest = entry.substr(container_name.size());
  auto hex = [](std::string_view text) {
    return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  if (rest == ".appending") return true;
  if (rest.starts_with(".tmp-")) return hex(rest.substr(5));
  return rest.size() == 1 + 8 + 9 && rest[0] == '.' && rest.ends_with(".building") && hex(rest.substr(1, 8));
}

void ExtraSections::TryDelete(const std::string& path) { ::unlink(path.c_str()); }

int64_t ExtraSections::MinBytesOf(std::string_view kind, int64_t file_length, bool utf16) {
  if (kind == "plain") return utf16 ? file_length / 4 : file_length / 2;
  for (std::string_view k : {"br", "gz", "xz", "bz2", "lz4", "zst", "lzma", "zipEntry"})
    if (kind == k) return file_length / 4;
  return 0;
}

}  // namespace tarnik::qor
