/*
 * Finds, reads and appends extra sections at the end of a file, listed in a directory that is
 * located from the file's end. Reading goes from TrailerEnds, which names the places a directory
 * may end, to TryReadAt, which accepts one only if its hash and content key agree; Locate then
 * picks a kind from the container or its side file. Append writes new sections and a fresh
 * directory behind the existing bytes, taking over the entries it does not replace. Entry offsets
 * count from the start of the file, so older sections stay where they are.
 */
#include "container/format/tnkz_extras.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/posix_file.h"
#include "runtime/scope_guard.h"
#include "runtime/test_hold.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {
namespace {

// A 4-byte kind, an 8-byte offset and an 8-byte length, packed without alignment.
constexpr size_t kEntryBytes = 20;
constexpr size_t kAppendBuffer = 1 << 20;

// Positional reads over a descriptor this file owns for the duration of a call.
class FdSource final : public core::IByteSource {
 public:
  // The length is fixed here, so bytes appended during the source's lifetime stay out of its
  // reach.
  FdSource(int fd, int64_t length) : file_(fd), length_(length) {}
  int64_t Length() const override { return length_; }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    // Zero means the end of the source, and ReadExact relies on that to stop.
    if (offset >= length_ || destination.empty()) return 0;
    // The count is capped at INT32_MAX because it is returned as an int32_t.
    size_t want = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(destination.size()), length_ - offset,
                                                         int64_t{INT32_MAX}}));
    const ssize_t n = file_.ReadSomeAt(offset, destination.data(), want);
    if (n < 0) ThrowForErrno(errno, "cannot read", "extra-section file");
    return static_cast<int32_t>(n);
  }

 private:
  FileHandle file_;
  int64_t length_;
};


int64_t LengthOfFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowForErrno(errno, "cannot read the length of", path);
  return st.st_size;
}

// All `size` bytes at `offset`, or false when the source ends first.
bool ReadExact(core::IByteSource& source, int64_t offset, void* destination, size_t size) {
  auto* d = static_cast<std::byte*>(destination);
  size_t got = 0;
  while (got < size) {
    // A read may return fewer bytes than asked, so the loop continues from where the last one
    // stopped.
    int32_t n = source.Read(offset + static_cast<int64_t>(got), {d + got, size - got});
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string TnkzExtras::Key::ToString() const {
  return "Key { Total = " + std::to_string(Total) + ", BlockSize = " + std::to_string(BlockSize) +
         ", Blocks = " + std::to_string(Blocks) + ", OffsetsHash = " + std::to_string(OffsetsHash) + " }";
}

TnkzExtras::Key TnkzExtras::Key::Of(int64_t total, int32_t block_size, std::span<const int64_t> offsets) {
  Key key;
  key.Total = total;
  key.BlockSize = block_size;
  // The offset table has one element more than there are blocks: four offsets mean three blocks.
  key.Blocks = static_cast<int32_t>(offsets.size()) - 1;
  std::vector<uint8_t> bytes(offsets.size() * 8);
  // The offsets are hashed in little-endian form, as they stand in the file, so the hash does not
  // depend on the machine's byte order.
  for (size_t i = 0; i < offsets.size(); ++i) le::Write<int64_t>(&bytes[8 * i], offsets[i]);
  key.OffsetsHash = Xxh3(bytes.data(), bytes.size());
  return key;
}

std::string TnkzExtras::Entry::ToString() const {
  return "Entry { Kind = " + std::to_string(Kind) + ", Offset = " + std::to_string(Offset) +
         ", Length = " + std::to_string(Length) + " }";
}

TnkzExtras::Output::Output(int fd, int64_t position, size_t buffer_bytes)
    : file_(fd), position_(position), buffer_(buffer_bytes) {}

// The buffer is flushed only when it is full and more data follows, so the last bytes stay pending
// until the caller flushes. It must hold at least one byte, or the loop would make no progress.
void TnkzExtras::Output::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (used_ == buffer_.size()) Flush();
    size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
}

void TnkzExtras::Output::Flush() {
  file_.WriteAt(position_, buffer_.data(), used_, "extra sections");
  // position_ counts flushed bytes only, which is why Append flushes before it takes a position.
  position_ += static_cast<int64_t>(used_);
  used_ = 0;
}

std::optional<TnkzExtras::Key> TnkzExtras::KeyOf(const std::string& path) {
  try {
    core::LiveFileByteSource file(path);
    uint8_t header[72];
    if (!ReadExact(file, 0, header, sizeof header)) return std::nullopt;
    if (std::memcmp(header, "TNKZ", 4) != 0 || le::I32(header + 4) != 5) return std::nullopt;
    const int64_t total = le::I64(header + 8);
    const int32_t block_size = le::I32(header + 24);
    const int32_t blocks = le::I32(header + 28);
    const int64_t position = le::I64(header + 40);
    if (block_size <= 0 || blocks < 0 || position <= 0) return std::nullopt;
    // Position first, then the table's size in what is left: a crafted
    // position near the largest value must not wrap the sum around.
    const int64_t length = file.Length();
    // With length = 1000 and position = 900, at most (1000 - 8 - 900) / 8 = 11 blocks fit: their
    // 12 offsets take 96 bytes and end at 996.
    if (position > length - 8 || static_cast<int64_t>(blocks) > (length - 8 - position) / 8) return std::nullopt;
    std::vector<int64_t> offsets(static_cast<size_t>(blocks) + 1);
    std::vector<uint8_t> raw(offsets.size() * 8);
    if (!ReadExact(file, position, raw.data(), raw.size())) return std::nullopt;
    for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = le::I64(&raw[8 * i]);
    return Key::Of(total, block_size, offsets);
  } catch (const IoError&) {  // also denied access
    return std::nullopt;
  }
}

// A directory may end right before the 16-byte metadata footer or right before the metadata that
// footer points to. With length = 5000 and a metadata start of 4000, the candidates are 4984 and
// 4000. Without a footer the file's end is the only one.
std::vector<int64_t> TnkzExtras::TrailerEnds(core::IByteSource& stream, int64_t length) {
  if (length >= 16) {
    uint8_t last[16];
    if (ReadExact(stream, length - 16, last, 16) && std::memcmp(last + 8, kMetaMagic, 8) == 0) {
      // The place before the footer comes first because Append puts its directory there, so a
      // newer directory wins over one in front of the metadata.
      std::vector<int64_t> ends{length - 16};
      int64_t meta_start = le::I64(last);
      if (meta_start > 0 && meta_start < length) ends.push_back(meta_start);
      return ends;
    }
  }
  return {length};
}

// Works backwards from `end`: the footer gives the record's length, and that gives its start. Any
// mismatch yields nothing, so the caller can try another place.
std::optional<std::vector<TnkzExtras::Entry>> TnkzExtras::TryReadAt(core::IByteSource& stream, int64_t end,
                                                                    const Key& key) {
  if (end < kFooterBytes) return std::nullopt;
  uint8_t footer[kFooterBytes];
  if (!ReadExact(stream, end - kFooterBytes, footer, kFooterBytes)) return std::nullopt;
  if (std::memcmp(footer + 4, kMagic, 8) != 0) return std::nullopt;
  const int32_t record_length = le::I32(footer);
  // The length is bounded before it sizes an allocation, and the record must fit in front of its
  // footer.
  if (record_length < kMinRecord || record_length > kMaxRecord || end - kFooterBytes < record_length)
    return std::nullopt;
  const int64_t record_start = end - kFooterBytes - record_length;
  std::vector<uint8_t> record(static_cast<size_t>(record_length));
  if (!ReadExact(stream, record_start, record.data(), record.size())) return std::nullopt;
  const uint8_t* r = record.data();
  if (le::U64(r + record_length - 8) != Xxh3(r, static_cast<size_t>(record_length - 8))) return std::nullopt;
  if (le::I32(r) != kVersion) return std::nullopt;
  Key stored{le::I64(r + 4), le::I32(r + 12), le::I32(r + 16), le::U64(r + 20)};
  // A directory written for other content counts as absent, even when it is intact.
  if (stored != key) return std::nullopt;
  const int32_t n = le::I32(r + 28);
  // 32 bytes of fields and the 8-byte hash surround the entries, so two entries need exactly 80
  // bytes.
  if (n < 0 || static_cast<int64_t>(record_length) != 40 + 20 * static_cast<int64_t>(n)) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* e = r + 32 + kEntryBytes * i;
    Entry entry{le::I32(e), le::I64(e + 4), le::I64(e + 12)};
    // Each section must end at or before the record. Subtracting from record_start, with Offset
    // already known not to be negative, avoids an overflowing sum.
    if (entry.Offset < 0 || entry.Length < 0 || entry.Length > record_start - entry.Offset) return std::nullopt;
    entries.push_back(entry);
  }
  return entries;
}

std::optional<std::vector<TnkzExtras::Entry>> TnkzExtras::Read(core::IByteSource& stream, const Key& key) {
  // The first valid directory is returned alone; directories are not merged.
  for (int64_t end : TrailerEnds(stream, stream.Length()))
    if (auto entries = TryReadAt(stream, end, key)) return entries;
  return std::nullopt;
}

// An unreadable file, a missing directory and a directory without entries all give the same empty
// list.
std::vector<TnkzExtras::Entry> TnkzExtras::Read(const std::string& path, const Key& key) {
  try {
    core::LiveFileByteSource file(path);
    if (auto entries = Read(file, key)) return std::move(*entries);
  } catch (const IoError&) {  // also denied access
  }
  return {};
}

std::vector<TnkzExtras::Entry> TnkzExtras::Read(const PosixFile& file, const Key& key) {
  try {
    FdSource source(file.Fd(), LengthOfFd(file.Fd(), "extra-section file"));
    if (auto entries = Read(source, key)) return std::move(*entries);
  } catch (const IoError&) {  // also denied access
  }
  return {};
}

void TnkzExtras::Append(const std::string& path, const Key& key, const std::vector<Section>& sections,
                        std::span<const int64_t> lengths) {
  const PosixFile file = PosixFile::Open(path, O_RDWR | O_CLOEXEC);
  if (!file.IsOpen()) ThrowForErrno(errno, "cannot open", path);
  Append(file.Fd(), path, key, sections, lengths);
}

void TnkzExtras::Append(int file_fd, const std::string& path, const Key& key, const std::vector<Section>& sections,
                        std::span<const int64_t> lengths) {
  const FileHandle fd(file_fd);
  // This is both the place where new data starts and the length restored on failure.
  const int64_t old_length = LengthOfFd(fd.Fd(), path);

  std::vector<Entry> entries;
  FdSource source(fd.Fd(), old_length);
  // Entries of kinds not being written are carried over. A replaced section loses only its entry;
  // its bytes remain in the file.
  if (auto current = Read(source, key)) {
    std::set<int32_t> replaced;
    for (const auto& s : sections) replaced.insert(s.first);
    for (const auto& e : *current)
      if (!replaced.count(e.Kind)) entries.push_back(e);
  }
  uint8_t meta_footer[16];
  // The footer is read before anything is written, because the file must end with a copy of it
  // again.
  bool keep_meta = old_length >= 16 && ReadExact(source, old_length - 16, meta_footer, 16) &&
                   std::memcmp(meta_footer + 8, kMetaMagic, 8) == 0;
  // Writing the footer ahead needs the final size in advance, so it is done only when a length is
  // announced for each section.
  const bool footer_first = keep_meta && !lengths.empty() && lengths.size() == sections.size();

  // A failed append leaves the file as it was; its own failure is what
  // matters, not that of the undo.
  ScopeGuard restore([&fd, old_length]() noexcept {
    int ignored = ::ftruncate(fd.Fd(), old_length);
    (void)ignored;
  });
  {
    // Where the footer copy goes when it is written first: after the
    // sections, the directory and a few zero bytes that keep the copy within
    // one aligned 16-byte stretch, so it never lands half written.
    int64_t new_end = 0;
    int64_t padding = 0;
    if (footer_first) {
      // One 100-byte section on a 1000-byte file without earlier entries gives 1000 + 12 + 16 + 40
      // + 20 + 100 = 1188. Padding of 12 makes that 1200, and the footer copy goes to 1184.
      int64_t size = old_length + static_cast<int64_t>(kFooterBytes) + 16 + 40 +
                     static_cast<int64_t>(kEntryBytes) * static_cast<int64_t>(entries.size() + sections.size());
      for (const int64_t length : lengths) {
        if (length < 0) throw ArgumentOutOfRangeError("lengths");
        size += length;
      }
      padding = (16 - size % 16) % 16;
      new_end = size + padding;
      // From this write on the file ends with a metadata footer again, so a reader that opens it
      // during the append still finds the metadata.
      Output footer(fd.Fd(), new_end - 16, 16);
      footer.Write(meta_footer, 16);
      footer.Flush();
    }
    // Writing starts behind the old content, so truncating to the old length is enough to undo it.
    Output out(fd.Fd(), old_length, kAppendBuffer);
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& [kind, writer] = sections[i];
      out.Flush();
      const int64_t start = out.Position();
      writer(out);
      out.Flush();
      const int64_t written = out.Position() - start;
      // A section of another size would shift the directory, leaving a gap before the footer or
      // overwriting it. The throw lets the guard truncate the file.
      if (footer_first && written != lengths[i]) {
        throw IoError("extra section of kind " + std::to_string(kind) + ": " + std::to_string(written) +
                      " bytes written, " + std::to_string(lengths[i]) + " announced");
      }
      entries.push_back({kind, start, written});
    }
    if (keep_meta) TestHold::Reach("sections-appending");
    const int32_t n = static_cast<int32_t>(entries.size());
    std::vector<uint8_t> record;
    record.reserve(static_cast<size_t>(padding) + 40 + kEntryBytes * entries.size() + kFooterBytes + 16);
    // The padding goes in front of the record and belongs to neither its hash nor its length; it
    // is empty unless the footer was written first.
    record.insert(record.end(), static_cast<size_t>(padding), 0);
    const size_t record_start = record.size();
    le::Append<int32_t>(record, kVersion);
    le::Append<int64_t>(record, key.Total);
    le::Append<int32_t>(record, key.BlockSize);
    le::Append<int32_t>(record, key.Blocks);
    le::Append<uint64_t>(record, key.OffsetsHash);
    le::Append<int32_t>(record, n);
    for (const auto& e : entries) {
      le::Append<int32_t>(record, e.Kind);
      le::Append<int64_t>(record, e.Offset);
      le::Append<int64_t>(record, e.Length);
    }
    // The hash is computed before its own 8 bytes are added, while the length below includes them:
    // 60 for one entry.
    le::Append<uint64_t>(record, Xxh3(record.data() + record_start, record.size() - record_start));
    le::Append<int32_t>(record, static_cast<int32_t>(record.size() - record_start));
    record.insert(record.end(), kMagic, kMagic + 8);
    // Otherwise the footer goes last, and the file ends with one again only after this write.
    if (keep_meta && !footer_first) record.insert(record.end(), meta_footer, meta_footer + 16);
    out.Write(record);
    out.Flush();
    // Compares the size computed up front with what was really written; the directory must end
    // exactly where the footer begins.
    if (footer_first && out.Position() != new_end - 16) {
      throw InvalidOperationError("extra sections: the directory ends at " + std::to_string(out.Position()) +
                                  ", not before the footer at " + std::to_string(new_end - 16));
    }
  }
  // Until this point any exception cuts the file back to its old length.
  restore.Dismiss();
}

TnkzExtras::Location TnkzExtras::Locate(const std::string& container, const Key& key, int32_t kind) {
  // The container comes before the side file, and the first of them with any entries decides.
  for (const std::string& path : {container, SidePath(container)}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::vector<Entry> entries = Read(path, key);
    if (entries.empty()) continue;
    // Append adds new entries after those it keeps, so searching from the back finds the latest of
    // a repeated kind.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->Kind == kind) return {true, path, *it};
    // A directory without this kind ends the search; the side file is not consulted after it.
    return {};
  }
  return {};
}

// The same search over files that are already open: the result carries no path, and its last field
// tells whether the side file was the source.
TnkzExtras::Location TnkzExtras::Locate(const PosixFile& container, const PosixFile& side, const Key& key,
                                        int32_t kind) {
  for (const PosixFile* file : {&container, &side}) {
    if (!file->IsOpen() || file->LengthOrNegative() < 0) continue;
    std::vector<Entry> entries = Read(*file, key);
    if (entries.empty()) continue;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->Kind == kind) return {true, std::string(), *it, file == &side};
    return {};
  }
  return {};
}

}  // namespace tarnik::qor
