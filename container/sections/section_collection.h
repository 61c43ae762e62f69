// The two-pass collection of a container's acceleration sections from its
// text: what can be made of it, pass 1 over every block (lines, marks,
// shapes), pass 2 (shape ids against the chosen dictionary), and the
// sections ready to store.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class SectionCollection {
 public:
  using Clock = std::chrono::steady_clock;
  using Stopwatch = Clock::time_point;  // when the measured work started

  // Knobs of one build; a run passes what its configuration says of marks
  // (ZKQ_MARKS, ZKQ_MARK_BYTES), everything else keeps the defaults.
  struct Options {
    bool Skeleton = true;
    bool Marks = true;
    int32_t MarkTableBytes = 0;  // < 1: the default for the block size
    int32_t Workers = 0;         // < 1: the processor count
    bool operator==(const Options&) const = default;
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

  // Two-pass collection over the container's text (`feed` when the source is
  // a block feed of a running build). The work file between the passes has
  // no name in the folder of `work_prefix`, or, where the file system cannot
  // do that, a new name of that prefix, random hex and ".work" for a moment.
  static Collected Collect(core::IByteSource& source, Geometry& geometry, const Options& options,
                           const std::string& work_prefix, const CancellationToken& cancellation,
                           skeleton::BlockFeed* feed);
  // Runs body(item, worker) for every item `next` yields, on max(1, workers)
  // dedicated threads named "zkt extra secti" (the 15 characters Linux keeps
  // of "zkt extra sections"); `next` returns false at the end and is called
  // under one lock. init(worker) runs first on each thread and final(worker)
  // last when init succeeded. Once all threads have ended, the first real
  // failure (by worker) is passed on unchanged, else a cancellation;
  // on_failure runs once, as soon as one is recorded, to wake threads that
  // wait inside `next`.
  static void OnOwnThreads(const std::function<bool(int32_t&)>& next, int32_t workers,
                           const std::function<void(int32_t)>& init, const std::function<void(int32_t, int32_t)>& body,
                           const std::function<void(int32_t)>& final,
                           const std::function<void()>& on_failure = {});
  static void DrainShape(skeleton::BlockFeed& feed, const CancellationToken& cancellation, Geometry& geometry);
  static TnkzExtras::Section Declined(const std::string& reason);
  // Whether the first `sampled` of `total` blocks already show too many shapes;
  // `reason` says why.
  static bool SampledOut(const skeleton::SkeletonCounter& counter, int32_t sampled, int32_t total, std::string& reason);
};

}  // namespace tarnik::qor
