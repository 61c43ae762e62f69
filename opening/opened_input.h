// What opening a target yields: the line-indexed session the run reads, the
// container behind it, whether this open wrote it, the hits the first search
// collected while it was written, and what a merged input adds (part map,
// parts to leave out, a temporary container to delete).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/container_lock.h"
#include "core/text/document_session.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {
class MergedSourceMap;

// The first search's hits, collected while the container was built. Offsets
// are line starts in the text the opened session reads (the file itself for
// a plain file, the container's text otherwise).
struct Prescan {
  std::vector<int64_t> Hits;
  std::vector<int64_t> Lines;
  // Absent when the text budget ran out; offsets and lines are still complete.
  std::optional<std::vector<std::string>> Texts;
  bool Truncated = false;
  double Seconds = 0;
  // Lines longer than 64 KiB that the expression tested on their first
  // 64 KiB only.
  int64_t HeadOnlyLines = 0;

  bool operator==(const Prescan&) const = default;
  std::string ToString() const;
};

// Owns its session; the holder keeps it for the run and deletes
// TemporaryIndex (core::FilePaths::TryDelete) when the run ends.
struct OpenedInput {
  std::unique_ptr<core::DocumentSession> Session;
  std::string TnkzPath;
  bool Created = false;
  std::optional<qor::Prescan> Prescan;
  std::shared_ptr<const MergedSourceMap> Map;
  // Why the container could not be saved where it belongs, in both languages.
  std::optional<MessagePair> SaveError;
  std::optional<std::string> TemporaryIndex;
  std::optional<std::vector<std::string>> Skip;
  // The run's shared lock on the container it reads, held for as long as
  // the run reads it: an append does not rewrite it in place meanwhile.
  // Not compared.
  ContainerLock ReadLock;

  // The input read through `session` from the container at `tnkz_path`,
  // which this open wrote when `created`.
  static OpenedInput Of(std::unique_ptr<core::DocumentSession> session, std::string tnkz_path, bool created);

  // Index of the merged part holding a line; empty without a map.
  std::function<int32_t(int64_t)> PartOf() const;
  // True for lines of parts listed in Skip; empty when nothing is skipped or
  // there is no map, so callers test nothing per line. The flags are made once.
  std::function<bool(int64_t)> SkipLine() const;

  // Same session object and equal members.
  bool operator==(const OpenedInput& other) const;
  std::string ToString() const;

 private:
  mutable std::shared_ptr<const std::vector<char>> skip_flags_;
};

}  // namespace tarnik::qor
