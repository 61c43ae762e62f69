// Opening many files as one input: the merged container of a file list,
// folders, wildcards or archive members is used as it is, extended with new
// files, or built (during the first search when there is one), and the
// opened input maps every merged line back to its file.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <type_traits>

#include <sys/stat.h>

#include "container/container_rebuilds.h"
#include "container/container_lock.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_name.h"
#include "container/format/zip_entry_spec.h"
#include "container/sections/build_lock.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sections/section_storage.h"
#include "container/sidecar_builder.h"
#include "container/text/utf32_guard.h"
#include "core/files/atomic_file.h"
#include "core/text/encoding_detector.h"
#include "core/text/utf32_rejected.h"
#include "opening/build_steps.h"
#include "opening/bundle_builder.h"
#include "opening/concat_text_source.h"
#include "opening/container_places.h"
#include "opening/container_sessions.h"
#include "opening/first_search_build.h"
#include "opening/forwarding_text_source.h"
#include "opening/merged_piece.h"
#include "opening/merged_sidecar.h"
#include "opening/merged_source_map.h"
#include "opening/opening_notes.h"
#include "opening/pushed_byte_source.h"
#include "opening/text_shape.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"
#include "runtime/file_checks.h"
#include "runtime/message_pair.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/temp_name.h"
#include "runtime/test_hold.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

namespace fs = std::filesystem;
using Refused = MergedPiece::Refused;

namespace {

constexpr int32_t kSeparatorHead = 0x40000;
constexpr int32_t kNewlineHead = 0x10000;

// The merged text as the builder reads it, remembering whether the text
// itself failed. A build can fail on either side: an input that cannot be
// read is that input's error, while only the writing side (the container's
// folder, a full disk) may move the container elsewhere.
class WatchedText final : public ForwardingTextSource {
 public:
  using ForwardingTextSource::ForwardingTextSource;

  int32_t ReadBlock(std::span<std::byte> destination) override {
    return Watch([&] { return inner_.ReadBlock(destination); });
  }
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override {
    Watch([&] {
      inner_.VerifyComplete(written, crc, suffix_crc);
      return 0;
    });
  }

  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  template <typename Body>
  std::invoke_result_t<Body> Watch(Body&& body) {
    try {
      return body();
    } catch (...) {
      failed_.store(true, std::memory_order_release);
      throw;
    }
  }

  std::atomic<bool> failed_{false};
};

// Renames without replacing what is at `to`.
void MoveAside(const std::string& from, const std::string& to) {
  if (core::AtomicFile::TryMove(from, to, false)) return;
  throw IoError("cannot move " + from + " to " + to + ": " + std::system_category().message(errno));
}

// Local time as yyyyMMdd-HHmmss.
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::optional<core::CompressedProbe> TryProbe(const std::string& path) {
  try {
    return core::CompressedInput::Probe(path);
  } catch (const IoError&) {  // access denied included
    return std::nullopt;
  }
}

// Every input whose compression probe refuses it, in input order; raises for
// the first of them. An archive member is judged by its archive.
Refused RefuseUnmergeable(const std::vector<std::string>& files) {
  std::vector<std::optional<core::CompressedProbe>> probes(files.size());
  FanOut().OnThreads(
      files.size(), static_cast<size_t>(MergedPiece::SurveyDegree()),
      [&](size_t i) { probes[i] = TryProbe(ZipEntrySpec::SplitInput(files[i]).first); }, FanOut::Caller::Helps);
  Refused refused;
  for (size_t i = 0; i < files.size(); ++i)
    if (probes[i] && probes[i]->IsRejected()) refused.emplace_back(files[i], *probes[i]);
  BundleBuilder::ThrowIfRefused(refused);
  return refused;
}

// A piece whose decoded text starts like UTF-32 is refused before anything
// is written. Plain files known to start otherwise are not read again.
void RefuseUtf32(const std::vector<MergedPiece>& pieces, const core::CodecLibraries& libraries) {
  // The refusal is raised by the piece's own task: of several failures and
  // refusals, the one of the first piece comes out.
  FanOut().OnThreads(
      pieces.size(), static_cast<size_t>(MergedPiece::SurveyDegree()),
      [&](size_t i) {
        if (pieces[i].HeadIsWide == false) return;
        std::vector<std::byte> head(MergedPiece::kHeadBytes);
        const int32_t n = ConcatTextSource::ReadHead(pieces[i], head, libraries);
        if (core::Utf32Rejected::IsUtf32Bom(std::span(head).first(static_cast<size_t>(std::max(n, 0)))))
          throw Utf32Guard::Rejected(pieces[i].Name);
      },
      FanOut::Caller::Helps);
}

// The pieces of the inputs, checked before anything is written: refused
// inputs, nothing left to merge, UTF-32 text and a line end of more than one
// byte all fail here. Skip notes go to `progress`.
std::vector<MergedPiece> MergeablePieces(const std::string& spec, const std::vector<std::string>& files,
                                         const BundleBuilder::Progress& progress, bool raw,
                                         const core::CodecLibraries& libraries) {
  Refused refused;
  std::vector<MergedPiece> pieces = MergedPiece::Expand(
      files, [&](const std::string& note) { Say(progress, note); }, nullptr, &refused, raw);
  BundleBuilder::ThrowIfRefused(refused);
  if (pieces.empty()) throw InvalidDataError("no text to merge: " + spec);
  RefuseUtf32(pieces, libraries);
  if (!BundleBuilder::ProbeSeparatorAsync(pieces, libraries).IsSingleByteLf()) {
    throw UnsupportedError("several files can only be merged when the line ending is a single byte: " +
                           pieces.front().Name);
  }
  return pieces;
}

// A bundle about to be built: the request being opened, its file
// specification as the bundle records it, and the checked pieces.
struct PiecesBuild {
  const OpenRequest& Request;
  const std::string& Spec;
  const std::vector<MergedPiece>& Pieces;
};

// Builds the container of checked pieces at `index`. `text_failed` tells
// afterwards whether a failure came from reading the inputs; `recorded`,
// when given, receives the source records the container was given.
std::optional<Prescan> BuildPieces(const PiecesBuild& build, const std::string& index, bool& text_failed,
                                   std::unique_ptr<BuildLock>* lock = nullptr,
                                   std::optional<std::vector<SidecarSource>>* recorded = nullptr) {
  const std::string& spec = build.Spec;
  const std::vector<MergedPiece>& pieces = build.Pieces;
  const BundleBuilder::Progress& progress = build.Request.Progress;
  const CancellationToken& cancel = build.Request.Cancel;
  const std::optional<FirstSearch>& search = build.Request.Search;
  const RunContext& context = build.Request.Context;
  const std::string count = std::to_string(pieces.size());
  Say(progress, search ? "creating " + FileName(index) + " from " + count + " files while searching …"
                       : "creating " + FileName(index) + " from " + count + " files …");
  Stopwatch watch;
  // The source comes first: it needs a thread of its own, the collection
  // alongside can do without.
  ConcatTextSource source(pieces, context.MaxThreads, 0, context.Libraries);
  std::unique_ptr<ExtraSections::Pending> pending;
  if (SectionMode::CanCollectAlongside(context.SuppressSections)) {
    int64_t min_bytes = 0;
    for (const MergedPiece& piece : pieces) min_bytes += ExtraSections::MinBytesOf(piece.Kind, piece.CompressedLength);
    pending = ExtraSections::Pending::StartFeed(index, min_bytes, cancel, context.NewBlockSize, context.Sections);
  }
  std::optional<Prescan> prescan;
  WatchedText text(source);
  try {
    DisposeAfter(source, [&] {
      skeleton::BlockFeed* feed = pending ? pending->Feed() : nullptr;
      if (search) {
        // The scan reads the pieces' own buffers rather than a copy of each block.
        const FirstSearchBuild::ShareText share = [&source](PushedByteSource& pushed) {
          source.ShareOutput([&pushed](std::shared_ptr<const void> owner, std::span<const std::byte> bytes) {
            pushed.PushShared(std::move(owner), bytes);
          });
        };
        prescan = FirstSearchBuild::BuildAndScanAsync(text, index, *search, spec, cancel, feed, share, context);
      } else {
        SidecarBuilder::BuildFromStreamAsync(text, index, core::DocumentSession::kBlockLines, context.NewBlockSize,
                                             cancel, spec, feed, context.ReplaceExisting, context.AppVersion);
      }
    });
  } catch (...) {
    text_failed = text.Failed();
    throw;
  }
  if (recorded) *recorded = source.AllSources();
  Say(progress, "created " + FileName(index) + " in " + FormatF1(watch.Seconds()) + "s");
  // The container is whole at its name: the sections that follow take the
  // lock themselves.
  if (lock) lock->reset();
  if (pending) {
    ExtraSections::AfterCreate(index, std::move(pending), cancel, context.SuppressSections, context.Sections);
  }
  return prescan;
}

// The same pieces in a container in the temporary folder for this run, for
// a container that cannot be written where it belongs (`save_error` says
// why) or is being written there by another run. The holder of the opened
// input deletes it when the run ends.
OpenedInput BuildInTemporaryFolder(const PiecesBuild& build, const std::optional<MessagePair>& save_error) {
  return ContainerPlaces::InTemporaryFolder(save_error, [&](const std::string& temporary) {
    bool text_failed = false;
    OpenedInput opened;
    opened.Prescan = BuildPieces(build, temporary, text_failed);
    opened.Session = ContainerSessions::OpenContainer(temporary, build.Request.Context);
    opened.Map = ContainerSessions::MapFor(*opened.Session, temporary, std::nullopt);
    return opened;
  });
}

// Whether acting on the verdict writes the container.
bool Writes(MergedVerdict verdict) {
  return verdict == MergedVerdict::Append || verdict == MergedVerdict::Rebuild || verdict == MergedVerdict::Absent;
}

// Which file a container is and its state: another run that writes it, in
// place or by putting a new file at its name, changes one of them.
struct FileState {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t Modified = 0;
  int64_t Changed = 0;

  bool operator==(const FileState&) const = default;
  static std::optional<FileState> Of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return From(st);
  }
  static std::optional<FileState> At(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return From(st);
  }

 private:
  static FileState From(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
};

// The build lock of a container, or why there is none: another run holds
// it (Busy), or the folder takes no lock file (neither).
struct BundleLock {
  std::unique_ptr<BuildLock> Lock;
  bool Busy = false;
};

constexpr auto kLockRetry = std::chrono::milliseconds(50);
// Attempts before the wait is explained: about a second.
constexpr int kSilentAttempts = 20;
// Attempts at a lock file that nobody holds before the folder is taken to
// refuse it.
constexpr int kUnheldAttempts = 3;

// The note of a run that gave up waiting for another run's build.
MessagePair StillBuildingNote(const std::string& container) {
  return OpeningNotes::Joined({FileName(container) + " はまだ別の zkt が作っています",
                               FileName(container) + " is still being built by another zkt"},
                              OpeningNotes::TemporaryFolderSuffix());
}

// Waits for the container's build lock as long as another run may take to
// write the container (about 30 seconds), saying after a second what it is
// waiting for.
BundleLock WaitForBuildLock(const std::string& container, const BundleBuilder::Progress& progress,
                            const RunContext& context) {
  const int attempts = context.LockAttemptsOr(MergedSidecar::kLockAttempts);
  const std::string lock_path = BuildLock::PathFor(container);
  int unheld = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto lock = BuildLock::TryTake(container)) return BundleLock{std::move(lock), false};
    if (!BuildLock::Held(lock_path)) {
      // Released just now, or the lock file cannot be made at all.
      if (++unheld >= kUnheldAttempts) return {};
      continue;
    }
    if (attempt == kSilentAttempts) Say(progress, OpeningNotes::WaitingNote(container));
    if (attempt < attempts) std::this_thread::sleep_for(kLockRetry);
  }
  return BundleLock{nullptr, true};
}

// The note of an append that has waited a second for the runs reading the
// container.
MessagePair ReadersNote(const std::string& container) {
  return {FileName(container) + " を読んでいる別の zkt を待っています …",
          "waiting for another zkt that is reading " + FileName(container) + " …"};
}

std::string NoFilesMatched(const std::string& spec, const core::FileSet::Result& expansion) {
  if (spec.find(' ') != std::string::npos && spec.find(',') == std::string::npos) {
    return "no files matched (write commas between paths that contain spaces): " + spec;
  }
  std::string text = "no files matched: " + spec;
  if (expansion.ExcludedFiles + expansion.ExcludedFolders > 0) {
    text += " (excluded by .gitignore or the like; --no-ignore includes them)";
  }
  return text;
}

MessagePair KeptAsIs(const MergedPlan& plan) {
  return OpeningNotes::Joined(
      plan.Reason().value_or(MessagePair{}),
      {"。索引は前回のまま使います（消えたファイルの中身は索引に残っています）。作り直すときは --rebuild を付けてください",
       "; using the index as it is (it still holds the contents of the missing files). Add --rebuild to rebuild it"});
}

}  // namespace

void BundleBuilder::ThrowIfRefused(const Refused& refused) {
  if (refused.empty()) return;
  const auto& [name, probe] = refused.front();
  std::string text =
      probe.Reject == core::CompressedReject::TarArchive
          ? "a tar archive cannot be merged; extract it and bundle the files into one .tnkz with zkt: " + name
          : OpeningNotes::RejectReason(probe.Reject, name);
  if (refused.size() > 1) {
    text += " (and " + std::to_string(refused.size() - 1) + " more: ";
    for (size_t i = 1; i < refused.size() && i <= 4; ++i) text += (i > 1 ? ", " : "") + refused[i].first;
    text += ")";
  }
  throw UnsupportedError(text);
}

core::LineSeparator BundleBuilder::ProbeSeparatorAsync(const std::vector<MergedPiece>& pieces,
                                                       const core::CodecLibraries& libraries) {
  const core::TextEncoding* encoding = nullptr;
  core::NewlineStyle newline = core::NewlineStyle::Lf;
  auto plain = std::find_if(pieces.begin(), pieces.end(), [](const MergedPiece& p) { return p.Kind == "plain"; });
  if (plain != pieces.end()) {
    const TextShape shape = TextShape::Of(plain->Path);
    encoding = shape.Encoding;
    newline = shape.Newline;
  } else {
    std::vector<std::byte> head(kSeparatorHead);
    const auto n = static_cast<size_t>(std::max(ConcatTextSource::ReadHead(pieces.at(0), head, libraries), 0));
    const std::span<const std::byte> bytes = std::span(head).first(n);
    encoding = core::EncodingDetector::DetectFromBuffer(bytes).Encoding;
    newline = core::EncodingDetector::DetectNewlineFromBuffer(bytes.first(std::min<size_t>(n, kNewlineHead)));
  }
  // CR-only line ends are folded to LF in the merged text.
  if (newline == core::NewlineStyle::Cr) newline = core::NewlineStyle::Lf;
  return core::LineSeparator::For(*encoding, newline);
}

OpenedInput BundleBuilder::OpenManyAsync(const OpenRequest& request, const std::optional<std::string>& index_path) {
  const std::string& path = request.Path;
  const Progress& progress = request.Progress;
  const CancellationToken& cancel = request.Cancel;
  const bool raw = request.Raw;
  const RunContext& context = request.Context;
  bool rebuild = request.Rebuild;
  // The container's record is read while the files are listed: for a log
  // folder of thousands of files the two take about as long. The check uses
  // it when it was read from the container this run settles on.
  std::optional<SidecarMetadata> read_ahead;
  std::string read_ahead_from;
  std::optional<FileState> read_ahead_state;
  // A thread the process may not start leaves the check to read the record
  // itself.
  std::optional<std::jthread> reader;
  if (!rebuild) {
    reader = TryStartThread([&] {
      try {
        std::error_code ec;
        const fs::path here = index_path ? fs::path() : fs::current_path(ec);
        if (ec) return;
        std::string planned =
            index_path ? *index_path
                       : (here / SidecarName::FileNameFor(SidecarName::Normalize(
                                             SidecarName::RelativeToLaunch(path, std::nullopt, context.LaunchFolder))))
                             .string();
        const PosixFile file = PosixFile::TryOpenRead(planned);
        if (!file.IsOpen()) return;
        // Kept only when the file did not change while it was read.
        const std::optional<FileState> before = FileState::Of(file.Fd());
        std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file);
        if (!metadata || !before || before != FileState::Of(file.Fd())) return;
        metadata->Sources();
        read_ahead = std::move(metadata);
        read_ahead_state = before;
        read_ahead_from = std::move(planned);
      } catch (...) {  // only a head start: the check reads the record itself
        read_ahead.reset();
        read_ahead_from.clear();
      }
    });
  }
  const core::FileSet::Result expansion = ZipEntrySpec::Expand(path, request.Ignore, context.Folders);
  const std::vector<std::string>& files = expansion.Files;
  const std::string spec =
      SidecarName::Normalize(SidecarName::RelativeToLaunch(path, std::nullopt, context.LaunchFolder));
  const std::string container =
      index_path ? *index_path : (fs::current_path() / SidecarName::FileNameFor(spec)).string();
  const bool refuse_foreign = !index_path;
  const bool suppressed = context.SuppressSections;
  if (reader && reader->joinable()) reader->join();
  TestHold::Reach("bundle-read-ahead");
  // Handed to the first check only, and only while the container, now under
  // this run's read lock, is still the file it was read from: a check under
  // the build lock reads the record again, as another run may have written
  // it meanwhile.
  auto record_read_ahead = [&](const ContainerLock& reading) -> std::optional<SidecarMetadata> {
    if (read_ahead_from != container) return std::nullopt;
    read_ahead_from.clear();
    const std::optional<FileState> now =
        reading.Held() ? FileState::Of(reading.File().Fd()) : FileState::At(container);
    if (!now || now != read_ahead_state) return std::nullopt;
    return std::move(read_ahead);
  };

  if (files.empty() && PathExists(container)) {
    if (rebuild) {
      throw FileNotFoundError(MessagePair{"ファイルが1つも見つからないので作り直せません（" + FileName(container) +
                                              " はそのまま残しています）: " + path,
                                          "no files matched, so the index cannot be rebuilt (" + FileName(container) +
                                              " is kept as it is): " + path},
                              path);
    }
    ContainerLock reading = ContainerSessions::ReadLockOn(container, progress, context);
    if (reading.Busy()) throw IoError(OpeningNotes::StillWrittenNote(container));
    const MergedPlan plan =
        MergedSidecar::Check(container, spec, files, refuse_foreign, raw, expansion.Facts, record_read_ahead(reading));
    if (plan.Verdict == MergedVerdict::Foreign) throw IoError(plan.Reason().value_or(MessagePair{}));
    if (plan.Verdict == MergedVerdict::Missing) Say(progress, KeptAsIs(plan));
    ExtraSections::EnsureFor(container, cancel, suppressed, context.Sections);
    OpenedInput opened;
    opened.Session = ContainerSessions::OpenContainer(container, context);
    if (!reading.Names(container)) {
      // Replaced by an append that wrote beside this run: read the new one.
      opened.Session->Dispose();
      return OpenManyAsync(request, index_path);
    }
    opened.Map = ContainerSessions::MapFor(*opened.Session, container, plan.Sources);
    opened.TnkzPath = container;
    opened.Skip = plan.KeptAside;
    opened.ReadLock = std::move(reading);
    return opened;
  }

  if (files.empty()) throw FileNotFoundError(NoFilesMatched(path, expansion), path);
  for (const std::string& item : expansion.Missing) {
    // The notice without its "zkt: ", which the driver puts before every note.
    const MessagePair notice = expansion.MissingNotice(item, "zkt");
    Say(progress, MessagePair{notice.ja.substr(5), notice.en.substr(5)});
  }
  if (rebuild) RefuseUnmergeable(files);

  // A first look without the lock; whatever has to be written is decided
  // again once the lock is held, since another run may have written the
  // container meanwhile.
  MergedPlan plan;
  // Held from the first look at the container to the end of the run, except
  // while this run waits for the build lock and writes: the holder of that
  // lock may be about to append in place, which waits for every reader.
  ContainerLock reading;
  // A container that an append kept to itself for the whole wait: this run
  // searches a container of its own.
  const auto still_written = [&] {
    Say(progress, StillBuildingNote(container));
    const std::vector<MergedPiece> pieces = MergeablePieces(spec, files, progress, raw, context.Libraries);
    return BuildInTemporaryFolder({request, spec, pieces}, std::nullopt);
  };
  // The container as the first look found it: when it is still that file,
  // unchanged, once the build lock is held, nobody wrote it in between and
  // the first look's plan stands.
  std::optional<FileState> first_look;
  if (!rebuild) {
    reading = ContainerSessions::ReadLockOn(container, progress, context);
    if (reading.Busy()) return still_written();
    plan =
        MergedSidecar::Check(container, spec, files, refuse_foreign, raw, expansion.Facts, record_read_ahead(reading));
    if (plan.Verdict == MergedVerdict::Foreign) throw IoError(plan.Reason().value_or(MessagePair{}));
    if (reading.Held()) first_look = FileState::Of(reading.File().Fd());
  }
  // Set when the container passed every check and still does not open: it
  // is built again, once.
  bool damaged = false;
  // A container this run found damaged is built again from its inputs while
  // they are all there and it is still the file that was found damaged;
  // otherwise it is all there is of them, and it stays.
  const bool found_damaged = ContainerRebuilds::Due(container).has_value();
  for (;;) {
    std::unique_ptr<BuildLock> lock;
    bool healing = false;
    if (rebuild || damaged || found_damaged || Writes(plan.Verdict)) {
      reading.Release();
      TestHold::Reach("bundle-planned");
      BundleLock waited = WaitForBuildLock(container, progress, context);
      if (waited.Busy) {
        // Never written while another run holds it: this run searches a
        // container of its own.
        Say(progress, StillBuildingNote(container));
        const std::vector<MergedPiece> pieces = MergeablePieces(spec, files, progress, raw, context.Libraries);
        return BuildInTemporaryFolder({request, spec, pieces}, std::nullopt);
      }
      // Without a lock file (a folder that takes none) nothing else can be
      // writing here either; the writing below then fails and the container
      // goes to the temporary folder.
      lock = std::move(waited.Lock);
      TestHold::Reach("bundle-locked");
      if (lock) SectionStorage::CleanTemporaries(container);
      if (rebuild && PathExists(container)) {
        const std::string backup = container + ".bak-" + LocalStamp();
        MoveAside(container, backup);
        Say(progress, MessagePair{"--rebuild: 前の索引を " + FileName(backup) + " に退避して作り直します",
                                  "--rebuild: the previous index was moved to " + FileName(backup) + "; rebuilding"});
      }
      rebuild = false;
      if (damaged) {
        plan = MergedPlan{};
        plan.Verdict = MergedVerdict::Rebuild;
        plan.ReasonJa = "索引が壊れています";
        plan.ReasonEn = "the index is damaged";
      } else {
        // Looked at again under the lock unless it is the very file seen
        // before it was taken.
        if (!first_look || first_look != FileState::At(container)) {
          plan = MergedSidecar::Check(container, spec, files, refuse_foreign, raw, expansion.Facts);
          if (plan.Verdict == MergedVerdict::Foreign) throw IoError(plan.Reason().value_or(MessagePair{}));
        }
        const std::optional<ContainerRebuilds::Reason> due = ContainerRebuilds::Due(container);
        if (due && due->DamagedBlock &&
            (plan.Verdict == MergedVerdict::Current || plan.Verdict == MergedVerdict::Append)) {
          Say(progress, OpeningNotes::RebuildingDamaged(container, *due->DamagedBlock));
          plan = MergedPlan{};
          plan.Verdict = MergedVerdict::Rebuild;
          healing = true;
        }
      }
      first_look.reset();
    }

    bool appended = false;
    // The bundle's sources once appended: its map needs them, and they need
    // not be read back from the bundle.
    std::vector<SidecarSource> appended_sources;
    switch (plan.Verdict) {
      case MergedVerdict::Append: {
        RefuseUnmergeable(plan.Added);
        Stopwatch watch;
        AppendWait wait;
        wait.Attempts = context.LockAttemptsOr(ContainerLock::kAttempts);
        wait.Waiting = [&] { Say(progress, ReadersNote(container)); };
        appended = lock && MergedSidecar::AppendHeld(container, plan.Added, spec, cancel, wait, &appended_sources,
                                                     context.AppVersion);
        if (appended) {
          Say(progress, "added " + std::to_string(plan.Added.size()) + " file(s) to " + FileName(container) +
                            " in " + FormatF1(watch.Seconds()) + "s (existing blocks kept)");
        }
        break;
      }
      case MergedVerdict::Rebuild:
        if (!healing) Say(progress, MergedSidecar::RebuildNotice(plan, files));
        break;
      case MergedVerdict::Missing:
        Say(progress, KeptAsIs(plan));
        break;
      default:
        break;
    }
    const bool build = plan.Verdict == MergedVerdict::Rebuild || plan.Verdict == MergedVerdict::Absent ||
                       (plan.Verdict == MergedVerdict::Append && !appended);

    std::optional<Prescan> prescan;
    // What the build recorded, so that the map of lines to files is made
    // without reading back the metadata it just wrote.
    std::optional<std::vector<SidecarSource>> recorded;
    if (build) {
      // Everything about the inputs is settled here, so that a failure from
      // now on that is not the inputs' own lies on the writing side.
      const std::vector<MergedPiece> pieces = MergeablePieces(spec, files, progress, raw, context.Libraries);
      const PiecesBuild pieces_build{request, spec, pieces};
      bool text_failed = false;
      try {
        prescan = BuildPieces(pieces_build, container, text_failed, &lock, &recorded);
      } catch (const core::TargetExistsError&) {
        // A file that appeared at the path a convert named is not this
        // run's to replace, nor a reason to write elsewhere.
        throw;
      } catch (const IoError& e) {  // access denied included
        if (text_failed) throw;
        const MessagePair save_error = OpeningNotes::SaveErrorText(container, e.what());
        Say(progress, OpeningNotes::Joined(save_error, OpeningNotes::TemporaryFolderSuffix()));
        return BuildInTemporaryFolder(pieces_build, save_error);
      }
    }
    // Taken while this run still holds the build lock (when it does): no
    // append is at work then, so it is taken at once.
    if (!reading.Held()) {
      reading = ContainerSessions::ReadLockOn(container, progress, context);
      if (reading.Busy()) return still_written();
    }
    // Sections take the lock themselves.
    lock.reset();
    if ((build || appended) && !SectionStorage::Exists(container)) {
      ExtraSections::AfterCreate(container, nullptr, cancel, suppressed, context.Sections);
    } else {
      ExtraSections::EnsureFor(container, cancel, suppressed, context.Sections);
    }
    std::unique_ptr<core::DocumentSession> session = ContainerSessions::TryOpenContainer(container, context);
    if (session && !reading.Names(container)) {
      // Replaced by an append that wrote beside this run: read the new one.
      session->Dispose();
      OpenRequest again = request;
      again.Rebuild = false;
      return OpenManyAsync(again, index_path);
    }
    if (!session) {
      if (build || appended || damaged) throw InvalidDataError("cannot open: " + container);
      damaged = true;
      continue;
    }
    OpenedInput opened;
    opened.Session = std::move(session);
    const bool unchanged = plan.Verdict == MergedVerdict::Current || plan.Verdict == MergedVerdict::Missing;
    // One of three lists, taken by reference: a choice between a list and a
    // new value would copy the list, thousands of records for a log folder.
    std::optional<std::vector<SidecarSource>> after_append;
    if (appended) after_append = std::move(appended_sources);
    const std::optional<std::vector<SidecarSource>>& sources =
        unchanged ? plan.Sources : appended ? after_append : recorded;
    opened.Map = ContainerSessions::MapFor(*opened.Session, container, sources);
    opened.TnkzPath = container;
    opened.Created = build;
    opened.Prescan = std::move(prescan);
    if (!build) opened.Skip = plan.KeptAside;
    opened.ReadLock = std::move(reading);
    return opened;
  }
}

}  // namespace tarnik::qor
