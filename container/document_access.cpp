/*
 * Opens a path as a document session, choosing between the file's own bytes and a container beside
 * it. Open settles what the name stands for, then hands over to OpenSource, which reads a source
 * with its container as a helper, or to OpenStandalone, which reads the container as the text
 * itself. Both attach an EngineSessionState and leave it a pending speed probe; the first
 * ShardCount call runs that probe and turns the speed into a number of shards. A source that
 * cannot be opened mostly comes back as a null session, but Open lets a damaged block through as
 * an exception.
 */
#include "container/document_access.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "container/container_rebuilds.h"
#include "container/format/persisted_line_index.h"
#include "container/session_interop.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/text/utf32_guard.h"
#include "core/text/byte_stream.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/compressed_input.h"
#include "core/text/thread_budget.h"
#include "core/text/utf32_rejected.h"
#include "runtime/ascii.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"

namespace tarnik::qor {

namespace fs = std::filesystem;

namespace {

// Counts probes started, those that end in an error included; a speed served from the cache adds
// nothing.
std::atomic<int64_t> g_probes{0};

bool IsContainerPath(std::string_view path) { return EndsWithIgnoreAsciiCase(path, ".tnkz"); }

// The container at `container` holds a conversion of `base` rather than an
// index of it. A container without metadata counts as a conversion exactly
// when the base is a compressed file.
bool IsConverted(const std::string& container, const std::string& base) {
  auto metadata = SidecarMetadata::Read(container);
  if (!metadata) return core::CompressedInput::Probe(base).Kind != core::CompressedKind::None;
  // Metadata that names no primary source counts as an index, not as a conversion.
  auto primary = metadata->PrimarySource();
  return primary && DocumentAccess::StandsAlone(*primary);
}

// Base is the source file that changed; Plain tells Open that this file can be read directly in
// place of its conversion.
struct Staleness {
  std::string Base;
  bool Plain = false;
};

// A stand-alone conversion of one file whose file has changed since.
std::optional<Staleness> StaleConversion(const std::string& container) {
  if (!IsContainerPath(container)) return std::nullopt;
  // Drops the 5 characters of the ending: "a.log.tnkz" leaves "a.log".
  std::string base = container.substr(0, container.size() - 5);
  if (!IsFile(base)) return std::nullopt;
  auto metadata = SidecarMetadata::Read(container);
  // Only a container made from exactly one source can be judged by the one file its name leads to.
  if (!metadata || metadata->Sources().size() != 1) return std::nullopt;
  const SidecarSource& only = metadata->Sources().front();
  // A zipEntry source is never reported as stale here, and neither is a container that is only an
  // index.
  if (!DocumentAccess::StandsAlone(only) || only.Kind == "zipEntry") return std::nullopt;
  // The source is described afresh under its recorded kind, so that like is compared with like. An
  // IoError from this goes up to Open, which answers with a null session.
  if (SidecarSource::Matches(only, SidecarSource::FromFile(only.Kind, base))) return std::nullopt;
  return Staleness{std::move(base), only.Kind == "plain"};
}

}  // namespace

// Runs the pending probe at most once, on the first call that needs the count. Later calls see the
// flag down and read the count without the mutex. The mutex is held through the whole probe, so
// threads that arrive meanwhile wait for its result instead of reading the file too.
int32_t EngineSessionState::ShardCount() const {
  if (probe_due_.load(std::memory_order_acquire)) {
    std::lock_guard lock(probe_mutex_);
    // Asked again under the mutex, as another thread may have finished the probe while this one
    // waited.
    if (probe_due_.load(std::memory_order_relaxed)) {
      const double speed = probe_file_.IsOpen() ? DocumentAccess::ProbeReadSpeed(probe_file_)
                                                : DocumentAccess::CachedReadSpeed(probe_path_);
      probe_file_.Close();
      // The count goes in before the flag comes down with release order, so a thread that sees no
      // probe due also sees this count.
      shard_count_.store(DocumentAccess::PickShardCount(speed, ceiling_), std::memory_order_relaxed);
      probe_due_.store(false, std::memory_order_release);
    }
  }
  return shard_count_.load(std::memory_order_relaxed);
}

// A count set by hand cancels a pending probe. Taking the mutex lets a probe already under way
// finish first, so its result cannot overwrite this count.
void EngineSessionState::SetShardCount(int32_t count) {
  std::lock_guard lock(probe_mutex_);
  probe_due_.store(false, std::memory_order_release);
  shard_count_.store(count, std::memory_order_relaxed);
}

void EngineSessionState::ProbeLater(std::string path) {
  std::lock_guard lock(probe_mutex_);
  probe_path_ = std::move(path);
  // An open probe file would win over the path in ShardCount, so it is let go.
  probe_file_.Close();
  probe_due_.store(true, std::memory_order_release);
}

// The speed is measured through this descriptor, not through a path that may name another file by
// then. Such a measurement does not go through the cache. The state owns the file and closes it
// after the probe.
void EngineSessionState::ProbeLater(PosixFile file) {
  std::lock_guard lock(probe_mutex_);
  probe_path_.clear();
  probe_file_ = std::move(file);
  probe_due_.store(true, std::memory_order_release);
}

int32_t DocumentAccess::ResolveMaxThreads(const std::optional<std::string>& variable, int32_t setting,
                                          const Warn& warn) {
  return core::ThreadBudget::Resolve(variable, setting, warn);
}

// True when the container's text is not simply the source's bytes: any kind other than plain, or a
// plain source with a recorded encoding, which was transcoded.
bool DocumentAccess::StandsAlone(const SidecarSource& primary) {
  return primary.Kind != "plain" || primary.Encoding.has_value();
}

EngineSessionState& DocumentAccess::StateOf(core::DocumentSession& session) {
  return StateOf(session, kDefaultMaxThreads);
}

EngineSessionState& DocumentAccess::StateOf(core::DocumentSession& session, int32_t ceiling) {
  // The ceiling is used only by the factory that makes a new state; it does not alter a state that
  // is already there.
  auto& attachment = session.AttachmentOr([ceiling] { return std::make_unique<EngineSessionState>(ceiling); });
  auto* state = dynamic_cast<EngineSessionState*>(&attachment);
  if (state == nullptr) throw InvalidOperationError("the session carries another layer's state");
  return *state;
}

// A slow source gets a single shard; a speed of exactly the threshold already gets the full
// ceiling.
int32_t DocumentAccess::PickShardCount(double bytes_per_second, int32_t ceiling) {
  return bytes_per_second < kFastReadBytesPerSecond ? 1 : ceiling;
}

namespace {

// The answer when nothing could be measured. It is above the threshold, so PickShardCount gives
// the full ceiling.
constexpr double kFast = std::numeric_limits<double>::max();

// Bytes per second of reading the first kProbeBytes of a file of `length`
// bytes in order, `read_at` filling the buffer from an offset.
template <typename ReadAt>
double MeasureRead(int64_t length, ReadAt read_at) {
  const int64_t n = std::min(length, DocumentAccess::kProbeBytes);
  // Too short to time usefully. A negative length, from a file that could not be asked, ends here
  // as well.
  if (n < DocumentAccess::kProbeMinimum) return kFast;
  PooledBuffer buffer = BufferPool::Shared().Rent(static_cast<size_t>(DocumentAccess::kProbeMinimum));
  const auto start = std::chrono::steady_clock::now();
  int64_t read = 0;
  while (read < n) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - read, static_cast<int64_t>(buffer.size())));
    const size_t got = read_at(read, std::span<std::byte>(buffer.data(), want));
    // The file ended before its stated length; the speed is worked out from what was read.
    if (got == 0) break;
    read += static_cast<int64_t>(got);
  }
  // Time is counted in ticks of 100 ns, 10,000,000 to the second: 8,000,000 bytes in 200,000 ticks
  // is 0.02 s, or 400,000,000 bytes per second.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  // Keeps the division below from dividing by zero.
  if (ticks == 0) return kFast;
  return static_cast<double>(read) / (static_cast<double>(ticks) / 1e7);
}

}  // namespace

double DocumentAccess::ProbeReadSpeed(const PosixFile& file) {
  g_probes.fetch_add(1, std::memory_order_relaxed);
  try {
    return MeasureRead(file.LengthOrNegative(), [&](int64_t offset, std::span<std::byte> into) {
      return file.ReadAt(offset, into.data(), into.size(), "container");
    });
  } catch (const IoError&) {
    return kFast;
  }
}

double DocumentAccess::ProbeReadSpeed(const std::string& path) {
  g_probes.fetch_add(1, std::memory_order_relaxed);
  try {
    core::FileInputStream file(path);
    // The offset is not needed: the stream keeps its own position, and MeasureRead asks for the
    // bytes in order.
    return MeasureRead(file.Length(), [&](int64_t, std::span<std::byte> into) { return file.Read(into); });
  } catch (const IoError&) {  // AccessDeniedError included
    return kFast;
  }
}

int64_t DocumentAccess::ProbesRun() { return g_probes.load(std::memory_order_relaxed); }

// Remembers speeds for the whole process by normalized absolute path. An entry counts only while
// the file's source key is the one it was measured under, so a changed file is measured again.
double DocumentAccess::CachedReadSpeed(const std::string& path) {
  struct Entry {
    SidecarSourceKey key;
    double speed;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> speeds;
  std::error_code ec;
  const std::string full = fs::absolute(path, ec).lexically_normal().string();
  SidecarSourceKey key;
  try {
    key = SidecarFiles::SourceKey(path);
  } catch (const IoError&) {
    return ProbeReadSpeed(path);  // nothing to key it by; the probe has its own answer
  }
  {
    // The mutex is let go before the probe, so a slow file does not hold up lookups of others. Two
    // threads may then probe the same file, and the later result stays.
    std::lock_guard lock(mutex);
    auto it = speeds.find(full);
    if (it != speeds.end() && it->second.key == key) return it->second.speed;
  }
  const double speed = ProbeReadSpeed(path);
  std::lock_guard lock(mutex);
  speeds[full] = Entry{key, speed};
  return speed;
}

// Gives the container beside `path` only when it can replace the file as text: it has metadata,
// stands alone, matches the file as it is now, has an index that loads and is not marked for
// rebuilding. Anything else gives nothing, and Open then reads the file itself.
std::optional<std::string> DocumentAccess::ConvertedFor(const std::string& path) {
  const std::string container = path + ".tnkz";
  if (!IsFile(container)) return std::nullopt;
  auto metadata = SidecarMetadata::Read(container);
  if (!metadata) return std::nullopt;
  auto primary = metadata->PrimarySource();
  if (!primary || !StandsAlone(*primary)) return std::nullopt;
  try {
    if (!SidecarSource::Matches(*primary, SidecarSource::FromFile(primary->Kind, path))) return std::nullopt;
  } catch (const IoError&) {
    return std::nullopt;
  }
  // A damaged container is not the file's copy: the open builds a new one.
  if (!PersistedLineIndex::TryLoad(container) || ContainerRebuilds::Due(container)) return std::nullopt;
  return container;
}

// Gives the container's reader while the source still has the key recorded at the open. Once the
// source has changed, the container may hold older text, so the session's own source is used.
core::IByteSource& DocumentAccess::ScanSource(core::DocumentSession& session) {
  EngineSessionState& state = StateOf(session);
  if (!state.reader_ || !state.source_path_) return session.Source();
  try {
    if (SidecarFiles::SourceKey(*state.source_path_) == state.source_key_) return *state.reader_;
  } catch (const IoError&) {
    // The source is gone or unreadable: its own bytes are what a scan gets.
  }
  return session.Source();
}

std::unique_ptr<core::DocumentSession> DocumentAccess::OpenSource(const std::string& source_path, int32_t max_threads) {
  auto session = core::DocumentSession::Open(source_path);
  EngineSessionState& state = StateOf(*session, max_threads);
  state.source_path_ = source_path;
  const std::string container = source_path + ".tnkz";
  // The index is tried apart from the reader below, so a session can have its lines ready even
  // when the container's text is not used.
  if (auto index = PersistedLineIndex::TryLoad(container, source_path)) SessionInterop::TryInjectIndex(*session, *index);
  // A container this run is to build again is not read meanwhile: the
  // file's own bytes are the same text.
  auto reader = ContainerRebuilds::Due(container) ? nullptr : CompressedByteSource::TryOpen(container, source_path);
  if (reader) {
    // ScanSource compares against this key; without a reader it is not needed and stays unset.
    state.source_key_ = SidecarFiles::SourceKey(source_path);
    state.reader_ = std::move(reader);
  }
  // The probe measures the file that scans will read: the container when its reader opened,
  // otherwise the source.
  state.ProbeLater(state.reader_ ? container : source_path);
  return session;
}

std::unique_ptr<core::DocumentSession> DocumentAccess::OpenStandalone(const std::string& container,
                                                                    int32_t max_threads) {
  auto reader = CompressedByteSource::TryOpen(container);
  if (!reader) return nullptr;
  auto session = core::DocumentSession::CreateAsync(container, std::move(reader), {});
  if (auto index = PersistedLineIndex::TryLoad(container)) {
    // An index made for a text of another length would put lines at wrong offsets, so it is left
    // out and the session opens without it.
    if (index->SourceLength() == session->Source().Length()) SessionInterop::TryInjectIndex(*session, *index);
  }
  StateOf(*session, max_threads).ProbeLater(container);
  return session;
}

std::unique_ptr<core::DocumentSession> DocumentAccess::OpenTnkzOnly(PosixFile file, const std::string& path,
                                                                  PosixFile side_file, int32_t max_threads) {
  if (!IsContainerPath(path)) return nullptr;
  try {
    // Duplicated first, because the reader takes `file` over; the copy serves the later speed
    // probe.
    PosixFile probe = file.Duplicate();
    auto reader = CompressedByteSource::TryOpen(std::move(file), path, std::move(side_file));
    if (!reader || CompressedByteSource::TnkzIsUtf32(reader->File())) return nullptr;
    // Loaded from the reader's own file, so index and text come from the same open even if the
    // path is replaced meanwhile.
    std::optional<PersistedLineIndex> index = PersistedLineIndex::TryLoad(reader->File());
    auto session = core::DocumentSession::CreateAsync(path, std::move(reader), {});
    if (index && index->SourceLength() == session->Source().Length()) SessionInterop::TryInjectIndex(*session, *index);
    StateOf(*session, max_threads).ProbeLater(std::move(probe));
    return session;
  } catch (const IoError&) {
    return nullptr;
  } catch (const ContainerDamagedError&) {
    // A block read while opening (the text's head) failed its checksum:
    // that says more than a container that does not open.
    throw;
  } catch (const InvalidDataError&) {
    return nullptr;
  }
}

std::unique_ptr<core::DocumentSession> DocumentAccess::OpenTnkzOnly(const std::string& path, int32_t max_threads) {
  if (!IsContainerPath(path)) return nullptr;
  try {
    // A container of UTF-32 text is refused before a session is made for it.
    if (CompressedByteSource::TnkzIsUtf32(path)) return nullptr;
    return OpenStandalone(path, max_threads);
  } catch (const IoError&) {
    return nullptr;
  } catch (const InvalidDataError&) {
    return nullptr;
  }
}

// The order of the checks matters. UTF-32 is refused first. A plain name then prefers a matching
// conversion over the file. A container or index name leads back to its source when it is only an
// index, then is checked for a stale conversion, and only what is left is opened as a container by
// itself.
std::unique_ptr<core::DocumentSession> DocumentAccess::Open(const std::string& path, int32_t max_threads) {
  try {
    const bool container_path = IsContainerPath(path);
    if (container_path ? CompressedByteSource::TnkzIsUtf32(path) : core::Utf32Rejected::FileIsUtf32(path)) return nullptr;
    std::optional<std::string> base;
    // The endings are 5 and 7 characters long, so "a.log.tnkz" and "a.log.tnkidx" both leave
    // "a.log".
    if (container_path) base = path.substr(0, path.size() - 5);
    else if (EndsWithIgnoreAsciiCase(path, ".tnkidx")) base = path.substr(0, path.size() - 7);

    if (!base) {
      if (auto converted = ConvertedFor(path)) return OpenStandalone(*converted, max_threads);
      return OpenSource(path, max_threads);
    }
    // The name belongs to an index of a file that is still there, so that file is the document.
    if (IsFile(*base) && !IsConverted(path, *base)) return OpenSource(*base, max_threads);
    if (auto stale = StaleConversion(path)) {
      // A transcoded plain file that changed is read as itself; any other
      // stale conversion cannot stand for its changed source.
      if (stale->Plain) return OpenSource(stale->Base, max_threads);
      return nullptr;
    }
    // A container named in any letter case is that file; an older index name
    // stands for the container beside it.
    const std::string container = container_path ? path : *base + ".tnkz";
    // Reached, among others, by a conversion that still matches its source and by a container
    // whose source file is gone.
    if (IsFile(container)) return OpenStandalone(container, max_threads);
    return nullptr;
  } catch (const IoError&) {  // AccessDeniedError included
    return nullptr;
  } catch (const ContainerDamagedError&) {
    // A block read while opening (the text's head) failed its checksum: the
    // caller may build the container again, or say which block it was.
    throw;
  } catch (const InvalidDataError&) {
    return nullptr;
  }
}

}  // namespace tarnik::qor
