// When and how a container's acceleration sections (line-shape index, block
// marks, declined note, build log) are made and reported. A build takes the
// container's build lock, collects the sections in two passes over the
// container's text, and hands them to SectionStorage, which keeps them in the
// container or its side file. Sections are only ever an accelerator: every
// failure to make them leaves the container as it was.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/sections/build_lock.h"
#include "container/sections/section_collection.h"
#include "container/sections/section_mode.h"
#include "container/sections/section_storage.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_extras.h"
#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

struct TnkzLayout;

class ExtraSections {
 public:
  using BuildLock = qor::BuildLock;
  using Clock = std::chrono::steady_clock;
  using Stopwatch = Clock::time_point;  // when the measured work started

  using Options = SectionCollection::Options;
  using Geometry = SectionCollection::Geometry;
  using Collected = SectionCollection::Collected;

  // The outcome of one build.
  struct Result {
    bool Written = false;
    std::string Reason;
    std::optional<skeleton::SkeletonIndex::BuildResult> Skeleton;
    std::optional<std::string> SkeletonDeclined;
    int64_t MarkBytes = 0;
    int32_t MarkTableBytes = 0;
    int64_t FileBytes = 0;
    double Pass1Seconds = 0;
    double Pass2Seconds = 0;
    double TotalSeconds = 0;
    bool SampledOut = false;
    bool Merged = false;
    bool operator==(const Result&) const = default;
    std::string ToString() const;
  };

  class Pending;

  static bool Wanted(const std::string& container);
  // Builds the sections of an existing container that has none, with
  // `options`; nothing when the run suppresses sections (they are off in its
  // configuration, or its command writes none).
  static void EnsureFor(const std::string& container, const CancellationToken& cancellation, bool suppressed,
                        const Options& options = {});
  // Stores what `pending` collected while the container was built, or
  // builds the sections from the container; nothing when suppressed.
  static void AfterCreate(const std::string& container, std::unique_ptr<Pending> pending,
                          const CancellationToken& cancellation, bool suppressed, const Options& options = {});
  static Result Build(const std::string& container, const std::optional<Options>& options,
                      const CancellationToken& cancellation);
  static Result Store(const std::string& container, const TnkzLayout& layout, const Collected& collected,
                      Stopwatch started);
  static Result Failed(const std::string& reason, Stopwatch started);
  static std::vector<MessagePair> Status(const std::string& container);

  // A lower bound of the text length of an input of `kind` and `file_length`
  // bytes. UTF-16 text can shrink to a quarter when it is made UTF-8.
  static int64_t MinBytesOf(std::string_view kind, int64_t file_length, bool utf16 = false);

  static std::unique_ptr<BuildLock> HoldForWrite(const std::string& container, int attempts);
 private:
  static Result StoreWithKey(const std::string& container, const TnkzExtras::Key& key, const Collected& collected,
                             Stopwatch started);
};

}  // namespace tarnik::qor
