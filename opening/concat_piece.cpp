/*
 * Reads one piece of a merged text through whichever source its kind calls for: a decoder,
 * document lines, a ZIP member or a plain file. Open sets up one of these, and later methods
 * choose their branch by which pointer is set. A caller asks NextMapped for views first and falls
 * back to ReadFully until that returns 0; only then do EndedShort and Verify have a meaningful
 * answer. Close drops the sources.
 */
#include "opening/concat_piece.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "container/text/compressed_text_source.h"
#include "container/text/gzip_text_source.h"
#include "documents/office/office_sidecar_kinds.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"

namespace tarnik::qor {

std::unique_ptr<ConcatTextSource::Piece> ConcatTextSource::Piece::Open(const MergedPiece& piece,
                                                                       int32_t decode_threads,
                                                                       const core::CodecLibraries& libraries) {
  // Owned from the start, so when a later step throws, the destructor closes whatever was already
  // open.
  std::unique_ptr<Piece> p(new Piece(piece));
  const core::CompressedKind kind = ConcatTextSource::KindOf(piece);
  if (kind != core::CompressedKind::None) {
    p->compressed_ = CompressedTextSource::Open(piece.Path, kind, decode_threads, libraries);
  } else if (const int office = core::documents::OfficeSidecarKinds::KindOf(piece.Kind); office != 0) {
    // Shared with the callback, which stores the fraction that Position later turns into bytes.
    auto progress = std::make_shared<std::atomic<double>>(0.0);
    p->progress_ = progress;
    p->lines_ = std::make_unique<core::documents::OfficeText::LineStream>(core::documents::OfficeText::Lines(
        piece.Path, office, piece.Kind == "xlsxRaw",
        [progress](double fraction) { progress->store(fraction, std::memory_order_relaxed); }));
  } else if (piece.Kind == "zipEntry") {
    p->archive_ = core::ZipArchive::Open(piece.Path);
    const core::ZipArchive::Entry* entry = piece.Entry ? p->archive_->Find(*piece.Entry) : nullptr;
    if (entry == nullptr) throw InvalidDataError("missing zip entry: " + piece.Name);
    p->expected_length_ = entry->Size;
    p->expected_crc_ = entry->Crc;
    p->member_ = p->archive_->OpenEntry(*entry);
  } else {
    // A kind that matched none of the tests above is read as a plain file too.
    p->file_ = std::make_unique<core::FileInputStream>(piece.Path);
    p->mappable_ = true;
  }
  return p;
}

ConcatTextSource::Piece::~Piece() { Close(); }

// Loops because a source may return less than asked: for 100 bytes, reads of 60 and 40 give 100,
// while 60 and then 0 give 60 and set ended_, so the next call returns 0 without touching the
// source. An empty buffer also returns 0, but without marking the end.
int32_t ConcatTextSource::Piece::ReadFully(std::span<std::byte> buffer) {
  size_t have = 0;
  while (have < buffer.size() && !ended_) {
    const std::span<std::byte> rest = buffer.subspan(have);
    size_t n = 0;
    if (compressed_) {
      const int32_t got = compressed_->ReadBlock(rest);
      n = got > 0 ? static_cast<size_t>(got) : 0;
    } else if (lines_) {
      n = lines_->Read(rest);
    } else if (member_) {
      try {
        n = member_->Read(rest);
      } catch (const core::ZipEntryCheckError&) {
        // The member ends here; Verify words the failure with what was read.
        member_check_ = std::current_exception();
        n = 0;
      }
    } else if (file_) {
      n = file_->Read(rest);
    } else {
      // Reached after Close if the end had not been seen; a piece that had already ended returns 0
      // instead.
      throw ObjectDisposedError("Cannot access a closed merged piece: " + piece_.Name);
    }
    if (n == 0) ended_ = true;
    have += n;
  }
  return static_cast<int32_t>(have);
}

std::span<const std::byte> ConcatTextSource::Piece::NextMapped(size_t max, std::shared_ptr<const void>& owner) {
  if (!mappable_ || !file_) return {};
  // A map is torn down with a flush of every core's address cache, which a
  // small file does not repay: its bytes are copied out with read().
  if (!mapping_ && mapped_ == 0 && file_->Length() >= kMapMinBytes)
    mapping_ = PieceMapping::Open(file_->Descriptor(), file_->Length());
  const std::span<const std::byte> view =
      mapping_ ? mapping_->View(mapped_, max, owner) : std::span<const std::byte>{};
  if (!view.empty()) {
    mapped_ += static_cast<int64_t>(view.size());
    return view;
  }
  // Views are over for good: later calls return at the top, so mapped_ stays fixed while ReadFully
  // continues.
  mappable_ = false;
  // Handing out views does not move the descriptor's offset, so without this seek ReadFully would
  // deliver the mapped bytes a second time.
  if (mapped_ > 0 && ::lseek(file_->Descriptor(), mapped_, SEEK_SET) != mapped_)
    ThrowFileError(errno, piece_.Path);
  return {};
}

bool ConcatTextSource::Piece::EndedShort() const {
  // Views never set ended_, so a fully mapped file still needs the ReadFully call that returns 0.
  if (!file_ || !ended_ || mapped_ + file_->Position() >= file_->Length()) return false;
  // Some files claim more than they ever give (a kernel's attribute files
  // say a page); only one that is now shorter than it was was cut.
  struct stat st;
  return ::fstat(file_->Descriptor(), &st) != 0 || static_cast<int64_t>(st.st_size) < file_->Length();
}

int64_t ConcatTextSource::Piece::Position() const {
  if (lines_) {
    // A fraction of 0.25 with a CompressedLength of 4000 gives position 1000; the clamp keeps the
    // result within the file.
    const double fraction = std::clamp(progress_->load(std::memory_order_relaxed), 0.0, 1.0);
    return static_cast<int64_t>(fraction * static_cast<double>(piece_.CompressedLength));
  }
  if (compressed_) return compressed_->CompressedPosition();
  if (file_) return mapped_ + file_->Position();
  return 0;
}

bool ConcatTextSource::Piece::NeedsCrc() const {
  // A gzip decoder that checks every member's trailer itself leaves nothing
  // for a CRC of the whole text to find.
  if (piece_.Kind == "zipEntry") return true;
  return ConcatTextSource::KindOf(piece_) == core::CompressedKind::Gzip && compressed_ && compressed_->NeedsWholeCrc();
}

void ConcatTextSource::Piece::Verify(int64_t read, uint32_t crc) {
  if (piece_.Kind == "zipEntry") {
    // Compared before the stored exception is rethrown, so a short member is reported with its
    // byte counts.
    if (read != expected_length_ || crc != expected_crc_) {
      throw InvalidDataError("could not read the zip entry to the end: " + piece_.Name + " (read=" +
                             std::to_string(read) + ", expected=" + std::to_string(expected_length_) + ")");
    }
    if (member_check_) std::rethrow_exception(member_check_);
    return;
  }
  if (!compressed_) return;
  const auto* gzip = dynamic_cast<const GzipTextSource*>(compressed_.get());
  ISequentialTextSource::SuffixCrc suffix;
  // Holds a bare pointer into compressed_, so it must not be called after Close.
  if (gzip) suffix = [gzip, read](int64_t n) { return gzip->SuffixCrcByDecodingAgain(read, n); };
  compressed_->VerifyComplete(read, crc, suffix);
}

void ConcatTextSource::Piece::Close() {
  if (compressed_) compressed_->Dispose();
  if (lines_) lines_->Dispose();
  if (member_) member_->Close();
  if (file_) file_->Close();
  // Gives up only this object's share; Prefetch copies Mapping() before it calls Close.
  mapping_.reset();
  member_.reset();
  archive_.reset();
  lines_.reset();
  compressed_.reset();
  file_.reset();
}

}  // namespace tarnik::qor
