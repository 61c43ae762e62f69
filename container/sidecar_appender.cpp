#include "container/sidecar_appender.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "container/format/tnkz_layout.h"
#include "container/sidecar_builder.h"
#include "container/format/sidecar_metadata.h"
#include "runtime/errors.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

namespace {

// The tables and the counting state must fit the block geometry; a state
// filled by hand that does not is refused rather than written out of range.
bool Consistent(const PartialSidecar& s) {
  if (s.BlockSize < 1 || s.BlockLines < 1 || s.BlockCount < 1 || s.SourceLength < 1) return false;
  if (s.NextBlock < 0 || s.NextBlock > s.BlockCount) return false;
  if (s.Offsets.size() != static_cast<size_t>(s.BlockCount) + 1) return false;
  if (s.Checksums.size() != static_cast<size_t>(s.BlockCount)) return false;
  if (s.Checkpoints.empty() || s.Offsets[0] != 72) return false;
  if (tnkz::BlockCountFor(s.SourceLength, s.BlockSize) != s.BlockCount) return false;
  // A wide separator must never be split between two blocks.
  if (s.Separator.UnitSize < 1 || s.BlockSize % s.Separator.UnitSize != 0) return false;
  return true;
}

}  // namespace

std::unique_ptr<SidecarAppender> SidecarAppender::Begin(PartialSidecar& state) {
  if (state.NextBlock != 0 || state.BlockCount <= 0 || state.TempPath.empty() || !Consistent(state)) return nullptr;
  // A new file (under the random name the state chose), written only through
  // its own descriptor and claimed while the appender lives, so a sweep of a
  // later run never takes the file from a live build, and always when the
  // build was killed.
  std::optional<core::AtomicFile> file = core::AtomicFile::TryCreateAt(
      state.ContainerPath, state.TempPath, SidecarBuilder::TemporaryOptions());
  if (!file) {
    // Nothing of this run's is at that name: nothing there is to be removed.
    state.TempPath.clear();
    return nullptr;
  }
  std::unique_ptr<BufferedFileWriter> writer;
  try {
    writer = SidecarBuilder::WriterOf(*file);
    writer->Seek(state.Offsets[0]);
  } catch (const IoError&) {
    return nullptr;  // the file goes with `file`; the caller's Discard finds nothing
  }
  // The file made here goes again when no appender takes it over, also when
  // setting one up fails (a thread the process cannot start).
  std::unique_ptr<SidecarAppender> appender(new SidecarAppender(state, std::move(writer)));
  appender->owned_ = std::move(*file);
  appender->atomic_ = &appender->owned_;
  return appender;
}

std::unique_ptr<SidecarAppender> SidecarAppender::Resume(PartialSidecar& state) {
  if (!state.CanResume() || !Consistent(state)) return nullptr;
  std::unique_ptr<BufferedFileWriter> file;
  try {
    file = std::make_unique<BufferedFileWriter>(state.TempPath, BufferedFileWriter::Mode::OpenExisting);
    file->Seek(state.Offsets[state.NextBlock]);
  } catch (const IoError&) {
    return nullptr;
  }
  return std::unique_ptr<SidecarAppender>(new SidecarAppender(state, std::move(file)));
}

std::unique_ptr<SidecarAppender> SidecarAppender::ResumeInPlace(PartialSidecar& state, PosixFile file) {
  if (!state.CanResume() || !Consistent(state) || state.TempPath != state.ContainerPath || !file.IsOpen()) {
    return nullptr;
  }
  auto writer = std::make_unique<BufferedFileWriter>(std::move(file), state.TempPath);
  writer->Seek(state.Offsets[state.NextBlock]);
  std::unique_ptr<SidecarAppender> appender(new SidecarAppender(state, std::move(writer)));
  appender->in_place_ = true;
  return appender;
}

std::unique_ptr<SidecarAppender> SidecarAppender::Resume(PartialSidecar& state, core::AtomicFile& file) {
  if (state.NextBlock <= 0 || state.NextBlock >= state.BlockCount || file.Descriptor() < 0 || !Consistent(state)) {
    return nullptr;
  }
  std::unique_ptr<BufferedFileWriter> writer;
  try {
    writer = SidecarBuilder::WriterOf(file);
    writer->Seek(state.Offsets[state.NextBlock]);
  } catch (const IoError&) {
    return nullptr;
  }
  state.TempPath = file.Path();
  std::unique_ptr<SidecarAppender> appender(new SidecarAppender(state, std::move(writer)));
  appender->atomic_ = &file;
  return appender;
}

SidecarAppender::SidecarAppender(PartialSidecar& state, std::unique_ptr<BufferedFileWriter> file)
    : state_(state),
      file_(std::move(file)),
      next_queue_index_(state.NextBlock),
      accepted_to_(state.ScannedTo()) {
  fill_ = BufferPool::Shared().Rent(static_cast<size_t>(state.BlockSize));
  pipeline_ = std::make_unique<BlockPipeline>(
      SidecarBuilder::CompressWorkers(), SidecarBuilder::QueueCapacity(SidecarBuilder::kRawQueue, state.BlockSize),
      SidecarBuilder::QueueCapacity(SidecarBuilder::kCompressedQueue, state.BlockSize), state.NextBlock);
  // Without a thread of its own the appender writes each block as it is
  // pushed, on the pushing thread.
  if (std::optional<std::jthread> collector = TryStartThread([this] { Collect(); })) collector_ = std::move(*collector);
}

SidecarAppender::~SidecarAppender() { DisposeAsync(); }

void SidecarAppender::Collect() {
  try {
    while (auto block = pipeline_->NextInOrder()) {
      SidecarBuilder::WriteBlock(*file_, state_, block->RawBytes(), block->CompressedBytes());
    }
  } catch (...) {
    collector_failure_ = std::current_exception();
    // Wakes the producer and the workers: nobody drains the queues any more.
    pipeline_->Fail(collector_failure_);
  }
}

void SidecarAppender::Append(int64_t offset, std::span<const std::byte> bytes) {
  if (broken_ || bytes.empty() || disposed_) return;
  if (offset > accepted_to_) {
    broken_ = true;
    return;
  }
  int64_t covered = std::min<int64_t>(static_cast<int64_t>(bytes.size()), accepted_to_ - offset);
  bytes = bytes.subspan(static_cast<size_t>(covered));
  // A file that grew since its length was taken: the container describes the
  // length it was started with, so later bytes are not its text.
  int64_t room = state_.SourceLength - accepted_to_;
  if (static_cast<int64_t>(bytes.size()) > room) bytes = bytes.first(static_cast<size_t>(std::max<int64_t>(room, 0)));
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(static_cast<size_t>(state_.BlockSize - fill_level_), bytes.size());
    std::memcpy(fill_.data() + fill_level_, bytes.data(), n);
    fill_level_ += static_cast<int32_t>(n);
    accepted_to_ += static_cast<int64_t>(n);
    bytes = bytes.subspan(n);
    if (fill_level_ == state_.BlockSize) Flush();
  }
}

void SidecarAppender::Flush() {
  if (fill_level_ == 0) return;
  RawBlock block{std::move(fill_), next_queue_index_, fill_level_};
  fill_level_ = 0;
  pipeline_->Push(std::move(block));
  ++next_queue_index_;
  fill_ = BufferPool::Shared().Rent(static_cast<size_t>(state_.BlockSize));
  if (!collector_.joinable()) {
    // The block just pushed is the next in order.
    if (auto done = pipeline_->NextInOrder())
      SidecarBuilder::WriteBlock(*file_, state_, done->RawBytes(), done->CompressedBytes());
  }
}

bool SidecarAppender::Finish(const SidecarMetadata* metadata,
                             const std::function<void(const std::string&)>& before_move) {
  if (broken_) return false;
  if (disposed_) throw ObjectDisposedError("the appender is disposed");
  if (finishing_) throw InvalidOperationError("the appender is finished already");
  finishing_ = true;
  try {
    Flush();
    pipeline_->CompleteInput();
  } catch (...) {
    // A failed pipeline refuses the last block; its own failure is the one
    // worth reporting.
    pipeline_->Join();
    if (collector_.joinable()) collector_.join();
    if (collector_failure_) std::rethrow_exception(collector_failure_);
    throw;
  }
  pipeline_->Join();
  if (collector_.joinable()) collector_.join();
  if (collector_failure_) std::rethrow_exception(collector_failure_);
  if (state_.NextBlock != state_.BlockCount || accepted_to_ != state_.SourceLength) return false;
  // The header goes last: until it is written the file is no container any
  // reader takes, which matters where the file is the container itself.
  const std::string header = SidecarBuilder::WriteTablesFor(*file_, state_);
  file_->Flush();
  if (metadata) metadata->AppendTo(file_->Fd(), state_.TempPath);
  if (before_move) before_move(state_.TempPath);
  SidecarBuilder::WriteHeader(*file_, header);
  if (atomic_ != nullptr) {
    SidecarBuilder::MoveIntoPlace(*atomic_);
  } else if (!in_place_) {
    SidecarBuilder::MoveIntoPlace(state_.TempPath, state_.ContainerPath);
  }
  state_.TempPath.clear();
  return true;
}

bool SidecarAppender::FinishAsync(const SidecarMetadata& metadata) { return Finish(&metadata, {}); }

bool SidecarAppender::FinishAsync(const std::function<void(const std::string&)>& before_move) {
  return Finish(nullptr, before_move);
}

void SidecarAppender::DisposeAsync() {
  if (disposed_) return;
  disposed_ = true;
  if (pipeline_) {
    // Closing the input lets the blocks already queued be written; a failed
    // pipeline has closed it already.
    try {
      pipeline_->CompleteInput();
    } catch (const InvalidOperationError&) {
    }
    pipeline_->Join();
  }
  if (collector_.joinable()) collector_.join();
  pipeline_.reset();
  if (file_ && file_->IsOpen()) {
    try {
      file_->Close();
    } catch (const IoError&) {
      // The temporary file is abandoned; its caller deletes it.
    }
  }
  // An unfinished file stays for a later Resume, or for the state's Discard.
  owned_.Leave();
  fill_.Return();
}

}  // namespace tarnik::qor
