// Building the extra sections of an existing container and storing them.

#include "container/compressed_byte_source.h"
#include "container/sections/extra_sections.h"
#include "container/sections/extra_sections_pending.h"
#include "container/format/tnkz_layout.h"
#include "runtime/errors.h"

namespace tarnik::qor {

// Collects the sections by reading the finished container and stores them. Expected obstacles come
// back as a Failed result with a reason, while exceptions from the collection pass through to the
// caller.
ExtraSections::Result ExtraSections::Build(const std::string& container, const std::optional<Options>& options,
                                           const CancellationToken& cancellation) {
  const Options opts = options.value_or(Options{});
  const Stopwatch started = Clock::now();
  // Held until this method returns, so it covers the collection as well as the write in Store.
  auto lock = BuildLock::TryTake(container);
  if (!lock) return Failed("busy", started);
  SectionStorage::CleanTemporaries(container);
  std::optional<TnkzLayout> layout = TnkzLayout::Read(container);
  if (!layout) return Failed("not a .tnkz", started);
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(container);
  if (!reader) return Failed("not a .tnkz", started);
  Geometry geometry = Geometry::Of(*layout);
  Collected collected = SectionCollection::Collect(*reader, geometry, opts,
                                                  SectionStorage::TempPrefix(container),
                                                  cancellation, nullptr);
  // The reader is finished with before Store, which may change the same container.
  reader->Dispose();
  return Store(container, *layout, collected, started);
}

// Takes no lock itself: Build and Pending::Finish both hold the build lock when they call it. The
// key is derived from the layout's source length, block size and offsets, so the layout must be
// the one of this container.
ExtraSections::Result ExtraSections::Store(const std::string& container, const TnkzLayout& layout,
                                           const Collected& collected, Stopwatch started) {
  return StoreWithKey(container, TnkzExtras::Key::Of(layout.SourceLength, layout.BlockSize, layout.Offsets), collected,
                      started);
}

ExtraSections::Result ExtraSections::StoreWithKey(const std::string& container, const TnkzExtras::Key& key,
                                                  const Collected& collected, Stopwatch started) {
  // With nothing to store, the collection's reason becomes the failure and the container is not
  // touched.
  if (collected.Sections.empty()) return Failed(collected.Reason, started);
  Result r;
  try {
    const SectionStorage::Stored stored = SectionStorage::Write(container, key, collected.Sections);
    r.FileBytes = stored.FileBytes;
    r.Merged = stored.Merged;
  } catch (const IoError& e) {  // also denied access
    return Failed(e.what(), started);
  }
  // Set only once Write has returned, so Written never goes with a write that threw.
  r.Written = true;
  r.Skeleton = collected.Skeleton;
  r.SkeletonDeclined = collected.Declined;
  r.MarkBytes = collected.MarkBytes;
  r.MarkTableBytes = collected.MarkTableBytes;
  r.Pass1Seconds = collected.Pass1;
  r.Pass2Seconds = collected.Pass2;
  r.SampledOut = collected.SampledOut;
  // Counted from the caller's start, so it includes the collection as well as the write.
  r.TotalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

// Merges a leftover first, so that Wanted judges the storage as it is afterwards. Build's result
// is dropped, so a busy lock passes silently; exceptions other than the two caught here reach the
// caller.
void ExtraSections::EnsureFor(const std::string& container, const CancellationToken& cancellation, bool suppressed,
                              const Options& options) {
  if (suppressed) return;
  try {
    SectionStorage::MergeLeftover(container);
    if (Wanted(container)) Build(container, options, cancellation);
  } catch (const IoError&) {  // sections are an accelerator: the open goes on without them
  } catch (const InvalidDataError&) {
  }
}

void ExtraSections::AfterCreate(const std::string& container, std::unique_ptr<Pending> pending,
                                const CancellationToken& cancellation, bool suppressed, const Options& options) {
  try {
    if (!suppressed) {
      // Finish releases its lock when it returns, so Build can take it again when Finish has
      // returned false.
      if (!pending || !pending->Finish(container)) Build(container, options, cancellation);
    }
  } catch (const IoError&) {  // sections are an accelerator: the new container stands without them
  } catch (const InvalidDataError&) {
  }
  // Runs for a suppressed build too, where it cancels the collection and waits for its thread to
  // end.
  if (pending) pending->Dispose();
}

}  // namespace tarnik::qor
