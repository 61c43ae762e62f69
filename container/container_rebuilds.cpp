/*
 * Keeps a process-wide list of file identities, each with the reason it is to be built again.
 * Marking takes the identity the path has now and adds or updates an entry; asking takes it afresh
 * and looks it up, so a file changed since finds no entry. Entries are never removed, and one
 * mutex guards the list.
 */
#include "container/container_rebuilds.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnik::qor {

namespace {

struct Marks {
  std::mutex lock;
  std::vector<std::pair<FileIdentity, ContainerRebuilds::Reason>> entries;
  // Lets the lookups return without the mutex or a stat while the list is empty; once true it
  // stays true.
  std::atomic<bool> any{false};
};

Marks& TheMarks() {
  static Marks marks;
  return marks;
}

void Mark(const FileIdentity& identity, ContainerRebuilds::Reason reason) {
  Marks& marks = TheMarks();
  std::lock_guard guard(marks.lock);
  for (auto& [known, why] : marks.entries) {
    // A request leaves a recorded block alone, but a later damaged block replaces it: 3, then a
    // request, then 5 ends as 5.
    if (known == identity) {
      // A damaged block says more than a request to rebuild.
      if (reason.DamagedBlock) why = reason;
      return;
    }
  }
  marks.entries.emplace_back(identity, reason);
  marks.any.store(true, std::memory_order_release);
}

std::optional<ContainerRebuilds::Reason> Find(const FileIdentity& identity) {
  Marks& marks = TheMarks();
  std::lock_guard guard(marks.lock);
  for (const auto& [known, why] : marks.entries) {
    if (known == identity) return why;
  }
  return std::nullopt;
}

}  // namespace

bool ContainerRebuilds::MarkDamaged(const ContainerDamagedError& damage) {
  // Without an identity from the open there is nothing to compare the path with.
  if (!damage.Identity()) return false;
  const std::optional<FileIdentity> now = FileIdentity::OfPath(damage.Container());
  if (!now || *now != *damage.Identity()) return false;
  Mark(*now, Reason{damage.Block()});
  return true;
}

void ContainerRebuilds::MarkCurrent(const std::string& path) {
  if (const std::optional<FileIdentity> now = FileIdentity::OfPath(path)) Mark(*now, Reason{});
}

std::optional<ContainerRebuilds::Reason> ContainerRebuilds::Due(const std::string& path) {
  if (!TheMarks().any.load(std::memory_order_acquire)) return std::nullopt;
  const std::optional<FileIdentity> now = FileIdentity::OfPath(path);
  if (!now) return std::nullopt;
  return Find(*now);
}

bool ContainerRebuilds::IsMarked(const FileIdentity& identity) {
  if (!TheMarks().any.load(std::memory_order_acquire)) return false;
  return Find(identity).has_value();
}

}  // namespace tarnik::qor
