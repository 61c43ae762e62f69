// The engine's one way into an input: what a path means (a plain file with
// its container beside it, a container holding a converted text, a container
// whose source is gone, an older index name), the document session opened on
// it with the container's line index installed, the byte source each scan
// must read, the shard count of a session and the engine's thread ceiling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "container/compressed_byte_source.h"
#include "container/format/sidecar_files.h"
#include "container/format/sidecar_source.h"
#include "core/text/byte_source.h"
#include "core/text/document_session.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

// What the engine knows about one session. It is the session's attachment,
// so it lives exactly as long as the session; the container reader it holds
// goes with it.
class EngineSessionState final : public core::DocumentSession::Attachment {
 public:
  explicit EngineSessionState(int32_t ceiling) : ceiling_(ceiling), shard_count_(ceiling) {}
  void Dispose() override {
    if (reader_) reader_->Dispose();
  }

  // Shards a scan of this session may use (callers use at least 1): 1 on a
  // slow file, else the thread ceiling the session was opened with. The
  // first call after an open measures the read speed of the opened file,
  // so an open that never scans (listing, counting) never pays for it.
  int32_t ShardCount() const;
  // Sets the count and drops a measurement that is still due.
  void SetShardCount(int32_t count);
  // The shard count will come from the read speed of `path`.
  void ProbeLater(std::string path);
  // The shard count will come from the read speed of this open file.
  void ProbeLater(PosixFile file);
  // The plain source file the session was opened on; absent for a container
  // opened on its own.
  const std::optional<std::string>& SourcePath() const { return source_path_; }
  // The container reader attached to the session, or null.
  CompressedByteSource* Reader() const { return reader_.get(); }

 private:
  friend class DocumentAccess;
  std::optional<std::string> source_path_;
  std::unique_ptr<CompressedByteSource> reader_;
  SidecarSourceKey source_key_;
  int32_t ceiling_;
  mutable std::atomic<int32_t> shard_count_;
  mutable std::mutex probe_mutex_;
  mutable std::atomic<bool> probe_due_{false};
  std::string probe_path_;
  mutable PosixFile probe_file_;
};

class DocumentAccess {
 public:
  using Warn = std::function<void(const std::string&)>;

  // Below this read rate a scan uses one shard.
  static constexpr double kFastReadBytesPerSecond = 200'000'000;
  static constexpr int64_t kProbeBytes = 16'777'216;
  static constexpr int64_t kProbeMinimum = 1'048'576;

  // The engine's thread ceiling when nothing sets one.
  static constexpr int32_t kDefaultMaxThreads = 8;
  // The ceiling from the ZKQ_MAX_THREADS text when it holds a positive
  // integer, else the setting when positive, else min(8, processors);
  // lowered to the processor count.
  static int32_t ResolveMaxThreads(const std::optional<std::string>& variable, int32_t setting,
                                   const Warn& warn = {});

  // A session for the engine whose scans use at most `max_threads` shards,
  // or null for UTF-32 inputs and for inputs that cannot be opened (I/O,
  // access and invalid-data errors). Raises the ContainerDamagedError of a
  // container block read while opening.
  static std::unique_ptr<core::DocumentSession> Open(const std::string& path,
                                                     int32_t max_threads = kDefaultMaxThreads);
  // A session over an existing container read as a document of its own, or
  // null when the path does not end in ".tnkz", the container is unusable or
  // holds UTF-32 text.
  static std::unique_ptr<core::DocumentSession> OpenTnkzOnly(const std::string& path,
                                                             int32_t max_threads = kDefaultMaxThreads);
  // The same over a container file that is already open (and its side file
  // when open): nothing of the container is ever read by path, the line
  // index, the sections and the read-speed probe included. Raises the
  // ContainerDamagedError of a block read while opening.
  static std::unique_ptr<core::DocumentSession> OpenTnkzOnly(PosixFile file, const std::string& path,
                                                             PosixFile side_file,
                                                             int32_t max_threads = kDefaultMaxThreads);
  // path + ".tnkz" when it is a current stand-alone container of the input
  // (a conversion: a compressed file, a document, a transcoded plain file).
  static std::optional<std::string> ConvertedFor(const std::string& path);

  // The source a scan of the session must read: the attached container while
  // its source file is unchanged, else the session's own source. Never fails.
  static core::IByteSource& ScanSource(core::DocumentSession& session);
  // The session's state, made on first request with the default ceiling
  // when the session was not opened here.
  static EngineSessionState& StateOf(core::DocumentSession& session);

  static int32_t PickShardCount(double bytes_per_second, int32_t ceiling);
  // Bytes per second of reading the file's first 16 MiB; the largest finite
  // double for files under 1 MiB and for files that cannot be read.
  static double ProbeReadSpeed(const std::string& path);
  static double ProbeReadSpeed(const PosixFile& file);
  // ProbeReadSpeed measured once per file: kept by the file's path and
  // source key (length and modification time) for the life of the process.
  static double CachedReadSpeed(const std::string& path);
  // Read-speed probes run by this process so far.
  static int64_t ProbesRun();

  // A container stands alone when its text is not simply the bytes of a plain
  // file beside it.
  static bool StandsAlone(const SidecarSource& primary);

 private:
  static std::unique_ptr<core::DocumentSession> OpenSource(const std::string& source_path, int32_t max_threads);
  static std::unique_ptr<core::DocumentSession> OpenStandalone(const std::string& container, int32_t max_threads);
  static EngineSessionState& StateOf(core::DocumentSession& session, int32_t ceiling);
};

}  // namespace tarnik::qor
