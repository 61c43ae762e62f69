#include "investigation/output/output_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/compression/compressed_writers.h"
#include "core/files/atomic_file.h"
#include "core/files/temporary_claim.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::investigation {

namespace {

constexpr size_t kTemporaryHexBytes = 16;
// How often a pipe without a reader is tried again while the run waits for
// one, and for a Ctrl+C meanwhile.
constexpr int kReaderPollMilliseconds = 20;

// The descriptor "/dev/stdout", "/dev/stderr" or "/dev/fd/N" stands for.
std::optional<int> StandardDescriptorOf(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  constexpr std::string_view kFd = "/dev/fd/";
  if (!path.starts_with(kFd) || path.size() == kFd.size() || path.size() > kFd.size() + 9) return std::nullopt;
  if (path.find_first_not_of("0123456789", kFd.size()) != std::string::npos) return std::nullopt;
  return std::stoi(path.substr(kFd.size()));
}

// Opens the device or named pipe the user's own name `path` leads to, for
// writing into it as a shell redirection does: never created, never
// emptied. A pipe without a reader is waited for, until one comes or the run
// is cancelled. Nothing when the name leads to a regular file or to nothing,
// which get a file of their own; an IoError for anything else, which must
// never be replaced.
std::optional<int> OpenNode(const std::string& path, const CancellationToken& cancel) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) throw IoError("cannot write: " + path + " (a folder)");
    if (S_ISBLK(st.st_mode)) throw IoError("cannot write: " + path + " (a block device)");
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) throw IoError("cannot write: " + path + " (a socket)");
    // Without waiting, so that a pipe without a reader does not block where
    // a Ctrl+C cannot reach; never creating or emptying anything, in case
    // the name was changed to a file meanwhile.
    PosixFile node = PosixFile::Open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (!node.IsOpen()) {
      if (errno != ENXIO) ThrowForErrno(errno, "cannot write", path);
      cancel.ThrowIfCancelled();
      ::poll(nullptr, 0, kReaderPollMilliseconds);
      cancel.ThrowIfCancelled();
      continue;
    }
    struct stat opened {};
    if (!node.Stat(opened) || !(S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode))) {
      continue;  // what the name leads to changed: look again
    }
    node.ClearNonBlocking();
    return node.Release();
  }
}

}  // namespace

std::unique_ptr<OutputSink> OutputSink::Open(const std::optional<std::string>& path, bool force,
                                             core::OutputStream& standard_output, const CancellationToken& cancel,
                                             ReplayedOutput::Written* replay, int32_t threads,
                                             const core::CodecLibraries& libraries) {
  if (path) return Create(*path, force, std::nullopt, std::nullopt, cancel, replay, threads, libraries);
  return ToStream(standard_output);
}

std::unique_ptr<OutputSink> OutputSink::ToStream(core::OutputStream& standard_output) {
  std::unique_ptr<OutputSink> sink(new OutputSink());
  sink->stream_ = &standard_output;
  return sink;
}

std::unique_ptr<OutputSink> OutputSink::Create(const std::string& path, bool force, std::optional<OutputFormat> format,
                                               const std::optional<std::string>& zip_entry_name,
                                               const CancellationToken& cancel, ReplayedOutput::Written* replay,
                                               int32_t threads, const core::CodecLibraries& libraries) {
  std::unique_ptr<OutputSink> sink(new OutputSink());
  sink->final_path_ = path;
  sink->force_ = force;
  sink->cancel_ = cancel;
  sink->format_ = format ? *format : OutputFormats::FromPath(path);
  // A descriptor, a device or a pipe the user named is written into as it
  // stands, with or without --force: it is never replaced or removed.
  std::optional<int> direct;
  if (std::optional<int> standard = StandardDescriptorOf(path)) {
    const int fd = ::fcntl(*standard, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) ThrowForErrno(errno, "cannot write", path);
    direct = fd;
  } else {
    direct = OpenNode(path, cancel);
  }
  struct stat existing {};
  const bool exists = !direct && ::lstat(path.c_str(), &existing) == 0;
  if (exists && !force) throw IoError("output already exists: " + path);
  if (direct) {
    sink->file_ = std::make_unique<core::FileOutputStream>(*direct, path);
  } else {
    // What killed runs left of their temporaries for this output goes
    // first; those of live runs are claimed and stay.
    const std::filesystem::path target(path);
    const std::string prefix = target.filename().string() + ".tmp-";
    core::TemporaryClaim::RemoveUnclaimedIn(target.parent_path().string(), [&prefix](std::string_view name) {
      return name.starts_with(prefix) && name.size() == prefix.size() + 2 * kTemporaryHexBytes &&
             name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
    });
    // Claimed until the output is committed or discarded, so a sweep never
    // takes it from this run, and always when the run was killed.
    std::optional<core::AtomicFile> temporary =
        core::AtomicFile::TryCreate(path, {.HexBytes = kTemporaryHexBytes, .Replace = force});
    // The temporary name is ours; the user asked for the path.
    if (!temporary) ThrowForErrno(errno, "cannot write", path);
    sink->temporary_ = std::move(*temporary);
    sink->temporary_path_ = sink->temporary_.Path();
    const int fd = ::fcntl(sink->temporary_.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) ThrowForErrno(errno, "cannot write", path);
    // Failures of writing name the path asked for too.
    sink->file_ = std::make_unique<core::FileOutputStream>(fd, path);
    // The file is synced before it takes its name: its pages go to disk
    // while it is written rather than all in that last sync.
    sink->file_->WriteBehind();
    // A replaced file keeps who may read it, as editors do: a private log
    // stays private. Best effort: a file system without modes keeps its own.
    if (struct stat target_st {}; exists && ::stat(path.c_str(), &target_st) == 0 && S_ISREG(target_st.st_mode)) {
      (void)::fchmod(fd, target_st.st_mode & 0777);
    }
  }
  // What a device or a pipe got from an earlier attempt of this run is not
  // sent to it again: a file of its own starts empty every time.
  core::OutputStream* base = sink->file_.get();
  if (direct && replay != nullptr) {
    sink->replayed_ = std::make_unique<ReplayedOutput>(*sink->file_, *replay);
    sink->replay_ = replay;
    base = sink->replayed_.get();
  }
  // A writer that cannot be set up leaves the sink to its destructor, which
  // closes and deletes the temporary file.
  if (sink->format_ == OutputFormat::Zip) {
    std::string entry = zip_entry_name ? *zip_entry_name : std::filesystem::path(path).stem().string();
    sink->zip_ = std::make_unique<core::ZipWriter>(core::OutputTarget(*base, true), cancel);
    sink->stream_ = &sink->zip_->AddEntry(entry, core::ZipWriter::Level::Fastest);
  } else if (const core::CompressedKind kind = OutputFormats::CompressedKindOf(sink->format_);
             kind != core::CompressedKind::None) {
    sink->compressor_ = core::CompressedWriters::Create(*base, kind, true, threads, cancel, libraries);
    sink->stream_ = sink->compressor_.get();
  } else {
    sink->stream_ = base;
  }
  return sink;
}

core::OutputStream& OutputSink::Collected() {
  if (!collected_) collected_ = std::make_unique<core::OutputWriter>(*stream_);
  return *collected_;
}

void OutputSink::Close() {
  if (closed_) return;
  closed_ = true;
  // Each layer is closed even when an outer one failed; the first failure wins.
  std::exception_ptr failure;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (collected_) step([&] { collected_->Flush(); });
  if (ToStandardOutput()) step([&] { stream_->Flush(); });
  if (compressor_) step([&] { compressor_->Close(); });
  if (zip_) step([&] { zip_->Close(); });
  if (file_) {
    // The data reaches the disk before the name does, at the commit, so a
    // crash never leaves an empty or torn file under the final name.
    step([&] { file_->Flush(); });
    step([&] { file_->Close(); });
  }
  if (failure) std::rethrow_exception(failure);
}

void OutputSink::CommitAsync() {
  if (committed_) return;
  if (disposed_) throw ObjectDisposedError("OutputSink");
  Close();
  // An attempt made again must have sent at least what the one before did.
  if (replayed_) replayed_->CheckComplete();
  // A run cancelled while its output was being finished keeps nothing.
  cancel_.ThrowIfCancelled();
  // A device or a pipe has had every byte already.
  if (!temporary_path_.empty()) temporary_.Commit();
  committed_ = true;
  KeepReplay();
}

void OutputSink::KeepReplay() noexcept {
  if (replayed_ && replay_ != nullptr) *replay_ = replayed_->Now();
}

void OutputSink::HandOnCollected() noexcept {
  if (!collected_ || closed_ || disposed_) return;
  // Into an encoder it would only be dropped with the encoder.
  if (!ToStandardOutput() && !(replayed_ && !compressor_ && !zip_)) return;
  try {
    collected_->Flush();
  } catch (const ZktError&) {
    // Not known to have arrived: a run made again sends it again.
  }
}

void OutputSink::DisposeAsync() {
  if (disposed_) return;
  HandOnCollected();
  disposed_ = true;
  // Released without being finished: a discarded output needs no trailer,
  // a compressor whose write failed must not run again, and finishing a
  // large xz stream after a cancellation would take as long as the run.
  compressor_.reset();
  zip_.reset();
  // What a device or a pipe was handed so far does reach it, as a failed
  // run's standard output does, so that the run made again can go on right
  // after it.
  if (replayed_) {
    try {
      file_->Flush();
      KeepReplay();
    } catch (const ZktError&) {
      // Not known to have arrived: the next attempt sends it again.
    }
  }
  collected_.reset();
  replayed_.reset();
  file_.reset();
  temporary_.Dispose();
}

}  // namespace tarnik::qor::investigation
