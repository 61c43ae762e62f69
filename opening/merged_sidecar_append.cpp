// Appending plain files to a merged container: a member of MergedSidecar
// kept apart from the verdicts it acts on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "container/compressed_byte_source.h"
#include "container/container_lock.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/partial_sidecar.h"
#include "container/sidecar_appender.h"
#include "container/sidecar_builder.h"
#include "container/text/sidecar_encoding.h"
#include "core/compression/compressed_input.h"
#include "core/files/atomic_file.h"
#include "core/files/office_document_file.h"
#include "core/files/whole_file_lock.h"
#include "core/text/byte_stream.h"
#include "core/text/newline_counter.h"
#include "core/text/utf32_rejected.h"
#include "opening/merged_sidecar.h"
#include "runtime/buffer_pool.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/temp_name.h"
#include "runtime/test_hold.h"

namespace tarnik::qor {

namespace {

constexpr std::byte kLf{10};

// Copies the first `length` bytes of `from` into the empty file open at
// `target` (named `to` in failures). The kernel copies within the file
// system, sharing the blocks where it can.
void CopyPrefix(const std::string& from, int target, const std::string& to, int64_t length) {
  PosixFile source = PosixFile::OpenRead(from);
  loff_t in = 0;
  loff_t out = 0;
  bool fallback = false;
  while (in < length && !fallback) {
    const ssize_t n = ::copy_file_range(source.Fd(), &in, target, &out, static_cast<size_t>(length - in), 0);
    if (n > 0) continue;
    if (n == 0) throw EndOfStreamError();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      ThrowForErrno(errno, "cannot copy", from);
    }
    fallback = true;
  }
  std::vector<std::byte> buffer;
  while (in < length) {
    if (buffer.empty()) buffer.resize(1 << 20);
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - in, static_cast<int64_t>(buffer.size())));
    const size_t got = source.ReadAt(in, buffer.data(), want, "container");
    if (got == 0) throw EndOfStreamError();
    FileHandle(target).WriteAt(out, buffer.data(), got, to);
    in += static_cast<loff_t>(got);
    out += static_cast<loff_t>(got);
  }
}

// A new file as measured before anything is moved.
struct NewFile {
  std::string path;
  SidecarSource record;
  bool line_end_after = false;
};

// What the container's last complete block leaves to carry on from.
struct Kept {
  int32_t full = 0;
  int64_t keep = 0;
  std::vector<std::byte> tail;
  int64_t lines_before = 0;
  std::byte byte_before{10};
  bool leading_line_end = false;
};

// Whether the container's recorded line index is the one its checksum
// vouches for: checkpoints that were damaged must not be carried over into
// a new tail, where a fresh checksum would make them look sound.
bool IndexIsSound(const std::string& index_path, const TnkzLayout& layout) {
  const std::optional<PersistedLineIndex> index = PersistedLineIndex::TryLoad(index_path);
  return index && index->Checkpoints() == layout.Checkpoints && index->BlockLines() == layout.BlockLines &&
         index->TotalLines() == layout.TotalLines && index->BomLength() == layout.BomLength &&
         index->Newline() == layout.Newline && index->SourceLength() == layout.SourceLength;
}

bool Appendable(const std::string& file) {
  const core::CompressedProbe probe = core::CompressedInput::Probe(file);
  // A refused probe (a ".gz" name without gzip inside, an unreadable file)
  // is refused by a fresh build too; appending it as text would differ.
  if (probe.IsCompressed() || probe.IsRejected()) return false;
  if (core::OfficeDocumentFile::Probe(file).IsOffice()) return false;
  if (SidecarEncoding::FileNeedsTranscoding(file)) return false;
  return !core::Utf32Rejected::FileIsUtf32(file);
}

// Reads what stays and what must be written again; nothing when the
// container cannot be continued.
std::optional<Kept> ReadKept(const std::string& index_path, const TnkzLayout& layout) {
  const int64_t block = layout.BlockSize;
  const int64_t length = layout.SourceLength;
  Kept kept;
  const int64_t full = length / block;
  if (full == 0 || full > std::numeric_limits<int32_t>::max()) return std::nullopt;
  kept.full = static_cast<int32_t>(full);
  kept.keep = full * block;
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(index_path);
  if (!reader) return std::nullopt;
  const std::vector<std::byte> head = MergedSidecar::ReadRange(*reader, 0, std::min<int64_t>(length, 4));
  kept.tail = MergedSidecar::ReadRange(*reader, kept.keep, length - kept.keep);
  const auto after = std::upper_bound(layout.Checkpoints.begin(), layout.Checkpoints.end(), kept.keep);
  if (after == layout.Checkpoints.begin()) return std::nullopt;
  const int64_t c = (after - layout.Checkpoints.begin()) - 1;
  const std::vector<std::byte> between =
      MergedSidecar::ReadRange(*reader, layout.Checkpoints[static_cast<size_t>(c)], kept.keep - layout.Checkpoints[c]);
  const core::LineSeparator separator = SidecarBuilder::SeparatorFromBom(head, layout.BomLength, layout.Newline);
  if (separator.UnitSize != 1 || separator.Value != 10) return std::nullopt;
  kept.lines_before = c * layout.BlockLines + core::NewlineCounter::Count(between);
  // A checkpoint starts a line, so with nothing between it and the cut the
  // byte before the cut is a line end.
  kept.byte_before = between.empty() ? kLf : between.back();
  const std::byte last_old = kept.tail.empty() ? kept.byte_before : kept.tail.back();
  kept.leading_line_end = length > 0 && last_old != kLf;
  return kept;
}

// What an append writes: the new files as measured and what the container
// keeps of its text.
struct AppendPlan {
  std::vector<NewFile> files;
  Kept kept;
  int64_t total = 0;  // the text's length once the files are appended
  int64_t block_count = 0;
  // The container's sources once the files are appended.
  std::vector<SidecarSource> sources;
  // The version text the extended metadata records.
  std::string app_version;
};

// Measures the new files and what the container keeps; nothing when the
// container or one of the files cannot be continued as plain text.
std::optional<AppendPlan> PlanAppend(const std::string& index_path, const std::vector<std::string>& new_files,
                                     const SidecarMetadata& metadata, const TnkzLayout& layout) {
  for (const SidecarSource& source : metadata.Sources()) {
    if (source.Encoding) return std::nullopt;
  }
  AppendPlan plan;
  try {
    for (const std::string& file : new_files) {
      if (!Appendable(file)) return std::nullopt;
    }
    if (!IndexIsSound(index_path, layout)) return std::nullopt;
    std::optional<Kept> kept = ReadKept(index_path, layout);
    if (!kept) return std::nullopt;
    plan.kept = std::move(*kept);
    for (size_t i = 0; i < new_files.size(); ++i) {
      NewFile f;
      f.path = new_files[i];
      f.record = SidecarSource::FromFile("plain", f.path, f.path);
      const int64_t length = f.record.CompressedLength;
      f.line_end_after = i + 1 < new_files.size() && length > 0 && MergedSidecar::LastByte(f.path, length) != 10;
      plan.files.push_back(std::move(f));
    }
  } catch (const IoError&) {
    // A new file that vanished or a container block that does not read: a
    // fresh build will meet (and report) it.
    return std::nullopt;
  } catch (const InvalidDataError&) {
    return std::nullopt;
  }

  plan.total = layout.SourceLength + (plan.kept.leading_line_end ? 1 : 0);
  for (const NewFile& f : plan.files) plan.total += f.record.CompressedLength + (f.line_end_after ? 1 : 0);
  plan.block_count = tnkz::BlockCountFor(plan.total, layout.BlockSize);
  if (plan.block_count > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return plan;
}

// The state of a build that wrote the container's complete blocks and
// stopped there, to be resumed in `moved`.
PartialSidecar ResumedState(const std::string& index_path, const std::string& moved, const TnkzLayout& layout,
                            const AppendPlan& plan) {
  const Kept& kept = plan.kept;
  PartialSidecar state;
  state.TempPath = moved;
  state.ContainerPath = index_path;
  state.SourceLength = plan.total;
  state.Mtime = layout.Mtime;
  state.BlockSize = layout.BlockSize;
  state.BlockLines = layout.BlockLines;
  state.BomLength = layout.BomLength;
  state.Newline = layout.Newline;
  state.Separator = core::LineSeparator{10, 1, 0};
  state.BlockCount = static_cast<int32_t>(plan.block_count);
  state.Offsets.assign(static_cast<size_t>(plan.block_count) + 1, 0);
  std::copy_n(layout.Offsets.begin(), kept.full + 1, state.Offsets.begin());
  state.Checksums.assign(static_cast<size_t>(plan.block_count), 0);
  std::copy_n(layout.Checksums.begin(), kept.full, state.Checksums.begin());
  for (int64_t checkpoint : layout.Checkpoints) {
    if (checkpoint <= kept.keep) state.Checkpoints.push_back(checkpoint);
  }
  state.Advance(kept.lines_before, static_cast<uint8_t>(kept.byte_before), kept.full, kept.byte_before == kLf);
  return state;
}

// Hands one new file to the appender at `position` and records where it
// went; false when the file no longer has its measured length.
bool AppendFile(SidecarAppender& appender, NewFile& f, int64_t& position, PooledBuffer& buffer,
                const CancellationToken& cancellation) {
  const std::byte line_end[1] = {kLf};
  const int64_t length = f.record.CompressedLength;
  const int64_t start = position;
  int64_t read = 0;
  core::FileInputStream in(f.path);
  for (;;) {
    cancellation.ThrowIfCancelled();
    const size_t n = in.Read(buffer.span().first(static_cast<size_t>(MergedSidecar::kReadPiece)));
    if (n == 0) break;
    // Bytes beyond the measured length are never handed on: they would
    // shift every later file.
    const int64_t usable = std::clamp<int64_t>(length - read, 0, static_cast<int64_t>(n));
    if (usable > 0) appender.Append(position, {buffer.data(), static_cast<size_t>(usable)});
    position += usable;
    read += static_cast<int64_t>(n);
  }
  in.Close();
  if (read != length) return false;
  if (f.line_end_after) appender.Append(position++, line_end);
  f.record.ExpandedLength = read;
  f.record.LogicalLength = read;
  f.record.LogicalOffset = start;
  f.record.FirstLine = -1;
  return true;
}

// Writes the kept tail and the new files through `appender`, then finishes
// the new container with the extended metadata; false when a file changed.
bool AppendAll(SidecarAppender& appender, AppendPlan& plan, const SidecarMetadata& metadata,
               const std::string& spec, const CancellationToken& cancellation, bool in_place) {
  const Kept& kept = plan.kept;
  int64_t position = kept.keep;
  appender.Append(position, kept.tail);
  position += static_cast<int64_t>(kept.tail.size());
  const std::byte line_end[1] = {kLf};
  if (kept.leading_line_end) appender.Append(position++, line_end);

  std::vector<SidecarSource> records;
  PooledBuffer buffer = BufferPool::Shared().Rent(MergedSidecar::kReadPiece);
  for (NewFile& f : plan.files) {
    cancellation.ThrowIfCancelled();
    if (!AppendFile(appender, f, position, buffer, cancellation)) return false;
    records.push_back(f.record);
  }
  std::vector<SidecarSource>& sources = plan.sources;
  sources = metadata.Sources();
  sources.insert(sources.end(), records.begin(), records.end());
  const SidecarMetadata extended = SidecarMetadata::Create(sources, plan.app_version, "TarnikQor", spec);
  // The metadata is in the new container before it takes the old one's
  // place, so no reader ever finds the bundle without its map.
  return position == plan.total && appender.FinishAsync([&](const std::string& temporary) {
           extended.AppendTo(appender.WriterFd(), temporary);
           // In place, everything before the header is on the disk before
           // the header makes the file a container again.
           if (in_place && ::fdatasync(appender.WriterFd()) != 0) {
             ThrowForErrno(errno, "cannot write", temporary);
           }
         });
}

// The container opened for writing in place: a regular file of its own
// (not a link, and no other name shares it, which a rewrite in place would
// change behind that name); an invalid file otherwise.
PosixFile OpenInPlace(const std::string& index_path) {
  PosixFile file = PosixFile::Open(index_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (!file.IsOpen() || !file.Stat(st) || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  return file;
}

// What an append in place overwrites of the container, kept to be put back
// when the append does not finish: the header and everything from the cut
// on (the last, partial block, the tables, the tail, the metadata and the
// sections). Until it is put back or the append finishes, the header
// carries no current version, so no reader takes the file for a container,
// and a run that finds it so (this one killed) builds the bundle anew.
class InPlaceUndo {
 public:
  InPlaceUndo(const PosixFile& file, std::string path, int64_t cut)
      : file_(file), path_(std::move(path)), cut_(cut) {
    const int64_t length = file.LengthOrNegative();
    if (length < cut_ || cut_ < tnkz::kHeaderSize) throw IoError("cannot read " + path_);
    header_.resize(static_cast<size_t>(tnkz::kHeaderSize));
    end_.resize(static_cast<size_t>(length - cut_));
    if (!file.TryReadExactly(0, header_.data(), header_.size()) ||
        !file.TryReadExactly(cut_, end_.data(), end_.size())) {
      throw IoError("cannot read " + path_);
    }
  }
  InPlaceUndo(const InPlaceUndo&) = delete;
  InPlaceUndo& operator=(const InPlaceUndo&) = delete;
  ~InPlaceUndo() {
    if (armed_) Restore();
  }

  // Makes the file no container and cuts it at the end of its last complete
  // block, ready for the appender.
  void Open() {
    armed_ = true;
    const char unversioned[4] = {0, 0, 0, 0};
    file_.WriteAt(4, unversioned, sizeof unversioned, path_);
    // Not synced before the cut: should the disk keep the cut and lose this
    // write, the old header describes tables that are no longer there, which
    // the readers' checks (tail position, checkpoint hash) refuse as well.
    if (::ftruncate(file_.Fd(), cut_) != 0) ThrowForErrno(errno, "cannot set the length of", path_);
  }
  // The append finished: nothing to put back.
  void Dismiss() { armed_ = false; }
  // Puts back what the append overwrote, header last; when that fails too
  // the file stays no container.
  void Restore() noexcept {
    armed_ = false;
    try {
      file_.WriteAt(cut_, end_.data(), end_.size(), path_);
      if (::ftruncate(file_.Fd(), cut_ + static_cast<int64_t>(end_.size())) != 0) return;
      if (::fdatasync(file_.Fd()) != 0) return;
      file_.WriteAt(0, header_.data(), header_.size(), path_);
    } catch (const IoError&) {
    }
  }

 private:
  const PosixFile& file_;
  std::string path_;
  int64_t cut_;
  std::vector<char> header_;
  std::vector<char> end_;
  bool armed_ = false;
};

// Rewrites the container from its last complete block on, through `file`,
// which holds the container's exclusive lock.
bool AppendInPlace(const std::string& index_path, const PosixFile& file, const SidecarMetadata& metadata,
                   const TnkzLayout& layout, AppendPlan& plan, const std::string& spec,
                   const CancellationToken& cancellation) {
  PartialSidecar state = ResumedState(index_path, index_path, layout, plan);
  InPlaceUndo undo(file, index_path, state.Offsets[static_cast<size_t>(plan.kept.full)]);
  undo.Open();
  TestHold::Reach("append-in-place");
  std::unique_ptr<SidecarAppender> appender = SidecarAppender::ResumeInPlace(state, file.Duplicate());
  if (!appender) return false;
  const bool finished = AppendAll(*appender, plan, metadata, spec, cancellation, true);
  appender->DisposeAsync();
  if (finished) undo.Dismiss();
  return finished;
}

// Writes the extended container beside the old one, which keeps its name
// and its bytes until the new one replaces it whole: a reader that has the
// old one open goes on reading it, and a failure leaves it as it was.
bool AppendBeside(const std::string& index_path, const SidecarMetadata& metadata, const TnkzLayout& layout,
                  AppendPlan& plan, const std::string& spec, const CancellationToken& cancellation) {
  // New under a name nobody can predict, written through its own descriptor
  // and claimed while this run writes it, so a sweep never takes it from a
  // live append and always from a killed one; every way out that does not
  // finish removes it, after the appender has let go of it.
  std::optional<core::AtomicFile> beside = core::AtomicFile::TryCreateAt(
      index_path, index_path + "." + RandomHex(4) + ".building", SidecarBuilder::TemporaryOptions());
  if (!beside) return false;
  PartialSidecar state = ResumedState(index_path, beside->Path(), layout, plan);
  // The complete blocks are copied as they are stored, not compressed again.
  CopyPrefix(index_path, beside->Descriptor(), beside->Path(), state.Offsets[static_cast<size_t>(plan.kept.full)]);

  std::unique_ptr<SidecarAppender> appender = SidecarAppender::Resume(state, *beside);
  if (!appender) return false;
  const bool finished = AppendAll(*appender, plan, metadata, spec, cancellation, false);
  appender->DisposeAsync();
  return finished;
}

}  // namespace

bool MergedSidecar::AppendHeld(const std::string& index_path, const std::vector<std::string>& new_files,
                               const std::string& spec, const CancellationToken& cancellation,
                               const AppendWait& wait, std::vector<SidecarSource>* sources,
                               const std::string& app_version) {
  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(index_path);
  const std::optional<TnkzLayout> layout = TnkzLayout::Read(index_path);
  if (!metadata || !layout || new_files.empty()) return false;
  std::optional<AppendPlan> plan = PlanAppend(index_path, new_files, *metadata, *layout);
  if (!plan) return false;
  plan->app_version = app_version;

  // In place once the runs reading the container have let go of it; the
  // lock keeps new readers out until the container is whole again. A
  // reader that keeps it (its output waits on a pager) is not waited for
  // beyond the wait: the container is then written beside it.
  const PosixFile container = OpenInPlace(index_path);
  const bool appended =
      container.IsOpen() && ContainerLock::WriteThrough(container, wait.Attempts, wait.Waiting) &&
              core::IsFileAt(container.Fd(), index_path)
          ? AppendInPlace(index_path, container, *metadata, *layout, *plan, spec, cancellation)
          : AppendBeside(index_path, *metadata, *layout, *plan, spec, cancellation);
  if (appended && sources) *sources = std::move(plan->sources);
  return appended;
}

}  // namespace tarnik::qor
