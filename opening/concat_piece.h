// An open reader of one merged piece: a plain file, the decoded text of a
// compressed file, the lines of a document, or the data of a ZIP member,
// with what it takes to check the piece once it has been read to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "container/text/sequential_text_source.h"
#include "core/compression/zip_archive.h"
#include "core/text/byte_stream.h"
#include "documents/office/office_text.h"
#include "opening/concat_text_source.h"
#include "opening/piece_mapping.h"

namespace tarnik::qor {

class ConcatTextSource::Piece {
 public:
  // Opens the piece by its kind; `decode_threads` goes to an xz decoder. A
  // ZIP member missing from its archive raises InvalidDataError
  // "missing zip entry: " + name; other failures of the open propagate.
  static std::unique_ptr<Piece> Open(const MergedPiece& piece, int32_t decode_threads,
                                     const core::CodecLibraries& libraries = {});
  ~Piece();
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  // Fills the buffer unless the piece ends first; 0 at its end.
  int32_t ReadFully(std::span<std::byte> buffer);
  // For a plain file of at least kMapMinBytes: its next up to `max` bytes
  // as a view of a map of the file, valid while `owner` lives. Empty once
  // the file's length at open is reached, for a smaller file, or when no
  // map can be made: ReadFully reads on from there, so bytes the file
  // gained meanwhile are read as before.
  std::span<const std::byte> NextMapped(size_t max, std::shared_ptr<const void>& owner);
  // A plain file read to its end before the length it had when it was
  // opened and now shorter than that: it was cut short while it was read.
  bool EndedShort() const;
  // The maps of a plain file, once NextMapped made them; else null.
  const std::shared_ptr<PieceMapping>& Mapping() const { return mapping_; }
  // How far the piece's file has been read, in bytes on disk (0 for members).
  int64_t Position() const;
  // ZIP members and gzip files are checked with a CRC-32 of what was read.
  bool NeedsCrc() const;
  // After the end: raises when `read` bytes with finished CRC-32 `crc` are
  // not the piece's whole, intact data.
  void Verify(int64_t read, uint32_t crc);
  // Releases files, archives and decoders; safe twice.
  void Close();

  const MergedPiece& Description() const { return piece_; }

 private:
  explicit Piece(MergedPiece piece) : piece_(std::move(piece)) {}

  MergedPiece piece_;
  std::unique_ptr<core::FileInputStream> file_;
  std::shared_ptr<PieceMapping> mapping_;
  // Bytes of the file handed out as views.
  int64_t mapped_ = 0;
  bool mappable_ = false;
  std::unique_ptr<ISequentialTextSource> compressed_;
  std::unique_ptr<core::ZipArchive> archive_;
  std::unique_ptr<core::InputStream> member_;
  std::unique_ptr<core::documents::OfficeText::LineStream> lines_;
  std::shared_ptr<std::atomic<double>> progress_;
  int64_t expected_length_ = 0;
  uint32_t expected_crc_ = 0;
  // The archive's own end-of-member check, kept until our check has spoken.
  std::exception_ptr member_check_;
  bool ended_ = false;
};

}  // namespace tarnik::qor
