// The two-pass collection of a container's extra sections.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>

#include "container/block_feed.h"
#include "container/format/block_lines.h"
#include "container/format/block_marks.h"
#include "container/sections/block_skeletons.h"
#include "container/sections/extra_sections.h"
#include "container/sections/skeleton_counter.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_layout.h"
#include "container/format/zstd_block_compressor.h"
#include "container/format/zstd_block_decompressor.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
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

constexpr int32_t kSampleBlocks = 16;
constexpr int32_t kAllBlocks = INT32_MAX;

double Seconds(ExtraSections::Stopwatch since) {
  return std::chrono::duration<double>(ExtraSections::Clock::now() - since).count();
}

// The per-block shape records between the passes, in a file that has no
// name: it disappears with its descriptor on every path, and the clean-up of
// a concurrent build can never take it away.
class WorkFile {
 public:
  explicit WorkFile(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) core::ThrowForErrno(errno, "cannot create", path);
    ::unlink(path.c_str());
  }
  ~WorkFile() { ::close(fd_); }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // Appends under the caller's lock; returns where the record went.
  int64_t Append(std::span<const uint8_t> bytes) {
    const int64_t at = end_;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, at + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        core::ThrowForErrno(errno, "cannot write", "skeleton work file");
      }
      done += static_cast<size_t>(n);
    }
    end_ += static_cast<int64_t>(bytes.size());
    return at;
  }
  size_t ReadAt(int64_t offset, uint8_t* destination, size_t size) const {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd_, destination + done, size - done, offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        core::ThrowForErrno(errno, "cannot read", "skeleton work file");
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_ = -1;
  int64_t end_ = 0;
};

struct WorkPlace {
  int64_t Offset = 0;
  int32_t Stored = 0;
  int32_t Unpacked = 0;
};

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
  std::vector<std::optional<decltype(init())>> locals(static_cast<size_t>(std::max(threads, 1)));
  FanOut().OnArena(threads, static_cast<size_t>(last - first), [&](size_t k, size_t slot) {
    auto& local = locals[slot];
    if (!local) local.emplace(init());
    body(first + static_cast<int32_t>(k), *local);
  });
  for (auto& local : locals)
    if (local) final(*local);
}

}  // namespace

ExtraSections::Geometry ExtraSections::Geometry::Of(const TnkzLayout& layout) {
  return {layout.BlockSize, layout.BlockCount, layout.BomLength, layout.Newline, layout.SourceLength};
}

TnkzExtras::Section ExtraSections::Declined(const std::string& reason) {
  std::string text = "skeleton\t" + reason;
  return {TnkzExtras::kDeclined, [text](TnkzExtras::Output& out) { out.Write(text.data(), text.size()); }};
}

bool ExtraSections::SampledOut(const SkeletonCounter& counter, int32_t sampled, int32_t total, std::string& reason) {
  SkeletonCounter copy(counter);
  const int64_t budget = std::max<int64_t>(1, static_cast<int64_t>(sampled) * SkeletonDictionary::kMaxKeys / total);
  if (copy.BuildDictionary(static_cast<int32_t>(budget), 0.8)) return false;
  reason = copy.Overflow() ? "too many skeletons"
                           : "coverage " + Percent2(copy.Coverage()) + "% in the first " + std::to_string(sampled) +
                                 " blocks (below 80 %)";
  return true;
}

void ExtraSections::OnOwnThreads(const std::function<bool(int32_t&)>& next, int32_t workers,
                                 const std::function<void(int32_t)>& init,
                                 const std::function<void(int32_t, int32_t)>& body,
                                 const std::function<void(int32_t)>& final, const std::function<void()>& on_failure) {
  std::mutex lock;
  FanOut tasks;
  if (on_failure) tasks.OnStop(on_failure);
  const auto count = static_cast<size_t>(std::max(1, workers));
  auto worker = [&](size_t task) {
    const auto w = static_cast<int32_t>(task);
    init(w);
    tasks.Guard(task, [&] {
      for (;;) {
        int32_t item;
        {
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

void ExtraSections::DrainShape(BlockFeed& feed, const CancellationToken& cancellation, Geometry& geometry) {
  while (auto b = feed.Next(kAllBlocks, cancellation)) feed.Done(*b);
  geometry.BlockCount = feed.BlockCount();
  geometry.Length = feed.Length();
}

ExtraSections::Collected ExtraSections::Collect(core::IByteSource& source, Geometry& geometry, const Options& options,
                                                const std::string& work_path, const CancellationToken& cancellation,
                                                BlockFeed* feed) {
  const int32_t workers = options.Workers >= 1 ? options.Workers : ProcessorCount();
  if (options.MarkTableBytes >= 1 && !BlockMarks::IsValidTableBytes(options.MarkTableBytes))
    throw ArgumentOutOfRangeError("MarkTableBytes", "table bytes must be a power of two from 256 to 32,768");

  // Set-up: what can be collected from this text.
  core::DetectedEncoding detected =
      core::EncodingDetector::DetectAsync(source, core::EncodingDetector::kEncodingSample, cancellation);
  if (feed) geometry.BomLength = detected.BomLength;
  const bool utf8 = detected.Encoding->CodePage() == 65001;
  const bool cr = geometry.Newline == core::NewlineStyle::Cr;
  const bool marks_possible = utf8 && !cr && geometry.BomLength == detected.BomLength;
  std::optional<std::string> declined;
  if (options.Skeleton) {
    if (cr) declined = "CR newlines";
    else if (!utf8) declined = "not UTF-8";
    else if (geometry.BomLength != detected.BomLength) declined = "BOM mismatch";
  }
  const bool shapes_at_start = options.Skeleton && !declined;
  const bool marks = marks_possible && options.Marks.value_or(BlockMarks::Enabled());

  Collected result;
  if (!marks && !shapes_at_start) {
    if (feed) DrainShape(*feed, cancellation, geometry);
    if (declined) {
      result.Sections.push_back(Declined(*declined));
      result.Declined = declined;
    } else {
      result.Reason = "nothing to build";
    }
    result.Shape = geometry;
    return result;
  }

  // Pass 1: every block once, for lines, marks and shapes.
  const int32_t table = options.MarkTableBytes >= 1 ? options.MarkTableBytes
                                                    : BlockMarks::TableBytesFor(geometry.BlockSize);
  BlockLines walker(source, geometry.BomLength, geometry.BlockSize);
  Slots<BlockLineInfo> line_slots;
  Slots<WorkPlace> work_slots;
  auto mark_slots = std::make_shared<Slots<std::vector<uint8_t>>>();
  auto budget = std::make_shared<SkeletonCounter::Budget>();
  SkeletonCounter shared(budget);
  std::mutex lock;
  WorkFile work(work_path);
  bool counting = shapes_at_start;
  const Stopwatch pass1_started = Clock::now();

  auto init = [&]() {
    Worker w;
    if (counting) {
      w.counter = std::make_unique<SkeletonCounter>(budget);
      w.compressor = std::make_unique<ZstdBlockCompressor>(1);
    }
    return w;
  };
  auto body = [&](int32_t b, Worker& w) {
    cancellation.ThrowIfCancelled();
    std::span<uint8_t> entry;
    if (marks) {
      auto& slot = mark_slots->At(static_cast<size_t>(b));
      slot.assign(static_cast<size_t>(table) + BlockMarks::kEntryExtra, 0);
      entry = slot;
    }
    const bool count_here = counting && w.counter;
    w.shapes.Reset();
    BlockLines::LineSink sink = [&w](std::string_view line, bool too_long) { w.shapes.AddLine(line, too_long); };
    BlockLineInfo info = walker.Visit(b, count_here ? &sink : nullptr, entry);
    line_slots.At(static_cast<size_t>(b)) = info;
    if (feed) feed->Done(b);
    if (!count_here) return;
    if (info.Lines != w.shapes.LineCount())
      throw InvalidDataError("tnkz: line count mismatch while building the skeleton index");
    w.shapes.AddTo(*w.counter);
    int32_t raw = 0;
    std::vector<uint8_t> packed = w.shapes.Pack(*w.compressor, raw);
    std::lock_guard g(lock);
    const int64_t at = work.Append(packed);
    work_slots.At(static_cast<size_t>(b)) = {at, static_cast<int32_t>(packed.size()), raw};
  };
  auto final = [&](Worker& w) {
    w.compressor.reset();
    if (!w.counter) return;
    std::lock_guard g(lock);
    shared.Absorb(std::move(*w.counter));
    w.counter.reset();
  };

  bool sampled_out = false;
  int32_t n = 0;
  if (!feed) {
    n = geometry.BlockCount;
    const int32_t m = std::min(n, kSampleBlocks);
    PoolLoop(workers, 0, m, init, body, final);
    if (counting && m < n) {
      std::string reason;
      if (SampledOut(shared, m, n, reason)) {
        sampled_out = true;
        counting = false;
        declined = reason;
      }
    }
    PoolLoop(workers, m, n, init, body, final);
  } else {
    std::vector<Worker> states(static_cast<size_t>(std::max(1, workers)));
    auto run = [&](int32_t limit) {
      OnOwnThreads(
          [&](int32_t& item) {
            auto b = feed->Next(limit, cancellation);
            if (!b) return false;
            item = *b;
            return true;
          },
          workers, [&](int32_t w) { states[w] = init(); }, [&](int32_t b, int32_t w) { body(b, states[w]); },
          [&](int32_t w) { final(states[w]); }, [&] { feed->Close(); });
    };
    run(kSampleBlocks);
    std::optional<SkeletonCounter> sample;
    bool stopped_early = false;
    if (counting) {
      sample.emplace(shared);
      const int32_t e = std::max(feed->AtLeast(kSampleBlocks + 1, cancellation), feed->MinimumBlocks());
      std::string ignored;
      if (e >= kSampleBlocks + 1 && SampledOut(*sample, kSampleBlocks, e, ignored)) {
        counting = false;
        stopped_early = true;
      }
    }
    run(kAllBlocks);
    n = feed->BlockCount();
    if (shapes_at_start) {
      const int32_t m = std::min(n, kSampleBlocks);
      std::string reason;
      if (m < n && SampledOut(*sample, m, n, reason)) {
        sampled_out = true;
        counting = false;
        declined = reason;
      } else if (stopped_early) {
        throw InvalidOperationError("skeleton sampling: the lower bound declined but the total did not");
      }
    }
    geometry.BlockCount = n;
    geometry.Length = feed->Length();
  }
  const double pass1 = Seconds(pass1_started);

  // Between the passes: where lines start, for both sections.
  std::vector<BlockLineInfo> infos = line_slots.ToArray(static_cast<size_t>(n));
  std::vector<int32_t> line_counts(n);
  std::vector<int64_t> first_lines(n), first_offsets(n);
  int64_t total_lines = 0;
  for (int32_t b = 0; b < n; ++b) {
    line_counts[b] = infos[b].Lines;
    first_lines[b] = total_lines;
    total_lines += infos[b].Lines;
  }
  std::vector<BlockMarks::BlockRow> rows(n);
  int64_t next_offset = feed ? geometry.Length : source.Length();
  int64_t next_line = total_lines;
  for (int32_t b = n - 1; b >= 0; --b) {
    if (infos[b].Lines > 0) {
      rows[b] = {infos[b].First, first_lines[b], infos[b].Last, first_lines[b] + infos[b].Lines - 1};
      first_offsets[b] = infos[b].First;
      next_offset = infos[b].First;
      next_line = first_lines[b];
    } else {
      rows[b] = {next_offset, next_line, next_offset, next_line};
      first_offsets[b] = next_offset;
    }
  }

  // Pass 2: shape ids per block, against the chosen dictionary.
  double pass2 = 0;
  std::optional<SkeletonIndex::BuildResult> outcome;
  std::optional<TnkzExtras::Section> skeleton_section;
  if (counting) {
    std::optional<SkeletonDictionary> dictionary = shared.BuildDictionary(SkeletonDictionary::kMaxKeys, 0.9);
    if (!dictionary) {
      declined = shared.Overflow() ? "too many skeletons" : "coverage " + Percent2(shared.Coverage()) + "% (below 90%)";
      outcome = SkeletonIndex::BuildResult{false, *declined, shared.Total(), shared.Distinct(), 0, shared.Coverage(), 0, 0};
    } else {
      const Stopwatch pass2_started = Clock::now();
      auto columns = std::make_shared<std::vector<std::vector<uint8_t>>>(static_cast<size_t>(n));
      std::vector<WorkPlace> places = work_slots.ToArray(static_cast<size_t>(n));
      struct Pass2Worker {
        std::unique_ptr<ZstdBlockCompressor> compressor;
        std::unique_ptr<ZstdBlockDecompressor> decompressor;
      };
      PoolLoop(
          workers, 0, n,
          [] {
            return Pass2Worker{std::make_unique<ZstdBlockCompressor>(3), std::make_unique<ZstdBlockDecompressor>()};
          },
          [&](int32_t b, Pass2Worker& w) {
            cancellation.ThrowIfCancelled();
            const int32_t count = line_counts[b];
            if (count == 0) return;
            const WorkPlace& place = places[b];
            std::vector<uint8_t> record(static_cast<size_t>(place.Stored));
            if (work.ReadAt(place.Offset, record.data(), record.size()) < record.size())
              throw IoError("skeleton work file: short read");
            std::vector<uint16_t> ids =
                BlockSkeletons::Remap(record, place.Unpacked, *dictionary, *w.decompressor);
            if (static_cast<int32_t>(ids.size()) != count)
              throw InvalidDataError("tnkz changed while building the skeleton index");
            std::vector<uint8_t> raw(2 * ids.size());
            for (size_t i = 0; i < ids.size(); ++i) le::Write<uint16_t>(&raw[2 * i], ids[i]);
            std::vector<uint8_t> column(raw.size() + raw.size() / 128 + 1'024);
            column.resize(w.compressor->Wrap(std::as_bytes(std::span(raw)), std::as_writable_bytes(std::span(column))));
            (*columns)[b] = std::move(column);
          },
          [](Pass2Worker&) {});
      pass2 = Seconds(pass2_started);
      int64_t bytes = 0;
      auto head = std::make_shared<std::vector<uint8_t>>(
          SkeletonIndex::Serialize(*dictionary, first_lines, first_offsets, line_counts, *columns, bytes));
      skeleton_section = TnkzExtras::Section{TnkzExtras::kSkeleton, [head, columns](TnkzExtras::Output& out) {
                                               out.Write(*head);
                                               for (const auto& c : *columns) out.Write(c);
                                             }};
      outcome = SkeletonIndex::BuildResult{true,   "",    shared.Total(), shared.Distinct(), dictionary->Count(),
                                           shared.Coverage(), bytes, shared.CoverageWithHeads()};
    }
  }

  if (skeleton_section) result.Sections.push_back(std::move(*skeleton_section));
  if (declined) result.Sections.push_back(Declined(*declined));
  if (marks) {
    auto tables = std::make_shared<std::vector<std::vector<uint8_t>>>(mark_slots->ToArray(static_cast<size_t>(n)));
    auto head = std::make_shared<std::vector<uint8_t>>(BlockMarks::SerializeHead(table, rows, *tables));
    result.MarkBytes = static_cast<int64_t>(n) * (table + BlockMarks::kEntryExtra) + static_cast<int64_t>(head->size());
    result.MarkTableBytes = table;
    result.Sections.push_back({TnkzExtras::kMarks, [head, tables](TnkzExtras::Output& out) {
                                 out.Write(*head);
                                 for (const auto& t : *tables) out.Write(t);
                               }});
  }
  const std::string log = "built\t" + FormatIso7(NowTicks()) + "\npass1\t" + FormatFixed(pass1, 3) + "\npass2\t" +
                          FormatFixed(pass2, 3) + "\n";
  result.Sections.push_back({TnkzExtras::kBuildLog, [log](TnkzExtras::Output& out) { out.Write(log.data(), log.size()); }});
  result.Skeleton = outcome;
  result.Declined = declined;
  result.Pass1 = pass1;
  result.Pass2 = pass2;
  result.SampledOut = sampled_out;
  result.Shape = geometry;
  return result;
}

}  // namespace tarnik::qor
