/*
 * Serves a file's bytes unchanged in whole blocks, and keeps its length and a shared progress
 * record so that position queries still work after disposal.
 */
#include "container/text/plain_file_text_source.h"

#include "runtime/errors.h"

namespace tarnik::qor {

// The later initialisers read from file_, so it must stay declared before progress_ and length_.
PlainFileTextSource::PlainFileTextSource(const std::string& path)
    : file_(std::make_unique<TrackedFileStream>(path)),
      progress_(file_->Progress()),
      length_(file_->Length()),
      source_(SidecarSource::FromFile("plain", path)) {}

PlainFileTextSource::~PlainFileTextSource() { Dispose(); }

int32_t PlainFileTextSource::ReadBlock(std::span<std::byte> destination) {
  if (!file_) throw ObjectDisposedError("Cannot access a disposed object: PlainFileTextSource");
  // Block-sized reads go straight from the descriptor into the block.
  return static_cast<int32_t>(core::ReadAtLeast(*file_, destination, destination.size()));
}

void PlainFileTextSource::Dispose() {
  // A repeated call finds file_ null and does nothing, so the destructor may follow an explicit
  // Dispose.
  if (file_) file_->Close();
  file_.reset();
}

}  // namespace tarnik::qor
