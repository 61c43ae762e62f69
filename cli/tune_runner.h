// Measures how fast a scan runs on this machine with 1, 2, 4, ... threads and
// recommends a thread count: the measured span is loaded into memory first,
// so the ladder measures scanning rather than storage, and the storage's own
// speed is read separately from a part of the file not read before. Words
// the report in Japanese or English.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/search/search_options.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class TuneRunner {
 public:
  // (path, bytes to scan from its start, threads, cancellation) -> GB/s,
  // where a GB is 2^30 bytes of text.
  using ScanFunction =
      std::function<double(const std::string& path, int64_t bytes, int32_t threads, const CancellationToken& cancel)>;
  // One progress text (Japanese only).
  using Progress = std::function<void(const std::string&)>;

  static constexpr int32_t kRuns = 3;
  static constexpr const char* kPattern = "NOT_FOUND_TUNE_PATTERN_ZZ";

  struct Row {
    int32_t Threads = 0;
    double GbPerSec = 0;  // the median of the runs
    double SpreadPercent = 0;
    bool operator==(const Row&) const = default;
    std::string ToString() const;
  };

  struct Result {
    std::vector<Row> Rows;  // in ladder order
    int32_t Recommended = 1;
    bool AllSame = false;
    std::optional<double> DiskGbPerSec;  // the storage's speed, scaled to text
    int64_t MeasuredBytes = 0;
    bool Busy = false;
    bool OnMemory = false;
    int64_t MemoryBudget = 0;
    bool operator==(const Result&) const = default;
    std::string ToString() const;
  };

  // Measures `sample_path` (none: a generated 1 GiB sample in the temporary
  // folder, removed again on every path) with `scan` (none: ScanPlain),
  // whose speeds `scale` turns into the units of the storage figure. Raises
  // InvalidDataError "測る中身がありません（ファイルが空です）" for an empty
  // sample, the scan's errors and CancelledError.
  static Result Run(const std::optional<std::string>& sample_path, int32_t thread_ceiling, const Progress& progress,
                    const CancellationToken& cancel, const ScanFunction& scan = {}, double scale = 1.0);

  static std::string Format(const Result& result, bool japanese, const std::string& sample_name, int32_t processors,
                            const std::string& scan_label);

  // Powers of two up to n, n itself, then up to four more powers of two
  // above n, none above 64.
  static std::vector<int32_t> Ladder(int32_t n);
  // Half the given (else the available) memory, within 256 MiB .. 4 GiB.
  static int64_t MemoryBudget(std::optional<int64_t> given = std::nullopt);
  // Memory available to the process; 2 GiB when it cannot be told.
  static int64_t AvailableMemory();

  // The first `bytes` of the file cut into `threads` slices, each grepped on
  // a thread of its own through its own handle.
  static double ScanPlain(const std::string& path, int64_t bytes, int32_t threads, const CancellationToken& cancel,
                          const core::SearchSettings& settings = {});
  // The storage's speed over up to 1 GiB from `offset`, read past the cache;
  // nothing below 128 MiB or when the figure can only have come from a cache.
  static std::optional<double> MeasureDisk(const std::string& path, int64_t offset, const Progress& progress,
                                           const CancellationToken& cancel);
  // Asks the system to drop [offset, offset + length) of the open file from
  // its cache, so the next read of it comes from the storage; false when the
  // request did not take effect.
  static bool TrySetNoCache(int fd, int64_t offset, int64_t length);
  // Writes the 1 GiB sample and returns its path; a partial file is removed
  // when writing fails or is cancelled.
  static std::string GenerateSample(const CancellationToken& cancel);
};

}  // namespace tarnik::qor::cli
