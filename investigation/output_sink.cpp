#include "investigation/output_sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/compression/compressed_writers.h"
#include "runtime/errors.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::investigation {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves `from` to `to` without replacing a file that appeared at `to`.
void MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) core::ThrowFileError(errno, to);
  // File systems without the flag: a hard link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) core::ThrowFileError(errno, to);
  ::unlink(from.c_str());
}

}  // namespace

std::unique_ptr<OutputSink> OutputSink::Create(const std::string& path, bool force, std::optional<OutputFormat> format,
                                               const std::optional<std::string>& zip_entry_name) {
  if (Exists(path) && !force) throw IoError("output already exists: " + path);
  std::unique_ptr<OutputSink> sink(new OutputSink());
  sink->final_path_ = path;
  sink->force_ = force;
  sink->format_ = format ? *format : OutputFormats::FromPath(path);
  sink->temporary_path_ = path + ".tmp-" + RandomHex(16);
  const int fd = ::open(sink->temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) core::ThrowFileError(errno, sink->temporary_path_);
  sink->file_ = std::make_unique<core::FileOutputStream>(fd, sink->temporary_path_);
  try {
    if (sink->format_ == OutputFormat::Zip) {
      std::string entry = zip_entry_name ? *zip_entry_name : std::filesystem::path(path).stem().string();
      sink->zip_ = std::make_unique<core::ZipWriter>(core::OutputTarget(*sink->file_, true));
      sink->stream_ = &sink->zip_->AddEntry(entry, core::ZipWriter::Level::Fastest);
    } else if (const core::CompressedKind kind = OutputFormats::CompressedKindOf(sink->format_);
               kind != core::CompressedKind::None) {
      sink->compressor_ = core::CompressedWriters::Create(*sink->file_, kind, true, 0);
      sink->stream_ = sink->compressor_.get();
    } else {
      sink->stream_ = sink->file_.get();
    }
  } catch (...) {
    sink->DisposeAsync();  // closes and deletes the temporary file
    throw;
  }
  return sink;
}

OutputSink::~OutputSink() {
  if (disposed_) return;
  // A sink dropped without DisposeAsync (an exception passing through) lets
  // its streams go without completing them: the output is discarded anyway.
  compressor_.reset();
  zip_.reset();
  file_.reset();
  if (!committed_) ::unlink(temporary_path_.c_str());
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
      if (::fsync(file_->Descriptor()) != 0) core::ThrowFileError(errno, temporary_path_);
    });
    step([&] { file_->Close(); });
  }
  if (failure) std::rethrow_exception(failure);
}

void OutputSink::CommitAsync() {
  if (committed_) return;
  if (disposed_) throw ObjectDisposedError("OutputSink");
  Close();
  if (force_) {
    if (std::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) core::ThrowFileError(errno, final_path_);
  } else {
    MoveNoReplace(temporary_path_, final_path_);
  }
  committed_ = true;
}

void OutputSink::DisposeAsync() {
  if (disposed_) return;
  disposed_ = true;
  try {
    Close();
  } catch (const IoError&) {
  } catch (const ObjectDisposedError&) {
  } catch (const InvalidDataError&) {
  }
  compressor_.reset();
  zip_.reset();
  file_.reset();
  if (!committed_) ::unlink(temporary_path_.c_str());  // nothing there is fine too
}

}  // namespace tarnik::qor::investigation
