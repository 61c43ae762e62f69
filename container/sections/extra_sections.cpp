/*
 * Holds the small helpers around a section build: whether one is wanted, how to wait briefly for
 * the lock, how a failure is reported and how short an input's text can be.
 */
#include "container/sections/extra_sections.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/system_info.h"

namespace tarnik::qor {
namespace {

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

// Fields other than the reason and the elapsed time keep their defaults, so a failed result shows
// no sizes or skeleton.
ExtraSections::Result ExtraSections::Failed(const std::string& reason, Stopwatch started) {
  Result r;
  r.Written = false;
  r.Reason = reason;
  r.TotalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

bool ExtraSections::Wanted(const std::string& container) {
  return IsRegularFile(container) && !SectionStorage::Exists(container);
}

// Sleeps only between attempts, not after the last: 3 attempts wait about 100 ms in total. With 0
// attempts it returns null without trying.
std::unique_ptr<BuildLock> ExtraSections::HoldForWrite(const std::string& container, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (auto lock = BuildLock::TryTake(container)) return lock;
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// For 1,000 bytes, "plain" gives 500, or 250 with utf16, and the listed compressed kinds give 250.
// An unlisted kind gives 0, which promises nothing.
int64_t ExtraSections::MinBytesOf(std::string_view kind, int64_t file_length, bool utf16) {
  if (kind == "plain") return utf16 ? file_length / 4 : file_length / 2;
  for (std::string_view k : {"br", "gz", "xz", "bz2", "lz4", "zst", "lzma", "zipEntry"})
    if (kind == k) return file_length / 4;
  return 0;
}

}  // namespace tarnik::qor
