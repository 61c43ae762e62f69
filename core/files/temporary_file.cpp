/*
 * Ties the removal of a temporary file to its owner: moves hand over path, claim and commit flag
 * together, and Dispose acts only on a path that is set and uncommitted.
 */
#include "core/files/temporary_file.h"

#include <unistd.h>

#include <utility>

namespace tarnik::core {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      claim_(std::move(other.claim_)),
      committed_(std::exchange(other.committed_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its path is overwritten, or nothing would remove it.
    Dispose();
    path_ = std::exchange(other.path_, {});
    claim_ = std::move(other.claim_);
    committed_ = std::exchange(other.committed_, false);
  }
  return *this;
}

TemporaryFile TemporaryFile::Create(const std::string& path, int mode) {
  return TemporaryFile(path, TemporaryClaim::Create(path, mode));
}

std::optional<TemporaryFile> TemporaryFile::TryCreate(const std::string& path, int mode) {
  std::optional<TemporaryClaim> claim = TemporaryClaim::TryCreate(path, mode);
  if (!claim) return std::nullopt;
  return TemporaryFile(path, std::move(*claim));
}

TemporaryFile TemporaryFile::Adopt(std::string path) { return TemporaryFile(std::move(path), TemporaryClaim()); }

void TemporaryFile::Dispose() noexcept {
  // Removed while still claimed, so a sweep never sees it unclaimed first.
  if (!path_.empty() && !committed_) ::unlink(path_.c_str());  // nothing there is fine too
  // An empty path marks an owner of nothing, so a repeated call cannot remove a later file of the
  // same name.
  path_.clear();
  claim_.Release();
}

}  // namespace tarnik::core
