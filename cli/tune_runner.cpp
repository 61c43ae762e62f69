/*
 * Measures how fast a file is searched at rising thread counts and picks the smallest count that
 * comes close to the best. Run takes a sample, the caller's file or a generated one, times the
 * medium on bytes it has not yet scanned, warms the cache, and then times the scan several times
 * for each step of the ladder. Format turns the result into the report, in Japanese or English.
 * The order inside Run matters: the medium is timed before the scans, and one-thread scans before
 * and after the ladder show whether the machine was steady.
 */
#include "cli/tune_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/search/raw_grep.h"
#include "core/search/search_options.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "runtime/buffer_pool.h"
#include "runtime/errno_error.h"
#include "runtime/fan_out.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/system_info.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::cli {
namespace {

constexpr int64_t kMiB = 1'048'576;
constexpr int64_t kGiB = 1'073'741'824;
// The same 2^30 as kGiB, as a double: speeds labelled GB/s count in this unit.
constexpr double kGb = 1073741824.0;

using Clock = std::chrono::steady_clock;

// The floor of one microsecond keeps the speed divisions finite when hardly any time has passed.
double Seconds(Clock::time_point since) {
  return std::max(std::chrono::duration<double>(Clock::now() - since).count(), 1e-6);
}

// One slice of a file through a handle of its own, read front to back.
class FileSlice final : public core::IByteSource {
 public:
  // Each slice opens the file itself, so threads share no descriptor, and the kernel is told that
  // the range will be read in order.
  FileSlice(const std::string& path, int64_t start, int64_t length)
      : file_(PosixFile::OpenRead(path)), start_(start), length_(length) {
    ::posix_fadvise(file_.Fd(), start, length, POSIX_FADV_SEQUENTIAL);
  }
  int64_t Length() const override { return length_; }
  // Offsets count from the start of the slice. Reading at or past its end gives 0, and a request
  // is cut at the end so that no slice reads into the next. The 1 GiB cap keeps the count within
  // the int32_t returned; fewer bytes than asked may come back.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    if (offset >= length_) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(destination.size()), length_ - offset));
    const ssize_t n = file_.ReadSomeAt(start_ + offset, destination.data(), std::min<size_t>(want, 1u << 30));
    if (n < 0) ThrowForErrno(errno, "read", "tune sample");
    return static_cast<int32_t>(n);
  }

 private:
  PosixFile file_;
  int64_t start_;
  int64_t length_;
};

// The generated sample goes when the measurement ends, however it ends.
class SampleFile {
 public:
  explicit SampleFile(std::string path) : path_(std::move(path)) {}
  // Removal reports into an error_code, because a destructor that runs during another exception
  // must not throw. An empty path means the file was released.
  ~SampleFile() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;
  const std::string& Path() const { return path_; }
  // The file stays; whoever takes the path removes it.
  std::string Release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// Text already as wide as asked is returned whole, never cut.
std::string PadLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string Gib(int64_t bytes) { return FormatF1(static_cast<double>(bytes) / kGb); }

}  // namespace

std::string TuneRunner::Row::ToString() const {
  return "Row { Threads = " + std::to_string(Threads) + ", GbPerSec = " + FormatF2(GbPerSec) +
         ", SpreadPercent = " + FormatF2(SpreadPercent) + " }";
}

// A missing disk speed prints as nothing after the equals sign.
std::string TuneRunner::Result::ToString() const {
  std::string rows;
  for (const Row& row : Rows) rows += (rows.empty() ? "" : ", ") + row.ToString();
  return "Result { Rows = [" + rows + "], Recommended = " + std::to_string(Recommended) +
         ", AllSame = " + (AllSame ? "True" : "False") +
         ", DiskGbPerSec = " + (DiskGbPerSec ? FormatF2(*DiskGbPerSec) : "") +
         ", MeasuredBytes = " + std::to_string(MeasuredBytes) + ", Busy = " + (Busy ? "True" : "False") +
         ", OnMemory = " + (OnMemory ? "True" : "False") + ", MemoryBudget = " + std::to_string(MemoryBudget) + " }";
}

// Powers of two up to n, then n itself if it is not one, then up to four further doublings, none
// above 64, to show whether the curve is really flat. For n = 6 this gives 1, 2, 4, 6, 8, 16, 32,
// 64; for n = 8 it gives 1, 2, 4, 8, 16, 32, 64. An n below 1 counts as 1.
std::vector<int32_t> TuneRunner::Ladder(int32_t n) {
  n = std::max(n, 1);
  std::vector<int32_t> ladder;
  int32_t power = 1;
  for (; power <= n; power *= 2) ladder.push_back(power);
  if (ladder.back() != n) ladder.push_back(n);
  for (int extra = 0; extra < 4 && power <= 64; ++extra, power *= 2) ladder.push_back(power);
  return ladder;
}

// When the system gives no usable figure, 2 GiB is assumed, which makes a budget of 1 GiB.
int64_t TuneRunner::AvailableMemory() {
  const int64_t available = AvailableMemoryBytes();
  return available > 0 ? available : 2 * kGiB;
}

// Half the memory, held between 256 MiB and 4 GiB: 6 GiB gives 3 GiB, 16 GiB gives 4 GiB, and 100
// MiB still gives 256 MiB.
int64_t TuneRunner::MemoryBudget(std::optional<int64_t> given) {
  const int64_t memory = given ? *given : AvailableMemory();
  return std::clamp<int64_t>(memory / 2, 256 * kMiB, 4 * kGiB);
}

// Greps the first `bytes` bytes with one slice per thread and returns the overall speed by
// wall-clock time, opening the slices included. A line cut by a slice border is seen as two
// pieces, which does not matter here because the hits are thrown away.
double TuneRunner::ScanPlain(const std::string& path, int64_t bytes, int32_t threads,
                             const CancellationToken& cancel, const core::SearchSettings& settings) {
  threads = std::max(threads, 1);
  const core::SearchOptions options{kPattern, false, false, std::nullopt, settings};
  // The hits are not wanted: only the time the grep takes.
  struct Ignore {
    void Hit(const core::LineHit&) {}
  };
  // Slices of nothing (more threads than bytes) start no thread.
  std::vector<std::pair<int64_t, int64_t>> slices;
  // One slice ends exactly where the next begins, so nothing is read twice or left out: 10 bytes
  // on 4 threads give 0-2, 2-5, 5-7 and 7-10.
  for (int32_t i = 0; i < threads; ++i) {
    const int64_t from = bytes * i / threads;
    const int64_t to = bytes * (i + 1) / threads;
    if (to > from) slices.emplace_back(from, to);
  }
  const Clock::time_point started = Clock::now();
  FanOut().OnThreads(slices.size(), slices.size(), [&](size_t i) {
    const auto [from, to] = slices[i];
    FileSlice slice(path, from, to - from);
    core::RawGrep::Scan scan;
    scan.Source = &slice;
    scan.Encoding = &core::TextEncoding::Utf8();
    scan.Options = options;
    Ignore ignore;
    core::RawGrep::RunAsync(scan, ignore, cancel);
  });
  const double seconds = Seconds(started);
  return static_cast<double>(bytes) / kGb / seconds;
}

// posix_fadvise returns its error number directly instead of setting errno, so 0 is the success
// case. The call is advice: pages may stay cached even then.
bool TuneRunner::TrySetNoCache(int fd, int64_t offset, int64_t length) {
  return ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED) == 0;
}

// Times plain sequential reads of up to 1 GiB starting at `offset`, which Run sets just behind the
// span it will scan. Returns nothing when the size cannot be read, when fewer than 128 MiB lie
// behind the offset, or when the speed is too high to be the medium's.
std::optional<double> TuneRunner::MeasureDisk(const std::string& path, int64_t offset, const Progress& progress,
                                              const CancellationToken& cancel) {
  std::error_code ec;
  const auto length = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return std::nullopt;
  const int64_t span = std::min(length - offset, kGiB);
  if (span < 128 * kMiB) return std::nullopt;
  if (progress) progress("媒体の速さを測っています…");
  const PosixFile file = PosixFile::OpenRead(path);
  ::posix_fadvise(file.Fd(), offset, span, POSIX_FADV_SEQUENTIAL);
  // Cached pages are dropped before the clock starts; otherwise memory would be timed instead of
  // the medium.
  TrySetNoCache(file.Fd(), offset, span);
  PooledBuffer buffer = BufferPool::Shared().Rent(4 * kMiB);
  int64_t read = 0;
  const Clock::time_point started = Clock::now();
  while (read < span) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(4 * kMiB, span - read));
    // The cancellation is seen before every read, one a signal broke off too.
    const ssize_t n = file.ReadSomeAt(offset + read, buffer.data(), want, cancel);
    if (n < 0) ThrowForErrno(errno, "read", path);
    // The file may have become shorter since its size was taken. The speed is worked out from the
    // bytes really read.
    if (n == 0) break;
    read += n;
  }
  const double speed = static_cast<double>(read) / kGb / Seconds(started);
  // Faster than any storage: the bytes came from a cache after all.
  if (speed > 8.0) return std::nullopt;
  return speed;
}

// Writes 1024 blocks of 1 MiB, so 1 GiB in all, under a random name in the temporary folder. The
// caller owns the file and must remove it.
std::string TuneRunner::GenerateSample(const CancellationToken& cancel) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tarnik-tune-" + RandomHex(4) + ".log")).string();
  static constexpr char kLine[] =
      "2026-09-22T00:00:00Z INFO dev0 code=200 event=heartbeat seq=000000 payload=xxxxxxxxxxxxxxxxxxxx\n";
  constexpr size_t kLineBytes = sizeof kLine - 1;
  static_assert(kLineBytes == 96);
  std::string block(static_cast<size_t>(kMiB), '\0');
  // Only whole 96-byte lines are copied, 10922 of them to a block.
  for (size_t at = 0; at + kLineBytes <= block.size(); at += kLineBytes) std::memcpy(block.data() + at, kLine, kLineBytes);
  // The guard stands before the file is created, so a cancelled or failed write leaves no partial
  // file. The inner scope closes the stream before the path is released.
  SampleFile partial(path);
  {
    core::FileOutputStream out(path, 0600);
    for (int i = 0; i < 1024; ++i) {
      cancel.ThrowIfCancelled();
      out.Write(block);
    }
    out.Close();
  }
  return partial.Release();
}

// An empty scan function means ScanPlain. Exceptions from the scan pass through, and a generated
// sample is still removed because its guard lives as long as this call.
TuneRunner::Result TuneRunner::Run(const std::optional<std::string>& sample_path, int32_t thread_ceiling,
                                   const Progress& progress, const CancellationToken& cancel,
                                   const ScanFunction& scan_function, double scale) {
  const ScanFunction scan = scan_function ? scan_function : ScanFunction([](const std::string& path, int64_t bytes,
                                                                             int32_t threads,
                                                                             const CancellationToken& cancel) {
    return ScanPlain(path, bytes, threads, cancel);
  });
  std::optional<SampleFile> generated;
  if (!sample_path) generated.emplace(GenerateSample(cancel));
  const std::string path = sample_path ? *sample_path : generated->Path();

  Result result;
  result.MemoryBudget = MemoryBudget();
  std::error_code ec;
  const auto length = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) throw IoError("Cannot read the file: " + path);
  int64_t size = length;
  // A file above 512 MiB is scanned over at most its first half, so that unscanned bytes remain
  // for MeasureDisk. The generated 1 GiB gives 512 MiB; a 20 GiB file gives 4 GiB before the
  // memory budget is applied.
  if (size > 512 * kMiB) size = std::min(size / 2, 4 * kGiB);
  result.MeasuredBytes = std::min(result.MemoryBudget, size);
  if (result.MeasuredBytes < 1) throw InvalidDataError("測る中身がありません（ファイルが空です）");
  const int64_t bytes = result.MeasuredBytes;

  std::optional<double> disk;
  // Only a given file is timed on its medium, and before the warming scan. A generated sample has
  // just been written, so its pages may still be in memory.
  if (sample_path) disk = MeasureDisk(path, bytes, progress, cancel);

  if (progress) progress("キャッシュに載せています…");
  // The first scan only fills the cache and its speed is dropped. The second is the one-thread
  // baseline for OnMemory and Busy.
  scan(path, bytes, 1, cancel);
  const double first = scan(path, bytes, 1, cancel);

  // The medium's speed is brought to the scan's scale before the two are compared and reported.
  // With a scaled speed of 2.0, a baseline above 2.6 counts as coming from memory; without a disk
  // speed, memory is assumed.
  if (disk) disk = *disk * scale;
  result.DiskGbPerSec = disk;
  result.OnMemory = !disk || *disk <= 0 || first > 1.3 * *disk;

  for (const int32_t threads : Ladder(thread_ceiling)) {
    cancel.ThrowIfCancelled();
    std::vector<double> speeds;
    for (int run = 0; run < kRuns; ++run) speeds.push_back(scan(path, bytes, threads, cancel));
    // Sorting gives the median, which one disturbed run cannot drag away, and puts the extremes at
    // the ends. The spread is half their distance as a percentage of the median: 1.8, 2.0 and 2.2
    // give 10%.
    std::sort(speeds.begin(), speeds.end());
    const double median = speeds[speeds.size() / 2];
    const double spread = median > 0 ? (speeds.back() - speeds.front()) * 0.5 / median * 100.0 : 0.0;
    result.Rows.push_back({threads, median, spread});
    if (progress) {
      progress("  " + PadLeft(std::to_string(threads), 4) + " スレッド  " + FormatF2(median) + " GB/s  ±" +
               FormatFixed(spread, 0) + "%");
    }
  }

  // Repeats the baseline after the ladder. From 2.0, a last speed of 1.4 is off by 0.6, more than
  // the 0.5 allowed, and marks the machine as busy.
  const double last = scan(path, bytes, 1, cancel);
  result.Busy = first > 0 && std::abs(last - first) > 0.25 * first;

  // Rows above the ceiling are for reference only and take no part in the best speed or the
  // recommendation.
  double best = 0;
  for (const Row& row : result.Rows)
    if (row.Threads <= thread_ceiling) best = std::max(best, row.GbPerSec);
  const Row* first_row = nullptr;
  for (const Row& row : result.Rows) {
    if (row.Threads <= thread_ceiling) {
      first_row = &row;
      break;
    }
  }
  // If the lowest count already gives more than 80% of the best, more threads are not held to be
  // worth it and 1 is recommended.
  result.AllSame = best > 0 && first_row != nullptr && first_row->GbPerSec > 0.8 * best;
  result.Recommended = 1;
  if (!result.AllSame) {
    // Rows stand in rising order, so the first within 5% of the best is the smallest such count.
    // With 1.0, 1.9, 3.9 and 4.0 for 1, 2, 4 and 8 threads, the bar is 3.8 and 4 is chosen.
    for (const Row& row : result.Rows) {
      if (row.Threads <= thread_ceiling && row.GbPerSec >= 0.95 * best) {
        result.Recommended = row.Threads;
        break;
      }
    }
  }
  return result;
}

// Builds the whole report as one string, each line ended by a newline. `processors` should be the
// ceiling given to Run, since the best speed is worked out again here under that limit.
std::string TuneRunner::Format(const Result& result, bool japanese, const std::string& sample_name,
                               int32_t processors, const std::string& scan_label) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  const std::string runs = std::to_string(kRuns);
  const std::string measured = Gib(result.MeasuredBytes);
  line(japanese ? "  対象: " + sample_name + " の先頭 " + measured + " GiB ／ 各" + runs + "回"
                : "  Target: the first " + measured + " GiB of " + sample_name + " / " + runs + " runs each");
  if (result.MemoryBudget > 0) {
    // Reaching the budget is taken as the sign that it limited the span.
    const bool trimmed = result.MeasuredBytes >= result.MemoryBudget;
    line(japanese ? "  メモリに載ると見た大きさ: " + Gib(result.MemoryBudget) + " GiB" +
                        (trimmed ? "（測る量をこれに合わせました）" : "")
                  : "  Assumed to fit in memory: " + Gib(result.MemoryBudget) + " GiB" +
                        (trimmed ? " (the measured span was trimmed to this)" : ""));
  }
  line((japanese ? "  論理プロセッサ: " : "  Logical processors: ") + std::to_string(processors));
  if (!scan_label.empty()) line((japanese ? "  測った処理: " : "  Measured: ") + scan_label);
  line("");
  line(japanese ? "   スレッド   速度        ばらつき" : "   threads    speed       spread");

  double best = 0;
  for (const Row& row : result.Rows)
    if (row.Threads <= processors) best = std::max(best, row.GbPerSec);
  bool beyond = false;
  for (const Row& row : result.Rows) {
    // The divider is printed once, before the first row above the processor count; with 8
    // processors that is the row for 16.
    if (row.Threads > processors && !beyond) {
      beyond = true;
      line(japanese ? "  ── ここから先は論理プロセッサ超え（参考・本当に頭打ちかの確認） ──"
                    : "  -- beyond the logical processors (reference: is it really flat?) --");
    }
    std::string mark;
    if (row.Threads == result.Recommended) {
      // Apart from the recommended row, only higher counts within the processors that also reach
      // 95% of the best get a mark. A higher count that fell back below that stays unmarked.
      mark = japanese ? "  ← 勧める本数" : "  <- recommended";
    } else if (row.Threads <= processors && row.GbPerSec >= 0.95 * best && row.Threads > result.Recommended) {
      mark = japanese ? "  ← 頭打ち" : "  <- no further gain";
    }
    line("   " + PadLeft(std::to_string(row.Threads), 7) + "  " + PadLeft(FormatF2(row.GbPerSec), 6) + " GB/s   ±" +
         PadLeft(FormatFixed(row.SpreadPercent, 0), 2) + "%" + mark);
  }
  line("");
  if (result.Busy) {
    line(japanese ? "  ※ 測っている間に速さが揺れました。ほかの処理が走っていないときに測り直してください"
                  : "  Note: the speed moved while measuring. Try again when the machine is idle.");
  }
  // Run clears OnMemory only when a disk speed was measured and the baseline did not clearly beat
  // it.
  if (!result.OnMemory) {
    line(japanese ? "  ※ 測った範囲がメモリに載りませんでした。これは<媒体律速>の値で、スレッド数を増やしても伸びません。\n"
                    "     メモリに載る大きさのファイルで測り直すと、CPU 側の伸び方が分かります"
                  : "  Note: the measured span did not stay in memory, so this is a *medium-bound* result and more "
                    "threads cannot help.\n     Measure a file that fits in memory to see how the CPU side scales.");
  }
  const std::string n = std::to_string(result.Recommended);
  if (result.AllSame) {
    line(japanese ? "  この機械では、スレッド数を増やしても変わりません（どれでも同じです）"
                  : "  On this machine the thread count does not matter (any value behaves the same).");
    if (result.DiskGbPerSec) {
      const double m = *result.DiskGbPerSec;
      // The scan counts as faster only with a clear margin: against a best of 4.0, a medium below
      // 3.2 puts the limit on the CPU and memory side.
      const bool faster = m < 0.8 * best;
      line(japanese ? "  （媒体は " + FormatF2(m) + " GB/s・参考。" +
                          (faster ? "走査はそれより速いので、止まっているのは CPU・メモリの側です）"
                                  : "走査は媒体と同じくらいなので、媒体で頭打ちです）")
                    : "  (the medium reads at " + FormatF2(m) + " GB/s — " +
                          (faster ? "the scan is faster than that, so the limit is the CPU/memory side)"
                                  : "the scan matches it, so the medium is the limit)"));
    }
  } else if (result.DiskGbPerSec) {
    const double m = *result.DiskGbPerSec;
    // The best scan ran on cached data, so a medium slower than it would hold back a search that
    // has to read from the medium.
    const bool medium_bound = m < best;
    line(japanese ? "  勧める本数: " + n + "（媒体は " + FormatF2(m) + " GB/s・参考。" +
                        (medium_bound ? "実際の検索は媒体の速さで頭打ちになります）" : "CPU 側が先に頭打ちになります）")
                  : "  Recommended: " + n + " (the medium reads at " + FormatF2(m) + " GB/s — " +
                        (medium_bound ? "real searches will be limited by the medium)" : "the CPU side saturates first)"));
  } else {
    line(japanese ? "  勧める本数: " + n + "（媒体の速さは測れませんでした）"
                  : "  Recommended: " + n + " (the medium speed could not be measured)");
  }
  return out;
}

}  // namespace tarnik::qor::cli
