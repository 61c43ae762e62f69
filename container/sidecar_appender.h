// Writes a container from bytes pushed to it, so that the first search of a
// plain file builds the file's container from the very bytes it reads:
// pushed stretches are cut into blocks, compressed on worker threads and
// written in order by a collector thread (by the pushing thread, one block
// at a time, when the process may start no more threads). Also continues a
// container whose first blocks exist already (a merged container getting
// more files).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "container/block_pipeline.h"
#include "container/buffered_file_writer.h"
#include "container/partial_sidecar.h"
#include "core/files/temporary_claim.h"
#include "runtime/buffer_pool.h"

namespace tarnik::qor {

class SidecarAppender {
 public:
  // An appender for a state with no block written yet: creates its
  // temporary file, which must not exist yet, and claims it while the
  // appender lives. Nothing for a state with blocks, without blocks at all,
  // without a temporary path, or when the file cannot be created.
  static std::unique_ptr<SidecarAppender> Begin(PartialSidecar& state);
  // An appender continuing the existing temporary file from NextBlock on;
  // nothing when the state cannot resume or the file cannot be opened.
  static std::unique_ptr<SidecarAppender> Resume(PartialSidecar& state);
  // Disposes.
  ~SidecarAppender();
  SidecarAppender(const SidecarAppender&) = delete;
  SidecarAppender& operator=(const SidecarAppender&) = delete;

  // Takes text bytes that begin at expanded offset `offset`. Bytes already
  // taken are skipped; a stretch that starts beyond them leaves a gap and
  // breaks the appender silently (it takes nothing more and finishes
  // nothing). Bytes beyond the state's SourceLength are ignored. Waits while
  // compression is behind; raises a failure of the compression or the
  // writing. One caller thread at a time.
  void Append(int64_t offset, std::span<const std::byte> bytes);
  // Completes the container and moves it to ContainerPath: true. False when
  // it cannot be completed (a gap, or not exactly SourceLength bytes taken);
  // the temporary file then stays. `before_move` gets the temporary path of
  // the complete container before it takes its name, so that what belongs
  // with it (its metadata) is there from the first moment anyone can open
  // it; its failure stops the finish and is raised. Raises a failure of the
  // pipeline; a second call raises InvalidOperationError.
  bool FinishAsync(const std::function<void(const std::string&)>& before_move = {});
  // Stops the pipeline (letting complete blocks be written) and closes the
  // file; never deletes the temporary file, never raises. Safe twice.
  void DisposeAsync();

  int64_t AcceptedTo() const { return accepted_to_; }
  bool IsBroken() const { return broken_; }

 private:
  SidecarAppender(PartialSidecar& state, std::unique_ptr<BufferedFileWriter> file);
  static std::unique_ptr<SidecarAppender> Open(PartialSidecar& state);
  void Flush();
  void Collect();

  PartialSidecar& state_;
  core::TemporaryClaim claim_;
  std::unique_ptr<BufferedFileWriter> file_;
  std::unique_ptr<BlockPipeline> pipeline_;
  std::jthread collector_;
  std::exception_ptr collector_failure_;
  PooledBuffer fill_;
  int32_t fill_level_ = 0;
  int32_t next_queue_index_;
  int64_t accepted_to_;
  bool broken_ = false;
  bool disposed_ = false;
  bool finishing_ = false;
};

}  // namespace tarnik::qor
