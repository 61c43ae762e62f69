// The tool set of the agent tool server: the four read-only tools as the
// protocol server advertises them, the checked reading of their arguments,
// the answer envelope and failure statuses, the one-paragraph summary of
// every answer, and the tool bodies (searching, counting and paging, and
// the listing of containers).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_configuration.h"
#include "container/format/sidecar_source.h"
#include "engine/pipeline_stage.h"
#include "investigation/investigation_result.h"
#include "investigation/output_masker.h"
#include "mcp/mcp_json.h"
#include "mcp/mcp_tool.h"
#include "mcp/tool_args.h"
#include "mcp/zkt_counted.h"
#include "mcp/zkt_limits.h"
#include "mcp/result_cache.h"
#include "mcp/zkt_sandbox.h"

namespace tarnik::qor::mcp {

class PinnedFile;
class ZktOpened;

class ZktTools {
 public:
  // The value of the envelope's first member: the format of the answers.
  static constexpr const char* kEnvelopeKey = "zkt";
  static constexpr const char* kFormatVersion = "1";
  static constexpr int32_t kDefaultHitsPerSearch = 16'000'000;
  // Containers and members one listing answer holds at most.
  static constexpr int32_t kSourcesPerPage = 200;
  static constexpr int32_t kFilesPerPage = 1000;
  static constexpr int32_t kMaxContext = 50;
  static constexpr int32_t kDefaultTop = 20;
  // Distinct values a count keeps before it stops.
  static constexpr int32_t kTallyCap = 200'000;
  // Hit texts one search result keeps at most.
  static constexpr int64_t kMaxKeptTextBytes = 536'870'912;
  // One match of a regular expression gives up after this long, unless the
  // configuration sets a deadline of its own.
  static constexpr std::chrono::milliseconds kMatchTimeout{2000};

  // `hits_per_search` of 0 or less means the default. The searches open,
  // scan and tally as `configuration` says.
  ZktTools(ZktSandbox sandbox, std::optional<ZktLimits> limits, const std::optional<std::string>& samples,
           int32_t hits_per_search, const app::RunConfiguration& configuration = {});

  const std::vector<McpTool>& Tools() const { return tools_; }
  const ZktSandbox& Sandbox() const { return sandbox_; }
  const ZktLimits& Limits() const { return limits_; }
  const std::optional<std::string>& SamplesRoot() const { return samples_root_; }
  int32_t HitsPerSearch() const { return hits_per_search_; }
  const app::RunConfiguration& Configuration() const { return configuration_; }

  // Runs a tool; every failure becomes an answer, so this never raises.
  Json Call(const std::string& name, const Json& arguments);
  // The text of the first content item of a tool result.
  static std::string Summarize(const Json& answer);

  static std::vector<McpTool> BuildTools();
  // The tools a continuation cursor may name.
  static const std::vector<std::string>& CursorTools();

  static Json Envelope(const std::string& tool, const std::string& status);
  static Json Refused(const std::string& tool, const std::string& status, const std::string& message,
                      const std::optional<std::vector<std::string>>& missing);
  static Json Failure(const std::string& tool, const std::exception_ptr& failure);

  // The real path of the call's container.
  std::string Source(const ToolArgs& args) const;
  static std::vector<qor::StagePtr> ParseStages(const ToolArgs& args);
  static void CheckRegex(const ToolArgs& args, const std::string& name, const std::string& pattern);
  // The mask stages of the call, in order; empty when there is none.
  static std::vector<qor::StagePtr> ParseMaskStages(const ToolArgs& args);
  // The masker of the call's "mask", or null when it asks for none.
  // Its matches give up after kMatchTimeout.
  static std::shared_ptr<const investigation::OutputMasker> ParseMask(const ToolArgs& args);

  Json Search(const Json& arguments);
  Json Count(const Json& arguments);

  // The key a result is remembered under: the container's identity and
  // version and the arguments that decide the result (not those that only
  // shape the answer).
  std::string CacheKey(const std::string& tool, const ZktOpened& opened, const Json& arguments,
                       const std::vector<std::string>& names) const;
  // Lines to leave out for the call's "files", or an empty function.
  static std::function<bool(int64_t)> SkipFor(const ToolArgs& args, const ZktOpened& opened);
  Json Notices(const std::vector<std::string>& engine_notices, bool hit_limit_reached, bool more, bool block_cut,
               bool tally_limit_reached) const;

  // The member budget of one listing answer: entries are charged at the
  // size of their compact JSON plus 1.
  struct FileBudget {
    int64_t Bytes = 0;
    int32_t Files = 0;
    // A forced entry is always taken (and may drive Bytes below 0).
    bool Take(const Json& entry, bool force);
  };
  // One container found by a listing walk: the path as found, the real path
  // every read uses, and whether it lies in the samples.
  struct ListingEntry {
    std::string Path;
    std::string RealPath;
    bool Sample = false;
  };
  struct Described {
    Json Description;
    int32_t Listed = 0;
    bool Cut = false;
  };

  Json Sources(const Json& arguments);
  // Containers below the root in walk order; false when it stopped at the
  // limit (the limit only applies outside the samples).
  bool Collect(const std::string& root, std::vector<ListingEntry>& entries, bool sample, int64_t limit) const;
  Described Describe(const ListingEntry& entry, int64_t file_offset, FileBudget& budget, bool first_of_page) const;
  // Line counts per member, or nothing when they are not known.
  static std::optional<std::vector<int64_t>> LineCounts(const PinnedFile& container,
                                                        const std::vector<SidecarSource>& sources,
                                                        int32_t max_threads);

 private:
  ZktSandbox sandbox_;
  ZktLimits limits_;
  std::optional<std::string> samples_root_;
  std::vector<McpTool> tools_;
  ResultCache<investigation::InvestigationResult, ZktCounted> cache_;
  int32_t hits_per_search_;
  app::RunConfiguration configuration_;
};

}  // namespace tarnik::qor::mcp
