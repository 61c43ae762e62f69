/*
 * Builds the optional extra sections of a block container: a skeleton index of line shapes, block
 * marks, a note of why the index was declined and a build log. Collect plans from the text's
 * encoding and newlines, then FirstPass reads each block once, counting shapes in per-thread
 * counters and parking each block's shape record in a nameless work file. SecondPass picks a
 * dictionary from the merged counts and turns those records into columns of ids without reading
 * the text again. Blocks come from a finished container or from a feed while it is being built; in
 * the feed case geometry is completed only when the feed ends.
 */
#include "container/sections/section_collection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>

#include "container/block_feed.h"
#include "container/format/block_lines.h"
#include "container/format/block_marks.h"
#include "container/sections/block_skeletons.h"
#include "container/sections/skeleton_counter.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_layout.h"
#include "container/format/zstd_block_compressor.h"
#include "container/format/zstd_block_decompressor.h"
#include "core/files/atomic_file.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/system_info.h"
#include "runtime/ticks.h"

namespace tarnik::qor {
namespace {

using skeleton::BlockFeed;
using skeleton::BlockLineInfo;
using skeleton::BlockLines;
using skeleton::BlockMarks;
using skeleton::BlockSkeletons;
using skeleton::SkeletonCounter;
using skeleton::SkeletonDictionary;
using skeleton::SkeletonIndex;

// Counting shapes is costly, so the first 16 blocks decide whether it goes on. A text of 16 blocks
// or fewer is counted whole and judged only by the final dictionary.
constexpr int32_t kSampleBlocks = 16;
constexpr int32_t kAllBlocks = INT32_MAX;

double Seconds(SectionCollection::Stopwatch since) {
  return std::chrono::duration<double>(SectionCollection::Clock::now() - since).count();
}

// The per-block shape records between the passes, in a file that has no
// name: it disappears with its descriptor on every path, the clean-up of a
// concurrent build can never take it away, and nothing another user put
// beside the container is ever opened for it.
class WorkFile {
 public:
  // The file is made even when only marks are collected; it then stays empty.
  explicit WorkFile(const std::string& prefix) : file_(core::AtomicFile::CreateUnnamed(prefix, ".work")) {}

  // Appends under the caller's lock; returns where the record went.
  int64_t Append(std::span<const uint8_t> bytes) {
    const int64_t at = end_;
    // The end moves only after the write returned, so a write that throws leaves the next record
    // at the same offset.
    file_.WriteAt(at, bytes.data(), bytes.size(), "skeleton work file");
    end_ += static_cast<int64_t>(bytes.size());
    return at;
  }
  // May return fewer bytes than asked; the caller has to compare. Pass 2 calls this from several
  // threads without a lock, which works because no appends happen by then.
  size_t ReadAt(int64_t offset, uint8_t* destination, size_t size) const {
    return file_.ReadAt(offset, destination, size, "skeleton work file");
  }

 private:
  PosixFile file_;
  int64_t end_ = 0;
};

// Where one block's record lies: its offset, its packed size in the file, and the size it unpacks
// to, which pass 2 needs for unpacking.
struct WorkPlace {
  int64_t Offset = 0;
  int32_t Stored = 0;
  int32_t Unpacked = 0;
};

// State one thread keeps from block to block. Counter and compressor are null when shapes are not
// counted, and Visit takes a null counter as the sign to skip them.
struct Worker {
  std::unique_ptr<SkeletonCounter> counter;
  BlockSkeletons shapes;
  std::unique_ptr<ZstdBlockCompressor> compressor;
};

std::string Percent2(double fraction) { return FormatFixed(fraction * 100.0, 2); }

// Runs body over blocks [first, last) in an arena of `threads`, one block
// at a time, with per-thread state that `final` hands back once every block
// ran. The first failure of a block comes out as itself.
template <typename Init, typename Body, typename Final>
void PoolLoop(int32_t threads, int32_t first, int32_t last, Init init, Body body, Final final) {
  if (first >= last) return;
  // One place per slot, filled by the thread that first gets a block there, so slots that never
  // ran a block have no state and get no final call.
  std::vector<std::optional<decltype(init())>> locals(static_cast<size_t>(std::max(threads, 1)));
  FanOut().OnArena(threads, static_cast<size_t>(last - first), [&](size_t k, size_t slot) {
    auto& local = locals[slot];
    if (!local) local.emplace(init());
    body(first + static_cast<int32_t>(k), *local);
  });
  // Runs on the calling thread, one state after another, after the arena is done. If a block
  // failed, the exception leaves before this point and no state is handed back.
  for (auto& local : locals)
    if (local) final(*local);
}

}  // namespace

std::string SectionCollection::Options::ToString() const {
  return std::string("Options { Skeleton = ") + (Skeleton ? "True" : "False") +
         ", Marks = " + (Marks ? "True" : "False") +
         ", MarkTableBytes = " + std::to_string(MarkTableBytes) + ", Workers = " + std::to_string(Workers) + " }";
}

std::string SectionCollection::Geometry::ToString() const {
  return "Geometry { BlockSize = " + std::to_string(BlockSize) + ", BlockCount = " + std::to_string(BlockCount) +
         ", BomLength = " + std::to_string(BomLength) + ", Newline = " + core::ToString(Newline) +
         ", Length = " + std::to_string(Length) + " }";
}

// Positional, so the values must stay in the order of Geometry's fields; swapped numbers could
// compile unnoticed.
SectionCollection::Geometry SectionCollection::Geometry::Of(const TnkzLayout& layout) {
  return {layout.BlockSize, layout.BlockCount, layout.BomLength, layout.Newline, layout.SourceLength};
}

// The text is captured by value because the writer runs later, when the reason may be gone. The
// payload is the section's name, a tab and the reason, as in "skeleton", tab, "CR newlines".
TnkzExtras::Section SectionCollection::Declined(const std::string& reason) {
  std::string text = "skeleton\t" + reason;
  return {TnkzExtras::kDeclined, [text](TnkzExtras::Output& out) { out.Write(text.data(), text.size()); }};
}

// Returns true, with the reason, when the sample speaks against an index. Needs a total above
// zero; callers ask only when blocks remain beyond the sample.
bool SectionCollection::SampledOut(const SkeletonCounter& counter, int32_t sampled, int32_t total, std::string& reason) {
  // BuildDictionary leaves its coverage in the counter it ran on, so the trial works on a copy and
  // the live counter goes on counting undisturbed.
  SkeletonCounter copy(counter);
  // The sample may use only its share of the ids: 16 blocks of 64 get a quarter of kMaxKeys. The
  // product is taken in 64 bits, and at least one key is allowed however large the total is.
  const int64_t budget = std::max<int64_t>(1, static_cast<int64_t>(sampled) * SkeletonDictionary::kMaxKeys / total);
  // The bar is 80 % here against 90 % for the final dictionary, so a sample that falls just short
  // of the final bar still lets counting go on.
  if (copy.BuildDictionary(static_cast<int32_t>(budget), 0.8)) return false;
  reason = copy.Overflow() ? "too many skeletons"
                           : "coverage " + Percent2(copy.Coverage()) + "% in the first " + std::to_string(sampled) +
                                 " blocks (below 80 %)";
  return true;
}

// Runs `workers` threads that each pull items until next says there are none. Init and final run
// on the worker's own thread, so whatever they share with other workers needs a lock.
void SectionCollection::OnOwnThreads(const std::function<bool(int32_t&)>& next, int32_t workers,
                                 const std::function<void(int32_t)>& init,
                                 const std::function<void(int32_t, int32_t)>& body,
                                 const std::function<void(int32_t)>& final, const std::function<void()>& on_failure) {
  std::mutex lock;
  FanOut tasks;
  // Registered before any thread starts, so that no stop can be missed. FromFeed uses it to close
  // the feed.
  if (on_failure) tasks.OnStop(on_failure);
  const auto count = static_cast<size_t>(std::max(1, workers));
  auto worker = [&](size_t task) {
    const auto w = static_cast<int32_t>(task);
    init(w);
    tasks.Guard(task, [&] {
      for (;;) {
        int32_t item;
        {
          // Calls to next are serialized, so it needs no lock of its own. A worker that waits
          // inside next keeps the lock and the others queue behind it; the body runs outside it,
          // in parallel.
          std::lock_guard g(lock);
          if (tasks.Stopped() || !next(item)) break;
        }
        body(item, w);
      }
    });
    final(w);
  };
  tasks.OnThreads(count, count, worker, FanOut::Caller::Waits, "zkt extra secti");
}

// Takes and releases every block of a feed without looking at it. Even with nothing to build the
// feed must be run to its end, because only then are the block count and the length known.
void SectionCollection::DrainShape(BlockFeed& feed, const CancellationToken& cancellation, Geometry& geometry) {
  while (auto b = feed.Next(kAllBlocks, cancellation)) feed.Done(*b);
  geometry.BlockCount = feed.BlockCount();
  geometry.Length = feed.Length();
}

namespace {

using Geometry = SectionCollection::Geometry;

// What a collection can make of a text, decided before any block is read.
struct CollectionPlan {
  int32_t Workers = 1;
  bool Marks = false;
  bool Shapes = false;  // shapes are counted from the first block on
  std::optional<std::string> Declined;
};

// Throws on a bad explicit table size even when marks are switched off. A size below 1 means that
// Collect picks one from the block size.
CollectionPlan PlanCollection(core::IByteSource& source, Geometry& geometry, const SectionCollection::Options& options,
                              const CancellationToken& cancellation, bool from_feed) {
  CollectionPlan plan;
  plan.Workers = options.Workers >= 1 ? options.Workers : ProcessorCount();
  if (options.MarkTableBytes >= 1 && !BlockMarks::IsValidTableBytes(options.MarkTableBytes))
    throw ArgumentOutOfRangeError("MarkTableBytes", "table bytes must be a power of two from 256 to 32,768");

  core::DetectedEncoding detected =
      core::EncodingDetector::DetectAsync(source, core::EncodingDetector::kEncodingSample, cancellation);
  // A feed has no recorded BOM length yet, so the detected one is adopted and the mismatch below
  // can arise only for a finished container, for example one that records 0 for a text starting
  // with a 3-byte BOM.
  if (from_feed) geometry.BomLength = detected.BomLength;
  const bool utf8 = detected.Encoding->CodePage() == core::CodePage::Utf8;
  const bool cr = geometry.Newline == core::NewlineStyle::Cr;
  // Marks have the same conditions as shapes, but when these fail the marks are dropped without a
  // reason; only the skeleton leaves a declined note.
  const bool marks_possible = utf8 && !cr && geometry.BomLength == detected.BomLength;
  if (options.Skeleton) {
    if (cr) plan.Declined = "CR newlines";
    else if (!utf8) plan.Declined = "not UTF-8";
    else if (geometry.BomLength != detected.BomLength) plan.Declined = "BOM mismatch";
  }
  plan.Shapes = options.Skeleton && !plan.Declined;
  plan.Marks = marks_possible && options.Marks;
  return plan;
}

// Pass 1: every block once, for its lines, its marks and its shapes. The
// shapes of each block wait in the work file for pass 2.
class FirstPass {
 public:
  FirstPass(core::IByteSource& source, const Geometry& geometry, const CollectionPlan& plan, int32_t table,
            const std::string& work_prefix, const CancellationToken& cancellation, BlockFeed* feed)
      : marks_(plan.Marks),
        table_(table),
        cancellation_(cancellation),
        feed_(feed),
        walker_(source, geometry.BomLength, geometry.BlockSize),
        shared_(budget_),
        work_(work_prefix),
        counting_(plan.Shapes) {}

  // Over the blocks of a finished container, on the pool.
  void OverBlocks(Geometry& geometry, CollectionPlan& plan) {
    // Two loops with the verdict between them. The first ends with all its workers absorbed, so
    // shared_ holds the complete sample. With 10 blocks m is 10, no sample is judged and the
    // second loop returns at once.
    blocks_ = geometry.BlockCount;
    const int32_t m = std::min(blocks_, kSampleBlocks);
    Loop(plan.Workers, 0, m);
    if (counting_ && m < blocks_) {
      std::string reason;
      if (SectionCollection::SampledOut(shared_, m, blocks_, reason)) StopCounting(plan, reason);
    }
    Loop(plan.Workers, m, blocks_);
  }

  // Over the blocks of a feed as a build hands them over, on threads of
  // their own: the text's length is known only at its end.
  void OverFeed(Geometry& geometry, CollectionPlan& plan) {
    // One state per thread, indexed by worker number. Both rounds use the same vector, and init
    // replaces each state at the start of a round.
    std::vector<Worker> states(static_cast<size_t>(std::max(1, plan.Workers)));
    FromFeed(kSampleBlocks, plan.Workers, states);
    std::optional<SkeletonCounter> sample;
    bool stopped_early = false;
    if (counting_) {
      // Kept apart because shared_ goes on growing in the second round, while the verdict at the
      // end must rest on the first 16 blocks alone.
      sample.emplace(shared_);
      // A lower bound for the block count, as the true one is still unknown. A smaller total gives
      // the sample a larger key budget: at 32 blocks half of kMaxKeys, at 64 a quarter. A sample
      // that fails with the bound's budget is therefore expected to fail with the real one, and
      // counting can stop early.
      const int32_t e = std::max(feed_->AtLeast(kSampleBlocks + 1, cancellation_), feed_->MinimumBlocks());
      std::string ignored;
      if (e >= kSampleBlocks + 1 && SectionCollection::SampledOut(*sample, kSampleBlocks, e, ignored)) {
        counting_ = false;
        stopped_early = true;
      }
    }
    FromFeed(kAllBlocks, plan.Workers, states);
    blocks_ = feed_->BlockCount();
    // Tests the plan and not counting_, which the early stop may have cleared. The sample is
    // judged again with the true total, so verdict and reason match what OverBlocks gives for the
    // same blocks.
    if (plan.Shapes) {
      const int32_t m = std::min(blocks_, kSampleBlocks);
      std::string reason;
      if (m < blocks_ && SectionCollection::SampledOut(*sample, m, blocks_, reason)) {
        StopCounting(plan, reason);
      } else if (stopped_early) {
        // After an early stop the later blocks have no shape records, so an index can no longer be
        // made; going on would leave it incomplete.
        throw InvalidOperationError("skeleton sampling: the lower bound declined but the total did not");
      }
    }
    geometry.BlockCount = blocks_;
    geometry.Length = feed_->Length();
  }

  int32_t Blocks() const { return blocks_; }
  // Whether the shapes were counted to the end (pass 2 then runs).
  bool Counting() const { return counting_; }
  bool SampledOut() const { return sampled_out_; }
  SkeletonCounter& Shapes() { return shared_; }
  const WorkFile& Work() const { return work_; }
  // Valid only after OverBlocks or OverFeed has returned, since blocks_ sets the length and the
  // slots are filled by then.
  std::vector<BlockLineInfo> LineInfos() const { return line_slots_.ToArray(static_cast<size_t>(blocks_)); }
  std::vector<WorkPlace> WorkPlaces() const { return work_slots_.ToArray(static_cast<size_t>(blocks_)); }
  std::shared_ptr<SectionCollection::Slots<std::vector<uint8_t>>> MarkTables() const { return mark_slots_; }

 private:
  // Called only between rounds, when no worker runs. The counts in shared_ stay but go unused, as
  // Counting() is now false and pass 2 is skipped.
  void StopCounting(CollectionPlan& plan, const std::string& reason) {
    sampled_out_ = true;
    counting_ = false;
    plan.Declined = reason;
  }

  void Loop(int32_t workers, int32_t first, int32_t last) {
    PoolLoop(
        workers, first, last, [this] { return NewWorker(); }, [this](int32_t b, Worker& w) { Visit(b, w); },
        [this](Worker& w) { Absorb(w); });
  }

  void FromFeed(int32_t limit, int32_t workers, std::vector<Worker>& states) {
    SectionCollection::OnOwnThreads(
        [&](int32_t& item) {
          auto b = feed_->Next(limit, cancellation_);
          if (!b) return false;
          item = *b;
          return true;
        },
        workers, [&](int32_t w) { states[w] = NewWorker(); }, [&](int32_t b, int32_t w) { Visit(b, states[w]); },
        [&](int32_t w) { Absorb(states[w]); }, [&] { feed_->Close(); });
  }

  // Reads counting_ at the start of each round, so after a stop the new workers carry neither
  // counter nor compressor.
  Worker NewWorker() const {
    Worker w;
    if (counting_) {
      w.counter = std::make_unique<SkeletonCounter>(budget_);
      w.compressor = std::make_unique<ZstdBlockCompressor>(1);
    }
    return w;
  }

  // Handles one block on any thread. Line info and marks go to the block's own slots without the
  // lock; only the work file and its index of places need it.
  void Visit(int32_t b, Worker& w) {
    cancellation_.ThrowIfCancelled();
    std::span<uint8_t> entry;
    if (marks_) {
      auto& slot = mark_slots_->At(static_cast<size_t>(b));
      // Zeroed at full size before the walk, because the walker writes through a span of it and
      // the slot must not be resized afterwards.
      slot.assign(static_cast<size_t>(table_) + BlockMarks::kEntryExtra, 0);
      entry = slot;
    }
    const bool count_here = counting_ && w.counter;
    w.shapes.Reset();
    BlockLines::LineSink sink = [&w](std::string_view line, bool too_long) { w.shapes.AddLine(line, too_long); };
    BlockLineInfo info = walker_.Visit(b, count_here ? &sink : nullptr, entry);
    line_slots_.At(static_cast<size_t>(b)) = info;
    // The block is given back as soon as it has been walked, so the build need not wait for the
    // packing; what follows uses only the shapes.
    if (feed_) feed_->Done(b);
    if (!count_here) return;
    // Pass 2 pairs ids with lines by position, so a single line missed by the sink would shift
    // every id after it.
    if (info.Lines != w.shapes.LineCount())
      throw InvalidDataError("tnkz: line count mismatch while building the skeleton index");
    w.shapes.AddTo(*w.counter);
    int32_t raw = 0;
    std::vector<uint8_t> packed = w.shapes.Pack(*w.compressor, raw);
    // Packing is done before the lock is taken, so threads queue only for the append.
    std::lock_guard g(lock_);
    const int64_t at = work_.Append(packed);
    work_slots_.At(static_cast<size_t>(b)) = {at, static_cast<int32_t>(packed.size()), raw};
  }

  // The worker's counter and shared_ draw on the same budget, which lets the keys move over
  // instead of needing room twice. The lock matters for a feed, where workers finish on their own
  // threads.
  void Absorb(Worker& w) {
    w.compressor.reset();
    if (!w.counter) return;
    std::lock_guard g(lock_);
    shared_.Absorb(std::move(*w.counter));
    w.counter.reset();
  }

  const bool marks_;
  const int32_t table_;
  const CancellationToken& cancellation_;
  BlockFeed* const feed_;
  BlockLines walker_;
  SectionCollection::Slots<BlockLineInfo> line_slots_;
  SectionCollection::Slots<WorkPlace> work_slots_;
  std::shared_ptr<SectionCollection::Slots<std::vector<uint8_t>>> mark_slots_ =
      std::make_shared<SectionCollection::Slots<std::vector<uint8_t>>>();
  // Must stay declared before shared_, whose constructor takes it: members are initialized in
  // order of declaration.
  std::shared_ptr<SkeletonCounter::Budget> budget_ = std::make_shared<SkeletonCounter::Budget>();
  SkeletonCounter shared_;
  // Guards shared_ while workers merge, and work_ together with work_slots_.
  std::mutex lock_;
  WorkFile work_;
  // Workers read this without a lock; it changes only between rounds, when none of them is
  // running.
  bool counting_;
  bool sampled_out_ = false;
  int32_t blocks_ = 0;
};

// Where the lines of each block start, for both sections.
struct LineTables {
  std::vector<int32_t> Counts;
  std::vector<int64_t> FirstLines;
  std::vector<int64_t> FirstOffsets;
  std::vector<BlockMarks::BlockRow> Rows;
};

// `end` is the text's length: a block without lines starts where the next
// line does.
LineTables MakeLineTables(const std::vector<BlockLineInfo>& infos, int64_t end) {
  const auto n = static_cast<int32_t>(infos.size());
  LineTables t;
  t.Counts.resize(n);
  t.FirstLines.resize(n);
  t.FirstOffsets.resize(n);
  t.Rows.resize(n);
  int64_t total_lines = 0;
  for (int32_t b = 0; b < n; ++b) {
    t.Counts[b] = infos[b].Lines;
    t.FirstLines[b] = total_lines;
    total_lines += infos[b].Lines;
  }
  // Empty blocks at the very end have no next line, so they get the text's length and the total
  // line count.
  int64_t next_offset = end;
  int64_t next_line = total_lines;
  for (int32_t b = n - 1; b >= 0; --b) {
    if (infos[b].Lines > 0) {
      t.Rows[b] = {infos[b].First, t.FirstLines[b], infos[b].Last, t.FirstLines[b] + infos[b].Lines - 1};
      t.FirstOffsets[b] = infos[b].First;
      next_offset = infos[b].First;
      next_line = t.FirstLines[b];
    } else {
      t.Rows[b] = {next_offset, next_line, next_offset, next_line};
      t.FirstOffsets[b] = next_offset;
    }
  }
  return t;
}

struct SecondPassWorker {
  std::unique_ptr<ZstdBlockCompressor> compressor;
  std::unique_ptr<ZstdBlockDecompressor> decompressor;
};

// One block's column of shape ids, from its record in the work file.
std::vector<uint8_t> ShapeColumn(const WorkFile& work, const WorkPlace& place, int32_t count,
                                 const SkeletonDictionary& dictionary, SecondPassWorker& w) {
  std::vector<uint8_t> record(static_cast<size_t>(place.Stored));
  if (work.ReadAt(place.Offset, record.data(), record.size()) < record.size())
    throw IoError("skeleton work file: short read");
  std::vector<uint16_t> ids = BlockSkeletons::Remap(record, place.Unpacked, dictionary, *w.decompressor);
  // The ids must match the lines counted in pass 1, or the column would not fit the counts written
  // in the head.
  if (static_cast<int32_t>(ids.size()) != count)
    throw InvalidDataError("tnkz changed while building the skeleton index");
  std::vector<uint8_t> raw(2 * ids.size());
  for (size_t i = 0; i < ids.size(); ++i) le::Write<uint16_t>(&raw[2 * i], ids[i]);
  // Leaves room for data that does not shrink: 1,000 ids are 2,000 raw bytes and get 3,039. The
  // resize then cuts the column to what Wrap wrote.
  std::vector<uint8_t> column(raw.size() + raw.size() / 128 + 1'024);
  column.resize(w.compressor->Wrap(std::as_bytes(std::span(raw)), std::as_writable_bytes(std::span(column))));
  return column;
}

// What pass 2 made: the skeleton section, or why there is none.
struct SecondPassResult {
  std::optional<SkeletonIndex::BuildResult> Outcome;
  std::optional<TnkzExtras::Section> Section;
  double Seconds = 0;
};

// Pass 2: the shape ids of every block against the dictionary chosen from
// pass 1's counts. A dictionary that cannot be chosen declines the section.
SecondPassResult SecondPass(FirstPass& first, const LineTables& lines, int32_t workers,
                            const CancellationToken& cancellation, std::optional<std::string>& declined) {
  SecondPassResult out;
  SkeletonCounter& shared = first.Shapes();
  // Comes first because Coverage() and CoverageWithHeads() below report on this very choice.
  std::optional<SkeletonDictionary> dictionary = shared.BuildDictionary(SkeletonDictionary::kMaxKeys, 0.9);
  if (!dictionary) {
    declined = shared.Overflow() ? "too many skeletons" : "coverage " + Percent2(shared.Coverage()) + "% (below 90%)";
    out.Outcome = SkeletonIndex::BuildResult{false, *declined, shared.Total(), shared.Distinct(), 0, shared.Coverage(), 0, 0};
    return out;
  }
  // The clock starts after the dictionary is chosen and stops before serializing, so the time
  // covers only the work on the blocks.
  const SectionCollection::Stopwatch started = SectionCollection::Clock::now();
  const int32_t n = first.Blocks();
  // Shared with the section's writer, which runs after this function has returned. Threads fill
  // separate elements, so no lock is needed, and a block without lines keeps an empty column.
  auto columns = std::make_shared<std::vector<std::vector<uint8_t>>>(static_cast<size_t>(n));
  const std::vector<WorkPlace> places = first.WorkPlaces();
  PoolLoop(
      workers, 0, n,
      [] { return SecondPassWorker{std::make_unique<ZstdBlockCompressor>(3), std::make_unique<ZstdBlockDecompressor>()}; },
      [&](int32_t b, SecondPassWorker& w) {
        cancellation.ThrowIfCancelled();
        if (lines.Counts[b] == 0) return;
        (*columns)[b] = ShapeColumn(first.Work(), places[b], lines.Counts[b], *dictionary, w);
      },
      [](SecondPassWorker&) {});
  out.Seconds = Seconds(started);
  int64_t bytes = 0;
  auto head = std::make_shared<std::vector<uint8_t>>(
      SkeletonIndex::Serialize(*dictionary, lines.FirstLines, lines.FirstOffsets, lines.Counts, *columns, bytes));
  // The head describes the columns in block order, so they must be written in that order, right
  // after it.
  out.Section = TnkzExtras::Section{TnkzExtras::kSkeleton, [head, columns](TnkzExtras::Output& section) {
                                      section.Write(*head);
                                      for (const auto& c : *columns) section.Write(c);
                                    }};
  out.Outcome = SkeletonIndex::BuildResult{true,   "",    shared.Total(), shared.Distinct(), dictionary->Count(),
                                           shared.Coverage(), bytes, shared.CoverageWithHeads()};
  return out;
}

// The block-marks section, with its size told to `result`.
TnkzExtras::Section MarksSection(const FirstPass& first, int32_t table, const LineTables& lines,
                                 SectionCollection::Collected& result) {
  const int32_t n = first.Blocks();
  auto tables =
      std::make_shared<std::vector<std::vector<uint8_t>>>(first.MarkTables()->ToArray(static_cast<size_t>(n)));
  auto head = std::make_shared<std::vector<uint8_t>>(BlockMarks::SerializeHead(table, lines.Rows, *tables));
  // Widened to 64 bits before multiplying: a million blocks with 4,096-byte tables already exceed
  // 32 bits.
  result.MarkBytes = static_cast<int64_t>(n) * (table + BlockMarks::kEntryExtra) + static_cast<int64_t>(head->size());
  result.MarkTableBytes = table;
  return {TnkzExtras::kMarks, [head, tables](TnkzExtras::Output& out) {
            out.Write(*head);
            for (const auto& t : *tables) out.Write(t);
          }};
}

// One name, tab and value per line, times in seconds. Pass 2 shows as zero when it did not run.
TnkzExtras::Section BuildLogSection(double pass1, double pass2) {
  const std::string log = "built\t" + FormatIso7(NowTicks()) + "\npass1\t" + FormatFixed(pass1, 3) + "\npass2\t" +
                          FormatFixed(pass2, 3) + "\n";
  return {TnkzExtras::kBuildLog, [log](TnkzExtras::Output& out) { out.Write(log.data(), log.size()); }};
}

}  // namespace

// With a feed, geometry must come in with the block size and newline style set, and goes out with
// BOM length, block count and text length filled in.
SectionCollection::Collected SectionCollection::Collect(core::IByteSource& source, Geometry& geometry, const Options& options,
                                                const std::string& work_prefix, const CancellationToken& cancellation,
                                                BlockFeed* feed) {
  CollectionPlan plan = PlanCollection(source, geometry, options, cancellation, feed != nullptr);
  Collected result;
  // A declined skeleton alone does not end up here if marks can still be built. This path writes
  // no build log.
  if (!plan.Marks && !plan.Shapes) {
    if (feed) DrainShape(*feed, cancellation, geometry);
    if (plan.Declined) {
      result.Sections.push_back(Declined(*plan.Declined));
      result.Declined = plan.Declined;
    } else {
      result.Reason = "nothing to build";
    }
    result.Shape = geometry;
    return result;
  }

  const int32_t table = options.MarkTableBytes >= 1 ? options.MarkTableBytes
                                                    : BlockMarks::TableBytesFor(geometry.BlockSize);
  FirstPass first(source, geometry, plan, table, work_prefix, cancellation, feed);
  const Stopwatch pass1_started = Clock::now();
  if (feed) first.OverFeed(geometry, plan);
  else first.OverBlocks(geometry, plan);
  const double pass1 = Seconds(pass1_started);

  // Must follow pass 1, which is what sets geometry.Length for a feed.
  const LineTables lines = MakeLineTables(first.LineInfos(), feed ? geometry.Length : source.Length());
  SecondPassResult second;
  if (first.Counting()) second = SecondPass(first, lines, plan.Workers, cancellation, plan.Declined);

  // The skeleton section and the declined note exclude each other: pass 2 runs only while nothing
  // is declined, and it makes a section or sets a reason. The sections own their data, so they
  // outlive `first` and its work file.
  if (second.Section) result.Sections.push_back(std::move(*second.Section));
  if (plan.Declined) result.Sections.push_back(Declined(*plan.Declined));
  if (plan.Marks) result.Sections.push_back(MarksSection(first, table, lines, result));
  result.Sections.push_back(BuildLogSection(pass1, second.Seconds));
  result.Skeleton = second.Outcome;
  result.Declined = plan.Declined;
  result.Pass1 = pass1;
  result.Pass2 = second.Seconds;
  result.SampledOut = first.SampledOut();
  result.Shape = geometry;
  return result;
}

}  // namespace tarnik::qor
