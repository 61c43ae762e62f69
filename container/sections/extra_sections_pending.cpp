/*
 * Collects sections on a second thread while the container is still being built, either from
 * blocks fed by the builder (StartFeed) or by reading the source file separately (Start). Both set
 * the options and the source before Run starts the thread, which leaves its outcome in collected_
 * or failure_. Finish joins the thread, checks the result against the real container and stores
 * it. Dispose stops whatever still runs, and the destructor calls it.
 */
#include "container/sections/extra_sections_pending.h"

#include <optional>

#include "container/block_feed.h"
#include "container/file_byte_source.h"
#include "container/sidecar_builder.h"
#include "container/format/tnkz_layout.h"
#include "runtime/errors.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

ExtraSections::Pending::Pending(const CancellationToken& cancellation)
    : cancel_(cancellation), started_(Clock::now()) {}

ExtraSections::Pending::~Pending() { Dispose(); }

bool ExtraSections::Pending::Run(core::IByteSource& source, Geometry geometry, std::string work_prefix) {
  // The thread uses this object and its source by reference, so neither may go away before the
  // join in Finish or Dispose.
  std::optional<std::jthread> task =
      TryStartThread([this, &source, geometry, work_prefix = std::move(work_prefix)]() mutable {
        try {
          collected_ =
              SectionCollection::Collect(source, geometry, options_, work_prefix, cancel_.Token(), feed_.get());
        } catch (...) {
          // An exception leaving the thread's function would end the process, so it is kept for
          // Finish to rethrow after the join.
          failure_ = std::current_exception();
        }
        // The builder must never wait on a collection that has ended.
        if (feed_) feed_->Close();
      });
  if (!task) return false;
  task_ = std::move(*task);
  return true;
}

std::unique_ptr<ExtraSections::Pending> ExtraSections::Pending::StartFeed(const std::string& container,
                                                                         int64_t min_bytes,
                                                                         const CancellationToken& cancellation,
                                                                         int32_t block_size,
                                                                         const Options& options) {
  std::unique_ptr<Pending> job(new Pending(cancellation));
  job->options_ = options;
  job->feed_ = std::make_unique<skeleton::BlockFeed>(block_size, min_bytes);
  // The text is not known yet when the feed starts, so the block count, the BOM length and the
  // length are passed as -1.
  Geometry geometry{block_size, -1, -1, core::NewlineStyle::Lf, -1};
  // Without a thread of its own there is no collection alongside: the
  // sections are built from the finished container.
  if (!job->Run(*job->feed_, geometry, SectionStorage::TempPrefix(container))) return nullptr;
  return job;
}

std::unique_ptr<ExtraSections::Pending> ExtraSections::Pending::Start(const std::string& source_path,
                                                                     const std::string& container,
                                                                     const CancellationToken& cancellation,
                                                                     int32_t block_size, const Options& options) {
  std::unique_ptr<Pending> job(new Pending(cancellation));
  job->options_ = options;
  try {
    job->file_ = std::make_unique<FileByteSource>(source_path);
  } catch (const IoError&) {  // also denied access
    return nullptr;
  }
  const int64_t length = job->file_->Length();
  Geometry geometry;
  geometry.BlockSize = block_size;
  geometry.BlockCount = static_cast<int32_t>(tnkz::BlockCountFor(length, block_size));
  geometry.BomLength =
      core::EncodingDetector::Detect(*job->file_, core::EncodingDetector::kEncodingSample).BomLength;
  geometry.Newline = core::NewlineStyle::Lf;
  geometry.Length = length;
  if (!job->Run(*job->file_, geometry, SectionStorage::TempPrefix(container))) return nullptr;
  return job;
}

// Returns false when the sections should be built from the container instead, which AfterCreate
// then does. Failures of types not listed below are rethrown to the caller.
bool ExtraSections::Pending::Finish(const std::string& container) {
  // The join comes before any look at failure_ or collected_, which the thread writes without a
  // lock.
  if (task_.joinable()) task_.join();
  finished_ = true;
  if (failure_) {
    try {
      std::rethrow_exception(failure_);
    } catch (const IoError&) {  // also denied access; the sections come from the container instead
      return false;
    } catch (const InvalidDataError&) {
      return false;
    } catch (const CancelledError&) {
      return false;
    } catch (const InvalidOperationError&) {
      return false;
    }
  }
  auto lock = BuildLock::TryTake(container);
  if (!lock) return false;
  std::optional<TnkzLayout> layout = TnkzLayout::Read(container);
  // Both ways of starting assumed Lf newlines, so a collection made alongside is not used for a Cr
  // container.
  if (!layout || layout->Newline == core::NewlineStyle::Cr) return false;
  const Geometry actual = Geometry::Of(*layout);
  const Geometry& assumed = collected_->Shape;
  // The collection may have seen a different text from the one stored. If the source file grew
  // between the two reads, for example, the lengths differ and the result is dropped.
  if (actual.BlockSize != assumed.BlockSize || actual.BlockCount != assumed.BlockCount ||
      actual.BomLength != assumed.BomLength || actual.Length != assumed.Length)
    return false;
  Result stored = Store(container, *layout, *collected_, started_);
  // An empty collection counts as done, so the caller does not repeat the work. Sections that
  // could not be written give false.
  return stored.Written || collected_->Sections.empty();
}

// The order matters: cancelling and closing the feed let the thread end, the join waits for it,
// and only then are the feed and the file it reads disposed of.
void ExtraSections::Pending::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  cancel_.Cancel();
  if (feed_) feed_->Close();
  if (task_.joinable()) task_.join();  // its failure, if any, stays unread
  if (feed_) feed_->Dispose();
  if (file_) file_->Dispose();
}

}  // namespace tarnik::qor
