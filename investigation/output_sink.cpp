#include "investigation/output_sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/compression/compressed_writers.h"
#include "core/files/temporary_claim.h"
#include "core/text/byte_source.h"
#include "runtime/errors.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::investigation {

namespace {

constexpr size_t kTemporaryHexBytes = 16;

// Moves `from` to `to` without replacing a file that appeared at `to`.
void MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) core::ThrowForErrno(errno, "cannot write", to);
  // File systems without the flag: a hard link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) core::ThrowForErrno(errno, "cannot write", to);
  ::unlink(from.c_str());
}

}  // namespace

std::unique_ptr<OutputSink> OutputSink::Create(const std::string& path, bool force, std::optional<OutputFormat> format,
                                               const std::optional<std::string>& zip_entry_name,
                                               const CancellationToken& cancel) {
  struct stat existing {};
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && !force) throw IoError("output already exists: " + path);
  std::unique_ptr<OutputSink> sink(new OutputSink());
  sink->final_path_ = path;
  sink->force_ = force;
  sink->cancel_ = cancel;
  sink->format_ = format ? *format : OutputFormats::FromPath(path);
  // What killed runs left of their temporaries for this output goes first;
  // those of live runs are claimed and stay.
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".tmp-";
  core::TemporaryClaim::RemoveUnclaimedIn(target.parent_path().string(), [&prefix](std::string_view name) {
    return name.starts_with(prefix) && name.size() == prefix.size() + 2 * kTemporaryHexBytes &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
  });
  sink->temporary_path_ = path + ".tmp-" + RandomHex(kTemporaryHexBytes);
  // Claimed until the output is committed or discarded, so a sweep never
  // takes it from this run, and always when the run was killed.
  std::optional<core::TemporaryFile> temporary = core::TemporaryFile::TryCreate(sink->temporary_path_);
  // The temporary name is ours; the user asked for the path.
  if (!temporary) core::ThrowForErrno(errno, "cannot write", path);
  sink->temporary_ = std::move(*temporary);
  const int fd = ::open(sink->temporary_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    sink->temporary_.Dispose();
    core::ThrowForErrno(error, "cannot write", path);
  }
  // Failures of writing name the path asked for too.
  sink->file_ = std::make_unique<core::FileOutputStream>(fd, path);
  // The file is synced before it takes its name: its pages go to disk while
  // it is written rather than all in that last sync.
  sink->file_->WriteBehind();
  // A replaced file keeps who may read it, as editors do: a private log
  // stays private. Best effort: a file system without modes keeps its own.
  if (struct stat target {}; exists && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    (void)::fchmod(fd, target.st_mode & 0777);
  }
  // A writer that cannot be set up leaves the sink to its destructor, which
  // closes and deletes the temporary file.
  if (sink->format_ == OutputFormat::Zip) {
    std::string entry = zip_entry_name ? *zip_entry_name : std::filesystem::path(path).stem().string();
    sink->zip_ = std::make_unique<core::ZipWriter>(core::OutputTarget(*sink->file_, true), cancel);
    sink->stream_ = &sink->zip_->AddEntry(entry, core::ZipWriter::Level::Fastest);
  } else if (const core::CompressedKind kind = OutputFormats::CompressedKindOf(sink->format_);
             kind != core::CompressedKind::None) {
    sink->compressor_ = core::CompressedWriters::Create(*sink->file_, kind, true, 0, cancel);
    sink->stream_ = sink->compressor_.get();
  } else {
    sink->stream_ = sink->file_.get();
  }
  return sink;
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
  if (compressor_) step([&] { compressor_->Close(); });
  if (zip_) step([&] { zip_->Close(); });
  if (file_) {
    step([&] {
      file_->Flush();
      // The data reaches the disk before the name does, so a crash never
      // leaves an empty or torn file under the final name.
      if (::fsync(file_->Descriptor()) != 0) core::ThrowForErrno(errno, "cannot write", final_path_);
    });
    step([&] { file_->Close(); });
  }
  if (failure) std::rethrow_exception(failure);
}

void OutputSink::CommitAsync() {
  if (committed_) return;
  if (disposed_) throw ObjectDisposedError("OutputSink");
  Close();
  // A run cancelled while its output was being finished keeps nothing.
  cancel_.ThrowIfCancelled();
  if (force_) {
    if (std::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
      core::ThrowForErrno(errno, "cannot write", final_path_);
    }
  } else {
    MoveNoReplace(temporary_path_, final_path_);
  }
  temporary_.Commit();
  committed_ = true;
}

void OutputSink::DisposeAsync() {
  if (disposed_) return;
  disposed_ = true;
  // Released without being finished: a discarded output needs no trailer,
  // a compressor whose write failed must not run again, and finishing a
  // large xz stream after a cancellation would take as long as the run.
  compressor_.reset();
  zip_.reset();
  file_.reset();
  temporary_.Dispose();
}

}  // namespace tarnik::qor::investigation
