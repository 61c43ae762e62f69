// Where a command's output goes: the file -out names or standard output.
// A file is written under a temporary name beside the target, through a
// compressor or into a single ZIP entry as its format asks, and moved to the
// final name only on commit; a device, a pipe or a descriptor is written
// into directly. Standard output is committed by a flush. A run that fails
// or is cancelled leaves neither a half-written output nor a temporary file,
// and failures name the path the caller asked for, never the temporary one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/compression/zip_writer.h"
#include "core/files/atomic_file.h"
#include "core/text/byte_stream.h"
#include "core/text/output_writer.h"
#include "investigation/output/output_formats.h"
#include "investigation/output/replayed_output.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

class OutputSink {
 public:
  // The output -out names (`path`, as Create with no format or entry name
  // of its own), else `standard_output`: the one place that decides where a
  // command writes.
  static std::unique_ptr<OutputSink> Open(const std::optional<std::string>& path, bool force,
                                          core::OutputStream& standard_output, const CancellationToken& cancel = {},
                                          ReplayedOutput::Written* replay = nullptr, int32_t threads = 0,
                                          const core::CodecLibraries& libraries = {});
  // Standard output (or any stream the caller keeps): written as it is,
  // committed by a flush. Not committed, what was handed to Collected()
  // still reaches it, as a failed run's standard output does.
  static std::unique_ptr<OutputSink> ToStream(core::OutputStream& standard_output);
  // IoError "output already exists: <path>" when the path exists and force
  // is off (nothing is created then). A character device or a named pipe
  // the path leads to (through links: the name is the user's own), and
  // "/dev/stdout", "/dev/stderr" and "/dev/fd/N", are written straight
  // into, with or without force, as a shell redirection does: never created,
  // emptied, replaced or removed; a pipe without a reader is waited for until
  // one comes or `cancel` is cancelled (CancelledError). A folder, a block
  // device or a socket is refused with IoError "cannot write: <path> (a
  // folder)" (a block device, a socket). The format defaults to the path's;
  // the ZIP entry name to the final file name without its extension.
  // Failures after the temporary file exists delete it. A file replaced
  // with force keeps its permission bits. Writing, compressing and the
  // commit raise CancelledError once `cancel` is cancelled. `replay`, when
  // given, is what earlier attempts of the same run already sent into a
  // device, a pipe or a descriptor: those bytes are not sent again (see
  // ReplayedOutput), and it holds what was sent once the sink goes. An xz
  // output compresses with `threads` (<= 0: the decoders' default count);
  // bzip2, xz and lzma are written by the `libraries` allowed.
  static std::unique_ptr<OutputSink> Create(const std::string& path, bool force,
                                            std::optional<OutputFormat> format = std::nullopt,
                                            const std::optional<std::string>& zip_entry_name = std::nullopt,
                                            const CancellationToken& cancel = {},
                                            ReplayedOutput::Written* replay = nullptr, int32_t threads = 0,
                                            const core::CodecLibraries& libraries = {});
  // An output not committed is discarded; nothing is completed or raised.
  ~OutputSink() { DisposeAsync(); }
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // Where the output's bytes go: the ZIP entry, the compressor, the file or
  // standard output, each write as it is made.
  core::OutputStream& Stream() { return *stream_; }
  // The same behind a 64 KiB buffer that collects small writes, for output
  // made a line at a time; what it collects goes on at the commit. Writes
  // through Stream() and Collected() must not be mixed.
  core::OutputStream& Collected();
  // Finishes the data (trailers, the ZIP directory), makes it durable and
  // moves it to the final path; an existing file is replaced only with
  // force (into a device or a pipe the data is only finished and sent;
  // standard output is flushed). Raises the failure of any step, or
  // CancelledError when the run was cancelled meanwhile; the output is then
  // not there.
  void CommitAsync();
  // Lets go of everything and deletes the temporary file unless committed.
  // An output that is discarded is not finished first: nothing is raised,
  // a writer that failed is never driven again, and a file gets nothing
  // more; only what standard output, a device or a pipe was handed reaches
  // it. Safe twice.
  void DisposeAsync();

  // Standard output rather than a file.
  bool ToStandardOutput() const { return final_path_.empty(); }
  const std::string& FinalPath() const { return final_path_; }
  const std::string& TemporaryPath() const { return temporary_path_; }
  OutputFormat Format() const { return format_; }
  bool Committed() const { return committed_; }

 private:
  OutputSink() = default;
  void Close();
  // Keeps what reached a direct output for the run's next attempt.
  void KeepReplay() noexcept;
  // Hands on what Collected() holds, when it writes straight into standard
  // output, a device or a pipe; a failure adds nothing to the one on its way.
  void HandOnCollected() noexcept;

  std::string final_path_;
  std::string temporary_path_;
  // Claimed as this live run's, and deleted unless committed; nothing when
  // the output is a device, a pipe or a descriptor written into directly.
  core::AtomicFile temporary_;
  OutputFormat format_ = OutputFormat::Text;
  bool force_ = false;
  CancellationToken cancel_;
  std::unique_ptr<core::FileOutputStream> file_;
  // Between the writers and a direct output of a run made again.
  std::unique_ptr<ReplayedOutput> replayed_;
  ReplayedOutput::Written* replay_ = nullptr;
  std::unique_ptr<core::ZipWriter> zip_;
  std::unique_ptr<core::OutputStream> compressor_;
  core::OutputStream* stream_ = nullptr;
  std::unique_ptr<core::OutputWriter> collected_;
  bool closed_ = false;
  bool committed_ = false;
  bool disposed_ = false;
};

}  // namespace tarnik::qor::investigation
