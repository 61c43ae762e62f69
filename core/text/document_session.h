// One opened input as the rest of the system sees it: path, byte source,
// encoding, line-end style, line document and index, the state of an index
// build, and a second source opened lazily for whole-file scans.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "core/text/line_document.h"
#include "core/text/sparse_line_index.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

enum class ViewMode { Page = 0, Line = 1 };

class DocumentSession {
 public:
  static constexpr int32_t kBlockLines = 256;

  // State a layer above keeps about one session (the engine's container
  // reader and shard count). It lives exactly as long as the session and is
  // disposed with it.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual void Dispose() {}
  };
  using Handler = std::function<void(DocumentSession&)>;

  DocumentSession(std::string path, const DetectedEncoding& detected, NewlineStyle newline,
                  std::unique_ptr<LineDocument> document);
  ~DocumentSession();
  DocumentSession(const DocumentSession&) = delete;
  DocumentSession& operator=(const DocumentSession&) = delete;

  // A session over a plain file, on a positional-read source.
  static std::unique_ptr<DocumentSession> Open(const std::string& path);
  // A session over a source the caller opened (a container's text, say).
  static std::unique_ptr<DocumentSession> CreateAsync(const std::string& path, std::unique_ptr<IByteSource> source,
                                                      const CancellationToken& cancellation);

  const std::string& FilePath() const { return file_path_; }
  const std::string& DisplayName() const { return display_name_; }
  IByteSource& Source() const { return document_->Source(); }
  const DetectedEncoding& Detected() const { return detected_; }
  NewlineStyle Newline() const { return newline_; }
  LineDocument& Document() const { return *document_; }
  ViewMode Mode() const { return mode_.load(); }
  int64_t TopByteOffset() const { return top_byte_offset_; }
  int64_t TopLine() const { return top_line_.load(); }
  const SparseLineIndex* Index() const { return document_->Index(); }
  bool IsIndexed() const { return document_->IsIndexed(); }
  double IndexProgress() const { return index_progress_.load(); }
  bool IsIndexing() const { return is_indexing_.load(); }

  // The source whole-file scans should read: a sequential-scan source of the
  // same file (opened once, refreshed on each call), else Source().
  IByteSource& ScanSource();

  // Builds the line index on a worker thread (on the calling thread, ready on
  // return, when the process may not start one). Completes at once when an
  // index exists or a build is running. The returned future carries the
  // build's error.
  std::shared_future<void> BuildIndexAsync();
  // Installs a stored line index without scanning; false on any mismatch.
  bool TryInstallIndex(const PrebuiltLineIndex& persisted);

  // Handlers run on the building thread.
  std::vector<Handler> IndexProgressChanged;
  std::vector<Handler> IndexCompleted;

  // The session's attachment, made by `make` on the first call; later calls
  // (also concurrent ones) get the same object.
  Attachment& AttachmentOr(const std::function<std::unique_ptr<Attachment>()>& make);
  // The attachment when one was made, else null.
  Attachment* CurrentAttachment() const;

  // Cancels a running build, waits for it and releases the sources and the
  // attachment's resources. Safe twice.
  void Dispose();

 private:
  void Raise(const std::vector<Handler>& handlers);
  void RunBuild(const CancellationToken& token);

  std::string file_path_;
  std::string display_name_;
  DetectedEncoding detected_;
  NewlineStyle newline_;
  std::unique_ptr<LineDocument> document_;
  std::atomic<ViewMode> mode_{ViewMode::Page};
  int64_t top_byte_offset_;
  std::atomic<int64_t> top_line_{0};
  std::atomic<double> index_progress_{0};
  std::atomic<bool> is_indexing_{false};

  std::mutex mutex_;
  std::unique_ptr<CancellationSource> build_cancel_;
  std::shared_future<void> build_;
  std::jthread build_thread_;
  bool disposed_ = false;
  std::unique_ptr<SequentialFileByteSource> scan_source_;
  mutable std::mutex attachment_mutex_;
  std::unique_ptr<Attachment> attachment_;
};

}  // namespace tarnik::core
