/*
 * Supplies figures for choosing how to run a regular expression search: roughly how much text the
 * inputs hold, and whether the clues of a lookahead pattern are dense in a file. For the second, a
 * plan is built from the pattern, the head of the file is sampled with the plan's clue finder, and
 * the count is scaled up to the whole length. Two further helpers serve tracing, one marking a
 * process about to start and one reporting a finished handoff.
 */
#include "cli/compiled_regex_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/compression/compressed_input.h"
#include "core/search/prepared_search.h"
#include "core/search/search_options.h"
#include "core/text/newline_counter.h"
#include "core/text/text_encoding.h"
#include "runtime/posix_file.h"
#include "runtime/ticks.h"

namespace tarnik::qor::cli {
namespace {

// Taken while the program loads, before main: the start of the process as
// near as a portable program sees it.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// A plan and the prepared search it points into, kept alive together.
struct PlanHolder {
  std::shared_ptr<core::PreparedSearch> Search;
  // Declared after Search, so it is released before the search it points into.
  std::shared_ptr<const core::SearchPlan> Plan;
};

// A regular file's length, or -1.
int64_t RegularFileLength(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

std::shared_ptr<const core::SearchPlan> CompiledRegexRoute::PlanOf(const std::string& pattern, bool ignore_case,
                                                                   const core::SearchSettings& settings) {
  auto holder = std::make_shared<PlanHolder>();
  holder->Search =
      std::make_shared<core::PreparedSearch>(core::SearchOptions{pattern, true, ignore_case, std::nullopt, settings});
  holder->Plan = holder->Search->For(core::TextEncoding::Utf8());
  // The returned pointer addresses the plan but shares ownership of the holder, so the prepared
  // search lives as long as any caller keeps the plan.
  return std::shared_ptr<const core::SearchPlan>(holder, holder->Plan.get());
}

int64_t CompiledRegexRoute::Estimate(const std::string& path) {
  const int64_t length = RegularFileLength(path);
  // Anything but a regular file, or one whose status cannot be read, adds nothing to the sum.
  if (length < 0) return 0;
  // The probe reports an unreadable file as a refusal rather than raising.
  return core::CompressedInput::Probe(path).IsCompressed() ? length * kExpansionFactor : length;
}

int64_t CompiledRegexRoute::TextBytes(const std::vector<std::string>& paths, const SizeFunction& size_of) {
  int64_t sum = 0;
  for (const std::string& path : paths) {
    const auto [known, bytes] = size_of(path);
    sum += known ? bytes : Estimate(path);
    // The sum stops once it passes the threshold, so a larger result is only a lower bound, fit
    // for comparison with kSizeThreshold and not for display.
    if (sum > kSizeThreshold) break;
  }
  return sum;
}

bool CompiledRegexRoute::LookaheadCluesAreDense(const std::string& path, const std::string& pattern, bool ignore_case,
                                                int32_t sample_bytes, const core::SearchSettings& settings) {
  // A cheap look at the text spares patterns without a positive lookahead the cost of building a
  // plan and reading the file.
  if (pattern.find("(?=") == std::string::npos) return false;
  const std::shared_ptr<const core::SearchPlan> plan = PlanOf(pattern, ignore_case, settings);
  if (plan->Mode() != core::SearchPlan::kCluePrefilter) return false;
  const Sample sample = SampleClues(path, *plan, sample_bytes);
  if (!sample.Ok || sample.SampledBytes <= 0) return false;
  // Assumes the rest of the file resembles its head: 50 clue lines in 1,000,000 sampled bytes of a
  // 20,000,000 byte file give an estimate of 1,000.
  const double estimated = static_cast<double>(sample.ClueLines) * static_cast<double>(sample.FileLength) /
                           static_cast<double>(sample.SampledBytes);
  return estimated >= kDenseClueLines;
}

CompiledRegexRoute::Sample CompiledRegexRoute::SampleClues(const std::string& path, const core::SearchPlan& plan,
                                                           int32_t sample_bytes) {
  std::unique_ptr<core::ClueFinder> finder = plan.NewClueFinder();
  // Stored bytes of a compressed file are not its lines, so they cannot be sampled; the empty
  // result has Ok unset.
  if (!finder || core::CompressedInput::Probe(path).IsCompressed()) return {};

  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file.IsOpen()) return {};
  struct stat info {};
  if (!file.Stat(info) || !S_ISREG(info.st_mode)) return {};
  const int64_t file_length = info.st_size;
  // A negative sample size counts as zero, and a short file is read whole.
  const int64_t wanted = std::min<int64_t>(file_length, std::max(sample_bytes, 0));
  std::string buffer(static_cast<size_t>(wanted), '\0');
  int error;
  const size_t got = file.ReadFullAt(0, buffer.data(), buffer.size(), error);
  if (error != 0) return {};
  buffer.resize(got);

  // Cuts off the last, perhaps partial, line. The loop below depends on this to find a line end
  // after each clue.
  const size_t last_lf = buffer.rfind('\n');
  if (last_lf == std::string::npos) return {};
  buffer.resize(last_lf + 1);
  const std::span<const std::byte> sample(reinterpret_cast<const std::byte*>(buffer.data()), buffer.size());
  const int64_t lines = core::NewlineCounter::Count(sample);
  if (lines < kMinimumSampleLines) return {};

  finder->ResetCache();
  int64_t clue_lines = 0;
  int64_t position = 0;
  const auto size = static_cast<int64_t>(sample.size());
  while (position < size) {
    const int64_t clue = finder->IndexOf(sample, position);
    if (clue < 0) break;
    // Counts lines and not clues: the position moves past the line end, so two clues on one line
    // count once.
    ++clue_lines;
    const void* lf = std::memchr(buffer.data() + clue, '\n', buffer.size() - static_cast<size_t>(clue));
    // The sample ends with a line end, so every clue has one after it.
    position = static_cast<const char*>(lf) - buffer.data() + 1;
  }
  return {true, lines, clue_lines, size, file_length};
}

void CompiledRegexRoute::MarkSpawn(StartInfo& start) {
  start.SetEnvironment("ZK_TRACE_SPAWN_AT", std::to_string(NowTicks()));
}

void CompiledRegexRoute::TraceHandoffFinished(const std::string& who, const std::string& viewer_path) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
  char total[32];
  std::snprintf(total, sizeof total, "%.3f", seconds);
  const std::string line = "zk_trace: " + who + " handoff=yes gui=" + viewer_path + " t_total=" + total + "\n";
  int ignored;
  // The finished line is handed over in one call, and a failed write is ignored so that tracing
  // does not disturb the run.
  FileHandle(STDERR_FILENO).WriteFull(line.data(), line.size(), ignored);
}

}  // namespace tarnik::qor::cli
