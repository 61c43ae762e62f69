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
#include "core/files/atomic_file.h"
#include "runtime/buffer_pool.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class SidecarMetadata;

class SidecarAppender {
 public:
  // An appender for a state with no block written yet: creates its
  // temporary file, which must not exist yet and is never reached through a
  // link, writes it only through its own descriptor and claims it while the
  // appender lives. Nothing for a state with blocks, without blocks at all,
  // without a temporary path, or when the file cannot be created (the
  // state's TempPath is cleared then, as nothing of this run's is there).
  static std::unique_ptr<SidecarAppender> Begin(PartialSidecar& state);
  // An appender continuing the existing temporary file from NextBlock on;
  // nothing when the state cannot resume or the file cannot be opened.
  static std::unique_ptr<SidecarAppender> Resume(PartialSidecar& state);
  // The same for a file the caller made through `file` (and keeps: it
  // outlives the appender and removes the file unless the finish committed
  // it): written through its own descriptor, never reopened by name, and
  // moved into place by `file` at the finish. The state's TempPath becomes
  // the file's path.
  static std::unique_ptr<SidecarAppender> Resume(PartialSidecar& state, core::AtomicFile& file);
  // An appender continuing the container itself, through `file` open for
  // writing (TempPath is the ContainerPath): finishing writes its header
  // last and moves nothing. Nothing when the state cannot resume.
  static std::unique_ptr<SidecarAppender> ResumeInPlace(PartialSidecar& state, PosixFile file);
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
  // the container, complete but for its header, before the header is
  // written and the file takes its name, so that what belongs with it (its
  // metadata) is there from the first moment anyone can open it (WriterFd
  // is the file's descriptor meanwhile); its failure stops the finish and is
  // raised. Raises a failure of the pipeline; a second call raises
  // InvalidOperationError.
  bool FinishAsync(const std::function<void(const std::string&)>& before_move = {});
  // The same, with `metadata` appended to the complete container through
  // the appender's own descriptor before its header is written.
  bool FinishAsync(const SidecarMetadata& metadata);
  // Stops the pipeline (letting complete blocks be written) and closes the
  // file; never deletes the temporary file, never raises. Safe twice.
  void DisposeAsync();

  int64_t AcceptedTo() const { return accepted_to_; }
  // The descriptor the container is written through; -1 once closed.
  int WriterFd() const { return file_ ? file_->Fd() : -1; }
  bool IsBroken() const { return broken_; }

 private:
  SidecarAppender(PartialSidecar& state, std::unique_ptr<BufferedFileWriter> file);
  bool Finish(const SidecarMetadata* metadata, const std::function<void(const std::string&)>& before_move);
  void Flush();
  void Collect();

  PartialSidecar& state_;
  // The file Begin made, and the one written through its own descriptor
  // (that one, or the caller's of a resume); nothing for a file resumed by
  // its name.
  core::AtomicFile owned_;
  core::AtomicFile* atomic_ = nullptr;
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
  bool in_place_ = false;
};

}  // namespace tarnik::qor
