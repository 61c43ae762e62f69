/*
 * Opens one container for reading under its shared lock and translates its line numbers into those
 * of its member files. Open takes the lock, checks the format, opens the session on a duplicate of
 * the pinned file and picks a display name, then hands everything to the private constructor.
 * Locate and Bounds go through the merged source map when there is one; otherwise the whole
 * container counts as a single member.
 */
#include "opening/input_opener.h"
#include "mcp/zkt_opened.h"

#include <unistd.h>

#include <algorithm>

#include "container/container_lock.h"
#include "container/format/sidecar_metadata.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp {
namespace {

std::string FileName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

ZktOpened::ZktOpened(std::unique_ptr<PinnedFile> pinned, OpenedInput input, std::string name)
    : pinned_(std::move(pinned)), input_(std::move(input)), name_(std::move(name)) {
  // Reads input_, since the parameter has been moved from. An unknown total counts as 0.
  total_lines_ = input_.Session->Document().TotalLines().value_or(0);
}

// Zero or a negative setting means the lock's own default.
int ZktOpened::LockAttempts(const app::RunConfiguration& configuration) {
  return configuration.LockAttempts > 0 ? configuration.LockAttempts : ContainerLock::kAttempts;
}

ZktOpened::~ZktOpened() {
  // Runs before the members are destroyed, so the pinned file is still there while the session
  // shuts down.
  if (input_.Session) input_.Session->Dispose();
}

std::unique_ptr<ZktOpened> ZktOpened::Open(const std::string& real_path, const CancellationToken& cancel,
                                           const app::RunConfiguration& configuration) {
  auto pinned = std::make_unique<PinnedFile>(real_path);
  // Read under the container's shared lock, which lives with the pinned
  // open (the session reads through copies of it): an append does not
  // rewrite the container in place during the call, and one at work when
  // the call begins is waited for.
  if (!ContainerLock::ReadThrough(pinned->File(), LockAttempts(configuration))) {
    throw IoError("この .tnkz はまだ別の zkt が書いています: " + real_path + "。しばらくしてからもう一度試してください");
  }
  if (!pinned->IsCurrentContainer()) {
    throw InvalidDataError("この .tnkz は古い形式か壊れていて読めません: " + real_path +
                           "。利用者に RuvEzad の画面か zkt convert で作り直してもらってください");
  }
  cancel.ThrowIfCancelled();
  OpenedInput input = InputOpener::OpenTnkzOnly(pinned->File().Duplicate(), real_path, pinned->OpenSideFile(),
                                                configuration.Context());
  std::string name = FileName(real_path);
  // The primary source's recorded name wins over the container's file name, unless it is missing
  // or empty.
  if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(pinned->File())) {
    std::optional<SidecarSource> primary = metadata->PrimarySource();
    if (primary && !primary->Name.empty()) name = primary->Name;
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<ZktOpened>(new ZktOpened(std::move(pinned), std::move(input), std::move(name)));
}

std::vector<std::string> ZktOpened::Names() const {
  if (const MergedSourceMap* map = Map()) return map->Names();
  return {name_};
}

std::pair<std::string, int64_t> ZktOpened::Locate(int64_t line) const {
  if (const MergedSourceMap* map = Map()) {
    auto [name, within] = map->Locate(line);
    // The map counts from zero within a member, callers from one.
    return {name, within + 1};
  }
  return {name_, line + 1};
}

std::pair<int64_t, int64_t> ZktOpened::Bounds(int64_t line) const {
  const MergedSourceMap* map = Map();
  if (map == nullptr) return {0, total_lines_ - 1};
  int32_t b = map->IndexOf(line);
  int64_t first = map->FirstLineOf(b);
  int64_t last = b + 1 < map->Count() ? map->FirstLineOf(b + 1) - 1 : total_lines_ - 1;
  return {first, std::max(first, last)};
}

}  // namespace tarnik::qor::mcp
