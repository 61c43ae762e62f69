// One container opened read-only for one tool call: its line-indexed
// session, the name of its first source, and where a line of the
// container's text lies within its member files. Disposed before the
// answer is sent; nothing of a container stays open between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/run_configuration.h"
#include "opening/merged_source_map.h"
#include "opening/opened_input.h"
#include "mcp/pinned_file.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::mcp {

class ZktOpened {
 public:
  // Opens the container at a real path of the sandbox. InvalidDataError
  // (the text the agent sees) for an older or damaged container; the
  // refusals of the opening otherwise. Never builds or writes anything. The
  // session scans with the configuration's thread ceiling.
  static std::unique_ptr<ZktOpened> Open(const std::string& real_path, const CancellationToken& cancel,
                                         const app::RunConfiguration& configuration);
  // How often a call tries for a container's shared lock.
  static int LockAttempts(const app::RunConfiguration& configuration);
  ~ZktOpened();
  ZktOpened(const ZktOpened&) = delete;
  ZktOpened& operator=(const ZktOpened&) = delete;

  const std::string& Name() const { return name_; }
  OpenedInput& Input() { return input_; }
  core::DocumentSession& Session() { return *input_.Session; }
  const PinnedFile& File() const { return *pinned_; }
  const MergedSourceMap* Map() const { return input_.Map.get(); }
  int64_t TotalLines() const { return total_lines_; }

  // The member files: the pieces of a merged container, else its name.
  std::vector<std::string> Names() const;
  // The member holding a zero-based container line, and the line's 1-based
  // number within it.
  std::pair<std::string, int64_t> Locate(int64_t line) const;
  // The first and last zero-based container lines of the member holding a line.
  std::pair<int64_t, int64_t> Bounds(int64_t line) const;

 private:
  ZktOpened(std::unique_ptr<PinnedFile> pinned, OpenedInput input, std::string name);

  std::unique_ptr<PinnedFile> pinned_;
  OpenedInput input_;
  std::string name_;
  int64_t total_lines_ = 0;
};

}  // namespace tarnik::qor::mcp
