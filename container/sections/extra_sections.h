// When and how a container's acceleration sections (line-shape index, block
// marks, declined note, build log) are made, stored and reported. A build
// takes the container's build lock, collects the sections in two passes over
// the container's text, and appends them to the container itself, or to the
// side file `<container>.x` when that fails; a side file left behind is merged
// into the container on a later open. Sections are only ever an accelerator:
// every failure to make them leaves the container as it was.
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
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_extras.h"
#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

namespace skeleton {
class BlockFeed;
class SkeletonCounter;
}  // namespace skeleton

struct TnkzLayout;

class ExtraSections {
 public:
  using BuildLock = qor::BuildLock;
  using Clock = std::chrono::steady_clock;
  using Stopwatch = Clock::time_point;  // when the measured work started

  // Knobs of one build; every caller in the system passes the defaults.
  struct Options {
    bool Skeleton = true;
    std::optional<bool> Marks;   // absent: on unless ZKQ_MARKS is "0"
    int32_t MarkTableBytes = 0;  // < 1: the default for the block size
    int32_t Workers = 0;         // < 1: the processor count
    bool operator==(const Options&) const = default;
    std::string ToString() const;
  };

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

  // The shape of the text a collection reads.
  struct Geometry {
    int32_t BlockSize = 0;
    int32_t BlockCount = 0;
    int32_t BomLength = 0;
    core::NewlineStyle Newline = core::NewlineStyle::Lf;
    int64_t Length = 0;
    bool operator==(const Geometry&) const = default;
    std::string ToString() const;
    static Geometry Of(const TnkzLayout& layout);
  };

  // What one collection produced, ready to store.
  struct Collected {
    std::vector<TnkzExtras::Section> Sections;
    std::string Reason;  // "nothing to build" when there are no sections
    std::optional<skeleton::SkeletonIndex::BuildResult> Skeleton;
    std::optional<std::string> Declined;
    int64_t MarkBytes = 0;
    int32_t MarkTableBytes = 0;
    double Pass1 = 0;
    double Pass2 = 0;
    bool SampledOut = false;
    Geometry Shape;
  };

  using Location = TnkzExtras::Location;

  class Pending;

  // A growable array indexed by block number, in chunks of 4,096 elements
  // that never move once made, so workers fill disjoint elements while the
  // array grows; finding or making a chunk takes a short lock.
  template <typename T>
  class Slots {
   public:
    static constexpr size_t kChunk = 4'096;
    T& At(size_t index) { return Chunk(index)[index & (kChunk - 1)]; }
    std::vector<T> ToArray(size_t count) const {
      std::vector<T> out(count);
      std::lock_guard lock(lock_);
      for (size_t i = 0; i < count; ++i) {
        size_t c = i / kChunk;
        if (c < chunks_.size() && chunks_[c]) out[i] = chunks_[c][i & (kChunk - 1)];
      }
      return out;
    }

   private:
    T* Chunk(size_t index) {
      const size_t c = index / kChunk;
      std::lock_guard lock(lock_);
      if (c >= chunks_.size()) chunks_.resize(std::max({chunks_.size() * 2, c + 1, size_t{16}}));
      if (!chunks_[c]) chunks_[c] = std::make_unique<T[]>(kChunk);
      return chunks_[c].get();
    }
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<T[]>> chunks_;
  };

  // Marks the calling thread's run as one that must not write sections.
  // Work a run hands to other threads takes the flag as an argument (or opens
  // its own scope there): the flag does not travel by itself.
  class SuppressScope {
   public:
    explicit SuppressScope(bool suppressed);
    ~SuppressScope();
    SuppressScope(const SuppressScope&) = delete;
    SuppressScope& operator=(const SuppressScope&) = delete;

   private:
    bool previous_;
  };

  // 1 (off) when ZKQ_EXTRA, or else ZKQ_SKELETON, is exactly "0"; else 0.
  static int ReadMode();
  // ReadMode() as read once per process.
  static int Mode();
  static void OverrideModeForTesting(std::optional<int> mode);
  // The calling thread's suppression flag (false unless a SuppressScope set it).
  static bool Suppressed();

  static bool Exists(const std::string& container);
  static bool Wanted(const std::string& container);
  static void EnsureFor(const std::string& container, const CancellationToken& cancellation,
                        bool suppressed = Suppressed());
  static void AfterCreate(const std::string& container, std::unique_ptr<Pending> pending,
                          const CancellationToken& cancellation, bool suppressed = Suppressed());
  static Result Build(const std::string& container, const std::optional<Options>& options,
                      const CancellationToken& cancellation);
  static Result Store(const std::string& container, const TnkzLayout& layout, const Collected& collected,
                      Stopwatch started);
  static Result Failed(const std::string& reason, Stopwatch started);
  static bool MergeInto(const std::string& container, const std::string& other_file, const TnkzExtras::Key& key);
  static void MergeLeftover(const std::string& container);
  static std::vector<std::string> Status(const std::string& container, bool japanese);

  // Sections on, not suppressed, and at least 1 GiB of memory for the process.
  static bool CanCollectAlongside(bool suppressed = Suppressed());
  // A lower bound of the text length of an input of `kind` and `file_length`
  // bytes. UTF-16 text can shrink to a quarter when it is made UTF-8.
  static int64_t MinBytesOf(std::string_view kind, int64_t file_length, bool utf16 = false);

  static std::unique_ptr<BuildLock> HoldForWrite(const std::string& container, int attempts);
  // Removes what killed runs left of the container's temporary files: its
  // section work files and, among the files its builds and appends write
  // (`<container>.<8 hex>.building`, `<container>.tmp-<8 hex>`,
  // `<container>.appending`), those no live run claims. For a caller that
  // holds the container's build lock.
  static void CleanTemporaries(const std::string& container);
  // Whether `entry` names one of those build and append temporaries of the
  // container named `container_name`.
  static bool IsTemporaryOf(std::string_view container_name, std::string_view entry);
  static void TryDelete(const std::string& path);
  static std::string SidePath(const std::string& container) { return TnkzExtras::SidePath(container); }
  static std::string TempPrefix(const std::string& container) { return container + ".x.tmp-"; }

  static Location Locate(const std::string& container, const TnkzExtras::Key& key, int32_t kind) {
    return TnkzExtras::Locate(container, key, kind);
  }

  // Two-pass collection over the container's text (`feed` when the source is
  // a block feed of a running build).
  static Collected Collect(core::IByteSource& source, Geometry& geometry, const Options& options,
                           const std::string& work_path, const CancellationToken& cancellation,
                           skeleton::BlockFeed* feed);
  // Runs body(item, worker) for every item `next` yields, on max(1, workers)
  // dedicated threads named "zkt extra secti" (the 15 characters Linux keeps
  // of "zkt extra sections"); `next` returns false at the end and is called
  // under one lock. init(worker) runs first on each thread and final(worker)
  // last when init succeeded. The first failure of any thread is passed on
  // unchanged once all threads have ended; on_failure runs once, as soon as
  // it is recorded, to wake threads that wait inside `next`.
  static void OnOwnThreads(const std::function<bool(int32_t&)>& next, int32_t workers,
                           const std::function<void(int32_t)>& init, const std::function<void(int32_t, int32_t)>& body,
                           const std::function<void(int32_t)>& final,
                           const std::function<void()>& on_failure = {});
  static void DrainShape(skeleton::BlockFeed& feed, const CancellationToken& cancellation, Geometry& geometry);
  static TnkzExtras::Section Declined(const std::string& reason);
  // Whether the first `sampled` of `total` blocks already show too many shapes;
  // `reason` says why.
  static bool SampledOut(const skeleton::SkeletonCounter& counter, int32_t sampled, int32_t total, std::string& reason);

 private:
  static Result StoreWithKey(const std::string& container, const TnkzExtras::Key& key, const Collected& collected,
                             Stopwatch started);
};

}  // namespace tarnik::qor
