/*
 * Picks the scan to be timed for a target and carries out the container variant. A usable
 * container is searched through the parallel search service, cut to the requested number of text
 * bytes; otherwise the choice falls back to the plain scan with a ratio of 1. The container search
 * looks up and opens its container again on each call, so it takes the target's path, not the
 * container's.
 */
#include "cli/tune_scan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "container/compressed_byte_source.h"
#include "container/format/persisted_line_index.h"
#include "core/search/search_options.h"
#include "core/text/text_encoding.h"
#include "engine/parallel_search_service.h"

namespace tarnik::qor::cli {
namespace {

// The first `length` bytes of another source.
class PrefixSource final : public core::IByteSource {
 public:
  // Holds a reference only, so the inner source must outlive this one.
  PrefixSource(core::IByteSource& inner, int64_t length) : inner_(inner), length_(length) {}
  int64_t Length() const override { return length_; }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    return inner_.Read(offset, Clip(offset, destination));
  }
  int32_t ReadAsync(int64_t offset, std::span<std::byte> destination, const CancellationToken& cancel) override {
    return inner_.ReadAsync(offset, Clip(offset, destination), cancel);
  }

 private:
  // Shortens a read that would cross the end: with a length of 100, a 64-byte read at offset 90
  // gets 10 bytes. At or past the end the span is empty, which also keeps the subtraction from
  // going negative.
  std::span<std::byte> Clip(int64_t offset, std::span<std::byte> destination) const {
    if (offset >= length_) return destination.first(0);
    return destination.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(destination.size()), length_ - offset)));
  }
  core::IByteSource& inner_;
  int64_t length_;
};

bool EndsWithTnkz(const std::string& name) {
  // Without this check the subtraction below would wrap around and substr would throw.
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return tail == ".tnkz";
}

}  // namespace

std::optional<std::string> TuneScan::TnkzFor(const std::string& target) {
  std::error_code ec;
  if (EndsWithTnkz(target)) {
    if (std::filesystem::exists(target, ec)) return target;
    return std::nullopt;
  }
  const std::string candidate = target + ".tnkz";
  if (!std::filesystem::exists(candidate, ec)) return std::nullopt;
  // The loaded index is not used; that it loads for this target is what makes the container
  // acceptable.
  if (!PersistedLineIndex::TryLoad(candidate, target)) return std::nullopt;
  return candidate;
}

// A container of 100 MiB holding 400 MiB of text gives 4.0.
double TuneScan::ExpandRatio(const std::string& container) {
  auto reader = CompressedByteSource::TryOpen(container);
  if (!reader) return 1.0;
  const int64_t expanded = reader->Length();
  reader->Dispose();
  std::error_code ec;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(container, ec));
  if (ec || size <= 0 || expanded <= 0) return 1.0;
  return static_cast<double>(expanded) / static_cast<double>(size);
}

double TuneScan::ScanSidecar(const std::string& target, int64_t bytes, int32_t threads,
                                const CancellationToken& cancel) {
  const std::optional<std::string> container = TnkzFor(target);
  if (!container) throw InvalidDataError("この対象に使える .tnkz がありません");
  auto reader = CompressedByteSource::TryOpen(*container);
  if (!reader) throw InvalidDataError("読めません: " + *container);
  const int64_t scanned = std::min(reader->Length(), bytes);
  PrefixSource prefix(*reader, scanned);
  const core::SearchOptions options{TuneRunner::kPattern, false, false, std::nullopt};
  // The clock starts after the container is opened, so the speed covers the search alone.
  const auto started = std::chrono::steady_clock::now();
  ParallelSearchService::Search(prefix, 0, core::TextEncoding::Utf8(), options, std::max(threads, 1), false, cancel);
  // The floor of a microsecond keeps a tiny scan from dividing by zero.
  const double seconds =
      std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-6);
  return static_cast<double>(scanned) / 1073741824.0 / seconds;
}

TuneScan::Choice TuneScan::For(const std::optional<std::string>& target, const core::SearchSettings& settings) {
  if (target) {
    if (std::optional<std::string> container = TnkzFor(*target)) {
      return {&TuneScan::ScanSidecar, ".tnkz の検索（本番と同じ）", "searching the .tnkz (the real path)",
              ExpandRatio(*container)};
    }
  }
  // The settings are captured by value because the function is used after this call has returned.
  TuneRunner::ScanFunction plain = [settings](const std::string& path, int64_t bytes, int32_t threads,
                                              const CancellationToken& cancel) {
    return TuneRunner::ScanPlain(path, bytes, threads, cancel, settings);
  };
  return {std::move(plain), "平文の走査（.tnkz が無いため）", "plain scan (no .tnkz for this target)", 1.0};
}

}  // namespace tarnik::qor::cli
