/*
 * Samples the head of an input for encoding and line ends, wraps it in a line document, then gives
 * it a line index, either by scanning on a worker thread or by installing a stored one. A build
 * reads through ScanSource, reports through atomics and handlers, and switches the view to Line
 * mode once the index exists. mutex_ guards the build state, the disposed flag and the scan
 * source; a build takes it too, so nothing may wait for a build while holding it.
 */
#include "core/text/document_session.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/errors.h"
#include "runtime/thread_start.h"

namespace tarnik::core {

// display_name_ reads file_path_, not the moved-from parameter, so file_path_ must stay declared
// first. The view starts just past the byte order mark, at offset 3 for UTF-8 with one.
DocumentSession::DocumentSession(std::string path, const DetectedEncoding& detected, NewlineStyle newline,
                                 std::unique_ptr<LineDocument> document)
    : file_path_(std::move(path)),
      display_name_(std::filesystem::path(file_path_).filename().string()),
      detected_(detected),
      newline_(newline),
      document_(std::move(document)),
      top_byte_offset_(detected.BomLength) {}

DocumentSession::~DocumentSession() { Dispose(); }

std::unique_ptr<DocumentSession> DocumentSession::Open(const std::string& path) {
  auto source = std::make_unique<LiveFileByteSource>(path);
  DetectedEncoding detected = EncodingDetector::Detect(*source, EncodingDetector::kEncodingSample);
  NewlineStyle newline = EncodingDetector::DetectNewline(*source, EncodingDetector::kNewlineSample);
  auto document = std::make_unique<LineDocument>(std::move(source), detected, newline, kBlockLines);
  return std::make_unique<DocumentSession>(path, detected, newline, std::move(document));
}

// Runs on the calling thread despite its name; the token reaches only the two detection steps. If
// the source is a live file, path must name that same file, because ScanSource reopens it by path.
std::unique_ptr<DocumentSession> DocumentSession::CreateAsync(const std::string& path,
                                                              std::unique_ptr<IByteSource> source,
                                                              const CancellationToken& cancellation) {
  DetectedEncoding detected = EncodingDetector::DetectAsync(*source, EncodingDetector::kEncodingSample, cancellation);
  NewlineStyle newline = EncodingDetector::DetectNewlineAsync(*source, EncodingDetector::kNewlineSample, cancellation);
  auto document = std::make_unique<LineDocument>(std::move(source), detected, newline, kBlockLines);
  return std::make_unique<DocumentSession>(path, detected, newline, std::move(document));
}

IByteSource& DocumentSession::ScanSource() {
  std::lock_guard lock(mutex_);
  if (scan_source_) {
    scan_source_->Refresh();
    return *scan_source_;
  }
  if (!dynamic_cast<LiveFileByteSource*>(&document_->Source())) return document_->Source();
  struct stat st {};
  if (::stat(file_path_.c_str(), &st) != 0) return document_->Source();
  try {
    scan_source_ = std::make_unique<SequentialFileByteSource>(file_path_);
  } catch (const IoError&) {
    return document_->Source();  // tried again on the next call
  }
  return *scan_source_;
}

// The list is walked without a lock, so handlers must be registered before a build starts, and
// none may add to the list being raised.
void DocumentSession::Raise(const std::vector<Handler>& handlers) {
  for (const auto& h : handlers)
    if (h) h(*this);
}

std::shared_future<void> DocumentSession::BuildIndexAsync() {
  // An ended build's thread is joined once the lock is let go: its last
  // handlers may still call into the session.
  std::jthread ended;
  std::function<void()> build;
  std::shared_future<void> result;
  {
    std::lock_guard lock(mutex_);
    // The ready future given here is not the running build's: it tells neither when that build
    // ends nor whether it failed.
    if (document_->IsIndexed() || is_indexing_.load() || disposed_) {
      std::promise<void> done;
      done.set_value();
      return done.get_future().share();
    }
    build_cancel_ = std::make_unique<CancellationSource>();
    CancellationToken token = build_cancel_->Token();
    is_indexing_ = true;
    index_progress_ = 0;
    auto done = std::make_shared<std::promise<void>>();
    build_ = done->get_future().share();
    result = build_;
    // is_indexing_ turns false before a build's last handlers run, so the old thread may still be
    // busy here. Assigning over it would join it under the lock those handlers may be waiting for.
    ended = std::move(build_thread_);
    build = [this, token, done] {
      try {
        RunBuild(token);
        done->set_value();
      } catch (...) {
        // The build's failure is its future's result.
        done->set_exception(std::current_exception());
      }
    };
    if (std::optional<std::jthread> thread = TryStartThread(build)) {
      build_thread_ = std::move(*thread);
      build = nullptr;
    }
  }
  // A process that may not start the thread builds the index here, outside
  // the lock its handlers may take; the future is ready on return.
  if (build) build();
  return result;
}

void DocumentSession::RunBuild(const CancellationToken& token) {
  struct Finish {
    DocumentSession* self;
    ~Finish() {
      // Runs on success, failure and cancellation alike. The flag falls first, so handlers of this
      // last progress event see IsIndexing() false.
      self->is_indexing_ = false;
      self->Raise(self->IndexProgressChanged);
    }
  } finish{this};
  Raise(IndexProgressChanged);
  ProgressSink sink = [this](double value) {
    index_progress_ = value;
    Raise(IndexProgressChanged);
  };
  document_->BuildIndex(sink, token, &ScanSource());
  if (!token.IsCancellationRequested()) {
    // The conversion needs the index just built, and the top line is stored before the mode so
    // that a reader who sees Line mode also finds its line.
    top_line_ = document_->OffsetToLineIndex(top_byte_offset_);
    mode_ = ViewMode::Line;
    Raise(IndexCompleted);
  }
}

bool DocumentSession::TryInstallIndex(const PrebuiltLineIndex& persisted) {
  LineDocument& doc = *document_;
  if (persisted.BlockLines != doc.BlockLines() || persisted.BomLength != doc.BomLength()) return false;
  if (persisted.SourceLength != doc.Source().Length()) return false;
  if (doc.IsIndexed()) return true;
  LineSeparator separator = LineSeparator::For(doc.Encoding(), persisted.Newline);
  bool ends = false;
  int64_t length = persisted.SourceLength;
  // The last unit tells whether the text ends with a separator; a file that is too short or a
  // short read leaves this false. tail holds 4 bytes, so UnitSize must not exceed that.
  if (length >= separator.UnitSize) {
    std::byte tail[4];
    int32_t n = doc.Source().Read(length - separator.UnitSize,
                                  std::span<std::byte>(tail, static_cast<size_t>(separator.UnitSize)));
    ends = n == separator.UnitSize &&
           separator.IsSeparatorUnit(std::span<const std::byte>(tail, static_cast<size_t>(n)), 0);
  }
  doc.SetIndex(SparseLineIndex::FromPrebuilt(persisted.Checkpoints, length, persisted.TotalLines,
                                             doc.BlockLines(), doc.BomLength(), persisted.Newline, separator,
                                             ends));
  top_line_ = doc.OffsetToLineIndex(top_byte_offset_);
  mode_ = ViewMode::Line;
  return true;
}

DocumentSession::Attachment& DocumentSession::AttachmentOr(const std::function<std::unique_ptr<Attachment>()>& make) {
  std::lock_guard lock(attachment_mutex_);
  // make runs under the lock, so it must not ask for the attachment itself, and it must not return
  // null, as the result is dereferenced.
  if (!attachment_) attachment_ = make();
  return *attachment_;
}

DocumentSession::Attachment* DocumentSession::CurrentAttachment() const {
  std::lock_guard lock(attachment_mutex_);
  return attachment_.get();
}

void DocumentSession::Dispose() {
  std::shared_future<void> build;
  std::unique_ptr<SequentialFileByteSource> scan;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
    if (build_cancel_) build_cancel_->Cancel();
    build = build_;
  }
  // The build reads the sources: let it stop before they close.
  if (build.valid()) build.wait();
  {
    std::lock_guard lock(mutex_);
    // Taken only after the wait, because a build that is still stopping may create the scan source
    // until then.
    scan = std::move(scan_source_);
  }
  if (scan) scan->Dispose();
  if (Attachment* attachment = CurrentAttachment()) attachment->Dispose();
  document_->Dispose();
}

}  // namespace tarnik::core
