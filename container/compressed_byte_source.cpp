/*
 * Serves byte ranges of a text stored as separately compressed blocks. Opening checks the header
 * and the offset table and keeps both tables in memory, so a read needs only arithmetic to find
 * its block: ReadBlocks splits the range, DecodeInto verifies and expands a block, and Fetch
 * supplies its compressed bytes from a per-thread run or from the file. The tables do not change
 * after the open and the working buffers belong to one thread, so reads take no lock. The optional
 * sections are cached apart from this, under a stamp that tells when the files changed.
 */
#include "container/compressed_byte_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include <tbb/enumerable_thread_specific.h>

#include "container/format/block_marks_index.h"
#include "container/format/sidecar_files.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_extras.h"
#include "container/format/tnkz_layout.h"
#include "core/text/utf32_rejected.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/ticks.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {

namespace {
constexpr int64_t kRunBlocks = 16;
// A soft limit: Fetch tests it before it adds a block, so a run may pass it by up to one frame.
// The run buffer is sized for that excess.
constexpr int64_t kRunBytes = 2'097'151;
constexpr size_t kMinRunBuffer = 65'536;
}  // namespace

// A thread's entry comes into being on its first read, through local() in ReadBlocks, and lives
// until Dispose clears the container.
struct CompressedByteSource::PerThreadSlots {
  tbb::enumerable_thread_specific<PerThread> slots;
};

std::unique_ptr<CompressedByteSource> CompressedByteSource::TryOpen(const std::string& container_path,
                                                                    const std::optional<std::string>& source_path) {
  return Open(PosixFile::TryOpenRead(container_path), container_path, source_path);
}

// The flag and the side file are set before the reader is handed out, so no other thread can see
// it half set up. A side file that is not open is allowed and counts as absent in ExtrasStamp.
std::unique_ptr<CompressedByteSource> CompressedByteSource::TryOpen(PosixFile file, std::string path,
                                                                    PosixFile side_file) {
  std::unique_ptr<CompressedByteSource> reader = Open(std::move(file), std::move(path), std::nullopt);
  if (reader) {
    reader->on_open_files_ = true;
    reader->side_ = std::move(side_file);
  }
  return reader;
}

std::unique_ptr<CompressedByteSource> CompressedByteSource::Open(PosixFile file, std::string container_path,
                                                                 const std::optional<std::string>& source_path) {
  // A length that cannot be told is negative and so falls under the same test as a file too short
  // for a header.
  int64_t file_length = file.LengthOrNegative();
  if (file_length < tnkz::kHeaderSize) return nullptr;
  unsigned char h[tnkz::kHeaderSize];
  if (!file.TryReadExactly(0, h, sizeof h)) return nullptr;
  const std::optional<TnkzHeader> header = TnkzHeader::Parse(h, file_length);
  if (!header) return nullptr;
  const int64_t source_length = header->SourceLength;
  const int32_t block_size = header->BlockSize;
  const int32_t block_count = header->BlockCount;
  const int64_t offsets_pos = header->OffsetsPos;
  if (source_path) {
    try {
      // Length and modification time must both match. A source that cannot be examined refuses the
      // container as well, since nothing then shows that the two belong together.
      if (SidecarFiles::SourceKey(*source_path) != SidecarSourceKey{source_length, header->Mtime}) return nullptr;
    } catch (const IoError&) {
      return nullptr;
    }
  }

  // One offset more than there are blocks, then one checksum per block, 8 bytes each. For 3 blocks
  // that is 56 bytes: offsets in bytes 0 to 31, checksums from byte 32.
  size_t table_bytes = 16 * static_cast<size_t>(block_count) + 8;
  std::vector<unsigned char> tables(table_bytes);
  if (!file.TryReadExactly(offsets_pos, tables.data(), table_bytes)) return nullptr;
  std::vector<int64_t> offsets(static_cast<size_t>(block_count) + 1);
  std::vector<uint64_t> checksums(static_cast<size_t>(block_count));
  for (int32_t i = 0; i <= block_count; ++i) offsets[i] = le::I64(tables.data() + 8 * i);
  for (int32_t i = 0; i < block_count; ++i) checksums[i] = le::U64(tables.data() + 8 * (block_count + 1) + 8 * i);
  // The frames must fill the space between header and table exactly. With no blocks the single
  // offset has to meet both conditions, so the table then follows the header directly.
  if (offsets[0] != tnkz::kHeaderSize || offsets[block_count] != offsets_pos) return nullptr;
  const int64_t max_frame = tnkz::CompressedBound(block_size);
  for (int32_t i = 0; i < block_count; ++i) {
    // Bounded by the table's own position first, so the difference below
    // cannot overflow whatever a crafted table holds.
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > offsets_pos) return nullptr;
    // A frame larger than any writer makes would only serve to ask for a huge
    // read buffer.
    if (offsets[i + 1] - offsets[i] > max_frame) return nullptr;
  }
  return std::unique_ptr<CompressedByteSource>(new CompressedByteSource(
      std::move(container_path), std::move(file), source_length, block_size, std::move(offsets), std::move(checksums)));
}

// identity_ is taken from file_, not from the parameter, which has been moved from by then. This
// relies on file_ being declared before identity_ in the class, because members are initialised in
// declaration order.
CompressedByteSource::CompressedByteSource(std::string path, PosixFile file, int64_t length, int32_t block_size,
                                           std::vector<int64_t> offsets, std::vector<uint64_t> checksums)
    : path_(std::move(path)),
      file_(std::move(file)),
      identity_(FileIdentity::OfOpen(file_.Fd())),
      length_(length),
      block_size_(block_size),
      offsets_(std::move(offsets)),
      checksums_(std::move(checksums)),
      per_thread_(std::make_unique<PerThreadSlots>()) {}

CompressedByteSource::~CompressedByteSource() { Dispose(); }

void CompressedByteSource::Dispose() {
  // The exchange lets one call do the work, so a second Dispose, or the destructor after an
  // explicit one, returns here. Clearing the slots frees buffers that a running read would still
  // be using, hence the rule against concurrent reads.
  if (disposed_.exchange(true)) return;
  ReleaseSections();
  per_thread_->slots.clear();
  file_.Close();
  side_.Close();
}

int32_t CompressedByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  // INT64_MAX stands for no horizon; Fetch tests for this very value.
  return ReadBlocks(offset, destination, INT64_MAX, false);
}

int32_t CompressedByteSource::ScanRead(int64_t offset, std::span<std::byte> destination, int64_t horizon) {
  // The last block a run may take: the one that holds the horizon's last byte.
  const int64_t last = horizon > 0 ? (horizon - 1) / block_size_ : 0;
  return ReadBlocks(offset, destination, last, true);
}

// Fills the destination block by block and returns the bytes copied, fewer than asked at the end
// of the text. An error in a later block leaves as an exception, so the count of bytes already
// written before it is lost to the caller.
int32_t CompressedByteSource::ReadBlocks(int64_t offset, std::span<std::byte> destination, int64_t last_ahead,
                                         bool direct) {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("the container reader is closed: " + path_);
  if (offset < 0) throw ArgumentOutOfRangeError("offset");
  if (offset >= length_ || destination.empty()) return 0;
  PerThread& t = per_thread_->slots.local();
  // The result is an int32_t, so a larger destination is filled only up to INT32_MAX bytes and the
  // caller has to ask again for the rest.
  const size_t room = std::min<size_t>(destination.size(), INT32_MAX);
  size_t copied = 0;
  while (copied < room && offset < length_) {
    int64_t block = offset / block_size_;
    int64_t in_block = offset - block * block_size_;
    // A whole block the caller takes: decoding it in place spares a copy of
    // every byte; a block still held in a slot is copied as before.
    if (direct && in_block == 0 && room - copied >= static_cast<size_t>(block_size_) && t.current_block != block &&
        t.previous_block != block) {
      const int64_t n =
          DecodeInto(t, block, last_ahead, destination.subspan(copied, static_cast<size_t>(block_size_)));
      copied += static_cast<size_t>(n);
      offset += n;
      continue;
    }
    if (t.current_block != block) {
      // The swap serves both outcomes. With block 4 current and 3 previous, a request for 3 finds
      // it after the swap; a request for 5 moves 4 to previous and overwrites 3, the one used
      // longer ago. Reads that alternate between two neighbouring blocks therefore decode nothing.
      std::swap(t.current, t.previous);
      std::swap(t.current_block, t.previous_block);
      std::swap(t.current_length, t.previous_length);
      if (t.current_block != block) Decompress(t, block, last_ahead);
    }
    int64_t n = std::min<int64_t>(t.current_length - in_block, static_cast<int64_t>(room - copied));
    // Ends the loop instead of spinning should the slot hold no byte beyond in_block.
    if (n <= 0) break;
    std::memcpy(destination.data() + copied, t.current.get() + in_block, static_cast<size_t>(n));
    copied += static_cast<size_t>(n);
    offset += n;
  }
  return static_cast<int32_t>(copied);
}

void CompressedByteSource::Decompress(PerThread& t, int64_t block, int64_t last_ahead) {
  // The slot holds nothing while it is refilled, so a failure never leaves
  // half-decoded bytes that a later read could return.
  t.current_block = -1;
  t.current_length = 0;
  // Allocated for a full block whatever this block's length, since the buffer is later reused for
  // other blocks and changes places with the other slot's.
  if (!t.current) t.current = std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(block_size_));
  const int64_t n = DecodeInto(t, block, last_ahead, {t.current.get(), static_cast<size_t>(block_size_)});
  t.current_block = block;
  t.current_length = static_cast<int32_t>(n);
}

int64_t CompressedByteSource::DecodeInto(PerThread& t, int64_t block, int64_t last_ahead,
                                         std::span<std::byte> destination) {
  if (block >= BlockCount()) throw ArgumentOutOfRangeError("block");
  // Only the last block may be shorter: 100 bytes of text in blocks of 64 give 64 for block 0 and
  // 36 for block 1.
  int64_t expected = std::min<int64_t>(length_ - block * block_size_, block_size_);
  std::span<const std::byte> frame = Fetch(t, block, last_ahead);
  // The checksum covers the compressed frame, so damage is found before the decompressor runs. It
  // cannot show that the frame expands to the right length, which is why that is compared
  // separately below.
  if (Xxh3(frame) != checksums_[block]) {
    throw ContainerDamagedError(path_, block, identity_);
  }
  size_t n = t.decompressor.Unwrap(frame, destination);
  if (static_cast<int64_t>(n) != expected) {
    throw InvalidDataError("tnkz block " + std::to_string(block) + ": decompressed " + std::to_string(n) +
                           ", expected " + std::to_string(expected));
  }
  blocks_decompressed_.fetch_add(1, std::memory_order_relaxed);
  return expected;
}

// Returns the compressed bytes of one block as a view into the thread's run buffer. The view holds
// only until the next Fetch on the same thread, which may overwrite or replace that buffer.
std::span<const std::byte> CompressedByteSource::Fetch(PerThread& t, int64_t block, int64_t last_ahead) {
  const int64_t size = offsets_[block + 1] - offsets_[block];
  if (t.run_start >= 0 && block >= t.run_start && block < t.run_start + t.run_count) {
    // Recorded for hits too, so that the read after a run still counts as forward: once blocks 1
    // to 16 have been served, block 17 follows 16 and starts another long run.
    t.last_requested = block;
    return {t.run.get() + (offsets_[block] - offsets_[t.run_start]), static_cast<size_t>(size)};
  }
  int64_t previous = t.last_requested;
  // Set before the read can fail. A retry of the same block is then not a forward step and asks
  // for that block alone.
  t.last_requested = block;
  int64_t want = size;
  int64_t k = 1;
  // The initial value of -2 keeps a first request for block 0 from looking like a forward step,
  // which -1 would do.
  if (block == previous + 1) {
    // Reading forward: take the following blocks into the same read.
    const int64_t count = std::min<int64_t>(BlockCount(), last_ahead < INT64_MAX ? last_ahead + 1 : INT64_MAX);
    while (k < kRunBlocks && block + k < count && want <= kRunBytes) {
      ++k;
      // Frames lie back to back, so the difference of two offsets is the size of the whole run and
      // one positional read covers it.
      want = offsets_[block + k] - offsets_[block];
    }
  }
  // Forget the old run before the buffer is reused, so a failed read leaves
  // no run that claims blocks it does not hold.
  t.run_start = -1;
  t.run_count = 0;
  if (t.run_capacity < static_cast<size_t>(want)) {
    // Sized at once for the longest run (a run stops growing past kRunBytes,
    // and no frame exceeds the bound TryOpen checked), so a forward scan
    // allocates it once; its old bytes are never needed again.
    size_t capacity = std::max<size_t>(static_cast<size_t>(want), kMinRunBuffer);
    if (k > 1) capacity = std::max<size_t>(capacity, kRunBytes + 1 + tnkz::CompressedBound(block_size_));
    t.run = std::make_unique_for_overwrite<std::byte[]>(capacity);
    t.run_capacity = capacity;
  }
  size_t got = file_.ReadAt(offsets_[block], t.run.get(), static_cast<size_t>(want), "container");
  if (static_cast<int64_t>(got) < want) {
    throw IoError("tnkz truncated: block " + std::to_string(block) + " expected " + std::to_string(want) + " got " +
                  std::to_string(got));
  }
  t.run_start = block;
  t.run_count = k;
  return {t.run.get(), static_cast<size_t>(size)};
}

// One state of the container and its side file, with the sections opened
// for it. Each is opened at most once in the normal case; two threads asking
// at the same moment may both open it, and one result is kept.
struct CompressedByteSource::ExtraCache {
  template <typename T>
  struct Lazy {
    std::mutex lock;
    bool done = false;
    std::shared_ptr<T> value;

    template <typename Open>
    std::shared_ptr<T> Get(Open open) {
      {
        std::lock_guard g(lock);
        if (done) return value;
      }
      std::shared_ptr<T> opened = open();  // no lock while reading the file
      std::lock_guard g(lock);
      if (!done) {
        value = std::move(opened);
        done = true;
      } else if (opened) {
        opened->Dispose();
      }
      return value;
    }
    void Dispose() {
      std::lock_guard g(lock);
      if (value) value->Dispose();
    }
  };

  int64_t length;
  int64_t side_time;
  Lazy<skeleton::SkeletonIndex> skeleton;
  Lazy<skeleton::BlockMarks::Index> marks;
};

namespace {

// The side file's absence has a time of its own, so its appearance changes the stamp.
constexpr int64_t kNoSideFileTicks = 504'911'232'000'000'000;  // 1601-01-01T00:00:00Z

// Yields the container's length and the side file's time. {0, 0} means the state could not be
// told, which differs from a side file known to be absent.
std::pair<int64_t, int64_t> ExtrasStamp(const PosixFile& file, const PosixFile& side) {
  const int64_t length = file.LengthOrNegative();
  if (length < 0) return {0, 0};
  struct stat st {};
  if (!side.IsOpen()) return {length, kNoSideFileTicks};
  if (::fstat(side.Fd(), &st) != 0) return {0, 0};
  return {length, TicksFromTimespec(st.st_mtim)};
}

std::pair<int64_t, int64_t> ExtrasStamp(const PosixFile& file, const std::string& side) {
  const int64_t length = file.LengthOrNegative();
  if (length < 0) return {0, 0};
  struct stat st {};
  if (::stat(side.c_str(), &st) != 0) {
    // Only these two errors prove that there is no side file; others, such as a refused
    // permission, leave its state unknown.
    if (errno == ENOENT || errno == ENOTDIR) return {length, kNoSideFileTicks};
    return {0, 0};
  }
  return {length, TicksFromTimespec(st.st_mtim)};
}

}  // namespace

CompressedByteSource::ExtraCache& CompressedByteSource::CurrentExtras() {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("the container reader is disposed");
  const auto [length, side_time] = on_open_files_ ? ExtrasStamp(file_, side_) : ExtrasStamp(file_, path_ + ".x");
  ExtraCache* current = extras_current_.load(std::memory_order_acquire);
  if (current && current->length == length && current->side_time == side_time) return *current;
  std::lock_guard g(extras_lock_);
  // Checked again under the lock, because another thread may have installed an entry for the same
  // stamp since the first look.
  current = extras_current_.load(std::memory_order_acquire);
  if (current && current->length == length && current->side_time == side_time) return *current;
  auto fresh = std::make_unique<ExtraCache>();
  fresh->length = length;
  fresh->side_time = side_time;
  // The vector holds pointers, so its growth does not move an entry that another thread is using
  // through a reference.
  extras_.push_back(std::move(fresh));
  // Pairs with the acquire loads above: a thread that sees the pointer also sees the length and
  // time written before it.
  extras_current_.store(extras_.back().get(), std::memory_order_release);
  return *extras_.back();
}

std::shared_ptr<skeleton::SkeletonIndex> CompressedByteSource::Skeleton() {
  return CurrentExtras().skeleton.Get([this] {
    // The key is computed from this container's length, block size and offsets, which ties a
    // section to the content it was made for.
    const TnkzExtras::Key key = TnkzExtras::Key::Of(length_, block_size_, offsets_);
    if (on_open_files_) {
      const TnkzExtras::Location at = TnkzExtras::Locate(file_, side_, key, TnkzExtras::kSkeleton);
      if (!at.Found) return std::shared_ptr<skeleton::SkeletonIndex>();
      // The index is given a duplicate, so it does not depend on file_ or side_ staying open.
      return std::shared_ptr<skeleton::SkeletonIndex>(
          skeleton::SkeletonIndex::TryOpenAt((at.InSideFile ? side_ : file_).Duplicate(), at.Entry, key));
    }
    return std::shared_ptr<skeleton::SkeletonIndex>(skeleton::SkeletonIndex::TryOpen(path_, key));
  });
}

// Works as Skeleton does but fills its own Lazy, so asking for one section does not open the
// other.
std::shared_ptr<skeleton::BlockMarks::Index> CompressedByteSource::Marks() {
  return CurrentExtras().marks.Get([this] {
    const TnkzExtras::Key key = TnkzExtras::Key::Of(length_, block_size_, offsets_);
    if (on_open_files_) {
      const TnkzExtras::Location at = TnkzExtras::Locate(file_, side_, key, TnkzExtras::kMarks);
      if (!at.Found) return std::shared_ptr<skeleton::BlockMarks::Index>();
      return std::shared_ptr<skeleton::BlockMarks::Index>(
          skeleton::BlockMarks::Index::TryOpenAt((at.InSideFile ? side_ : file_).Duplicate(), at.Entry, key));
    }
    return std::shared_ptr<skeleton::BlockMarks::Index>(skeleton::BlockMarks::Index::TryOpen(path_, key));
  });
}

void CompressedByteSource::ReleaseSections() {
  std::lock_guard g(extras_lock_);
  for (auto& cache : extras_) {
    cache->skeleton.Dispose();
    cache->marks.Dispose();
  }
  // The pointer is cleared before the entries it may point to are destroyed.
  extras_current_.store(nullptr, std::memory_order_release);
  extras_.clear();
}

bool CompressedByteSource::TnkzIsUtf32(const std::string& path) {
  auto reader = TryOpen(path);
  return reader && reader->StartsWithUtf32Bom();
}

bool CompressedByteSource::TnkzIsUtf32(const PosixFile& file) {
  // The duplicate lets the temporary reader close its own file while the caller's stays open.
  auto reader = TryOpen(file.Duplicate(), "container", PosixFile());
  return reader && reader->StartsWithUtf32Bom();
}

bool CompressedByteSource::StartsWithUtf32Bom() {
  int64_t length = Length();
  std::vector<std::byte> head(static_cast<size_t>(std::min<int64_t>(length, 4096)));
  size_t got = 0;
  try {
    // Below four bytes no mark can be complete, so nothing is decoded and the empty head answers
    // no. A longer text costs at most 4096 bytes, which may span several small blocks.
    if (length >= 4) got = static_cast<size_t>(Read(0, head));
  } catch (const InvalidDataError&) {
    return false;
  } catch (const IoError&) {
    return false;
  }
  head.resize(got);
  return core::Utf32Rejected::IsUtf32Bom(head);
}

}  // namespace tarnik::qor
