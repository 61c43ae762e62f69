// Building the container during the first search: one read of the input
// serves both the container and the search, whose hits are collected on the
// way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "opening/first_search.h"
#include "opening/opened_input.h"
#include "opening/run_context.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {
class ISequentialTextSource;
namespace skeleton {
class BlockFeed;
}

class PrescanCollector;
class PushedByteSource;

class FirstSearchBuild {
 public:
  // Receives one progress text in both languages (most are the same text in
  // both slots); the driver prints the run's as a "zkt: " line.
  using Progress = std::function<void(const MessagePair&)>;

  // Plain UTF-8 (LF or CRLF) file: one read greps it and feeds the appender.
  // Nothing when this road cannot build the container; the caller then
  // builds it the ordinary way.
  static std::optional<Prescan> ScanAndBuildAsync(const std::string& path, const std::string& index_path,
                                                  const FirstSearch& search, const Progress& progress,
                                                  const CancellationToken& cancel, const RunContext& context = {});
  // Decoded text: the builder pulls it through a tee while a second task
  // greps the same bytes. The container is always written (or the build's
  // error raised); nothing only means no hits could be collected. A source
  // that can hand its bytes over without a copy gets `share`, called with
  // the pushed source before the build: it must push exactly the bytes each
  // ReadBlock returns, in order, while that ReadBlock runs.
  using ShareText = std::function<void(PushedByteSource&)>;
  static std::optional<Prescan> BuildAndScanAsync(ISequentialTextSource& text_source, const std::string& index_path,
                                                  const FirstSearch& search,
                                                  const std::optional<std::string>& pattern,
                                                  const CancellationToken& cancel, skeleton::BlockFeed* feed,
                                                  const ShareText& share = {}, const RunContext& context = {});
  struct PushedScan {
    bool Ok = false;
    std::unique_ptr<PrescanCollector> Collector;
    bool Truncated = false;
    int64_t HeadOnlyLines = 0;
  };
  static PushedScan ScanPushedAsync(PushedByteSource& pushed, const FirstSearch& search,
                                    const CancellationToken& cancel);
};

}  // namespace tarnik::qor
