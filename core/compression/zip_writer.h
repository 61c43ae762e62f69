// Writes a ZIP archive front to back into a stream: members one after
// another, each deflated as its bytes arrive, so a member of unknown or huge
// size never has to be held or written twice. Sizes and CRC-32 follow each
// member's data (a data descriptor) and are repeated in the central
// directory; ZIP64 records are added only where an archive needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/byte_stream.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

class ZipWriter {
 public:
  enum class Level {
    Fastest,  // deflate level 1
    Optimal,  // zlib's default level
  };

  // The writer takes the target as given: owned, or borrowed and closed at
  // the end unless it is to be left open. Members raise CancelledError
  // between slices of their data once `cancel` is cancelled.
  explicit ZipWriter(OutputTarget target, CancellationToken cancel = {});
  // Releases everything; an archive not closed is left incomplete.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the member being written, if any, and starts a new one named
  // `name` (UTF-8, "/" between folders) with the given last-write time (UTC
  // ticks; 0 or less means now). The stream stays valid until the next
  // member starts or the writer closes; closing it finishes the member.
  // An empty name raises ArgumentError.
  OutputStream& AddEntry(std::string_view name, Level level, int64_t modified_ticks = 0);

  // Finishes the member being written and writes the central directory,
  // then releases the target. Idempotent; a failure is an IoError and the
  // archive is then incomplete. A member whose writing failed raises that
  // failure here: no directory is written over its gap.
  void Close();

  // Bytes written to the target so far.
  int64_t Position() const { return position_; }

 private:
  class EntryStream;
  struct Central {
    std::string name;
    uint32_t crc = 0;
    int64_t compressed = 0;
    int64_t size = 0;
    int64_t offset = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
  };

  void Emit(std::span<const std::byte> bytes);
  void FinishEntry(const Central& central);
  void WriteCentralDirectory();

  OutputTarget target_;
  std::unique_ptr<EntryStream> current_;
  std::vector<Central> central_;
  CancellationToken cancel_;
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace tarnik::core
