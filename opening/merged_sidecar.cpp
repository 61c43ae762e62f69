/*
 * Decides what a run may do with an existing merged container by comparing the sources it recorded
 * with the inputs listed now. Check first tests the container itself (magic, line index, metadata,
 * specification), then expands the inputs to pieces and compares them with the records; the tests
 * run in a fixed order and the first that settles a verdict ends the check. ExistsOnDisk helps it
 * tell inputs merely left out of the list from those that are gone. RebuildNotice words a plan's
 * reason with a size and time estimate, while LastByte and ReadRange are the small reads appending
 * relies on. The methods share no state beyond their arguments.
 */
#include "opening/merged_sidecar.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/zip_entry_spec.h"
#include "core/compression/compressed_input.h"
#include "documents/office/office_rejected_exception.h"
#include "opening/merged_piece.h"
#include "runtime/errors.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

namespace {

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Whether the entry at the container path starts with the container magic.
// Anything that cannot be read counts as no container.
bool HasContainerMagic(const std::string& path) {
  PosixFile file = PosixFile::TryOpenRead(path);
  char magic[4];
  // The order of the tests matters: the buffer is uninitialized until the read succeeds. The
  // length 4 is given because the bytes carry no terminator.
  return file.IsOpen() && file.TryReadExactly(0, magic, sizeof magic) && std::string_view(magic, 4) == "TNKZ";
}

// Fills only the verdict and the reasons; KeptAside and Sources stay unset unless the caller adds
// them.
MergedPlan Plan(MergedVerdict verdict, std::string ja, std::string en) {
  MergedPlan plan;
  plan.Verdict = verdict;
  plan.ReasonJa = std::move(ja);
  plan.ReasonEn = std::move(en);
  return plan;
}

}  // namespace

MergedPlan MergedSidecar::Check(const std::string& index_path, const std::string& spec,
                                const std::vector<std::string>& files, bool refuse_foreign, bool raw,
                                std::span<const std::optional<core::FileFacts>> facts,
                                std::optional<SidecarMetadata> read_before) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(index_path, ec);
  // A default plan carries the verdict Absent and no reason.
  if (!std::filesystem::exists(status)) return MergedPlan{};
  const std::string name = FileNameOf(index_path);
  // Something that is no container at all is never built over, whatever
  // the caller asked: it may be a user's file of that name.
  if (!HasContainerMagic(index_path)) {
    return Plan(MergedVerdict::Foreign,
                name + " は索引ではありません。上書きしません。--rebuild を付けると、退避してから作り直します",
                name + " is not an index; it is not overwritten. Add --rebuild to move it aside and rebuild");
  }
  // Ours but unusable (a damaged header or line index): opening it would
  // fail on every run, so it is built again.
  if (!PersistedLineIndex::TryLoad(index_path)) {
    return Plan(MergedVerdict::Rebuild, "索引が壊れています", "the index is damaged");
  }
  std::optional<SidecarMetadata> metadata = read_before ? std::move(read_before) : SidecarMetadata::Read(index_path);
  if (!metadata) return Plan(MergedVerdict::Rebuild, "索引に由来の記録がありません", "the index has no provenance");
  // Metadata that records no specification passes this test and is judged by its sources alone.
  if (const std::optional<std::string> recorded = metadata->Pattern(); recorded && *recorded != spec) {
    if (refuse_foreign) {
      return Plan(MergedVerdict::Foreign,
                  name + " は別の指定（" + *recorded +
                      "）から作った索引です。上書きしません。--rebuild を付けると、前の索引を退避してから作り直します",
                  name + " was made from another specification (" + *recorded +
                      "); it is not overwritten. Add --rebuild to move it aside and rebuild");
    }
    return Plan(MergedVerdict::Rebuild, "指定が変わりました（" + *recorded + " → " + spec + "）",
                "the specification changed (" + *recorded + " → " + spec + ")");
  }

  // The plan hands the records on: they are taken, not copied.
  std::vector<SidecarSource> recorded = std::move(*metadata).TakeSources();
  const KnownSources known = MergedPiece::IndexByName(recorded);
  std::vector<MergedPiece> pieces;
  // Turns a failed expansion into Missing rather than Rebuild, so an input that cannot be read
  // leaves the container in use. It moves the records out, so the caller must return at once.
  auto unreadable = [&](const std::string& ja_message, const std::string& en_message) {
    MergedPlan plan = Plan(MergedVerdict::Missing, "対象を読めませんでした（" + ja_message + "）",
                           "could not read the input (" + en_message + ")");
    plan.Sources = std::move(recorded);
    return plan;
  };
  try {
    pieces = MergedPiece::Expand(files, {}, &known, nullptr, raw, facts);
  } catch (const core::documents::OfficeRejectedException& e) {
    return unreadable(e.Japanese(), e.English());
  } catch (const IoError& e) {
    return unreadable(e.what(), e.what());
  } catch (const InvalidDataError& e) {
    return unreadable(e.what(), e.what());
  }

  // The keys are views into the names held by the pieces, so that vector must not change while the
  // map is in use. Where two pieces share a name, the first one is kept.
  std::unordered_map<std::string_view, const MergedPiece*> by_name;
  by_name.reserve(pieces.size());
  std::vector<std::string> listed_archives;
  for (const MergedPiece& piece : pieces) {
    by_name.emplace(piece.Name, &piece);
    // An archive is pushed once for each of its members; the repeats do no harm, as the list is
    // only searched.
    if (piece.Kind == "zipEntry") listed_archives.push_back(piece.Path);
  }
  std::unordered_set<std::string_view> recorded_names;
  recorded_names.reserve(recorded.size());
  std::optional<std::string> changed;
  std::vector<std::string> kept_aside;
  int64_t missing = 0;
  // Sorts each record into one of three cases: still listed (then compared, with only the first
  // change remembered for the message), unlisted but on disk, or missing.
  for (const SidecarSource& source : recorded) {
    recorded_names.insert(source.Name);
    auto it = by_name.find(source.Name);
    if (it != by_name.end()) {
      if (!changed && !MergedPiece::Matches(*it->second, source)) changed = source.Name;
    } else if (ExistsOnDisk(source.Name, listed_archives)) {
      kept_aside.push_back(source.Name);
    } else {
      ++missing;
    }
  }
  std::vector<const MergedPiece*> added;
  for (const MergedPiece& piece : pieces) {
    if (!recorded_names.contains(piece.Name)) added.push_back(&piece);
  }

  // Loss is judged before change: with one input gone and another modified the verdict is Missing,
  // not Rebuild. New files are then only counted for the message, not added.
  if (missing > 0) {
    const int64_t n = static_cast<int64_t>(added.size());
    MergedPlan plan =
        n == 0 ? Plan(MergedVerdict::Missing, std::to_string(missing) + " 本が見つかりません",
                      std::to_string(missing) + " file(s) are missing")
               : Plan(MergedVerdict::Missing,
                      std::to_string(missing) + " 本が見つかりません（増えた " + std::to_string(n) + " 本は足しません）",
                      std::to_string(missing) + " file(s) are missing (" + std::to_string(n) +
                          " new file(s) are not added)");
    plan.KeptAside = std::move(kept_aside);
    plan.Sources = std::move(recorded);
    return plan;
  }
  if (changed) return Plan(MergedVerdict::Rebuild, *changed + " が更新されました", *changed + " changed");

  // The recorded pieces must keep their order, and new ones can only be
  // appended when they come after all of them: a new piece listed earlier
  // would sit at the end of the container, and the next run, finding the
  // order changed, would rebuild and print the hits in another order.
  std::vector<std::string_view> listed_order, recorded_order;
  // Comparing the recorded names alone would miss a new piece in the middle. With A, C recorded
  // and A, B, C listed, both orders read A, C, but B sets seen_new before C is met, so the result
  // is Rebuild; A, C, B leads to Append.
  bool new_before_recorded = false;
  bool seen_new = false;
  for (const MergedPiece& piece : pieces) {
    if (recorded_names.contains(piece.Name)) {
      listed_order.push_back(piece.Name);
      new_before_recorded = new_before_recorded || seen_new;
    } else {
      seen_new = true;
    }
  }
  for (const SidecarSource& source : recorded) {
    // Records no longer listed are skipped, so setting a file aside does not count as a change of
    // order.
    if (by_name.contains(source.Name)) recorded_order.push_back(source.Name);
  }
  if (listed_order != recorded_order || new_before_recorded)
    return Plan(MergedVerdict::Rebuild, "対象の並びが変わりました", "the order of the files changed");

  MergedPlan plan;
  // Set even when the list is empty, so here an empty list, not an unset value, means nothing was
  // set aside.
  plan.KeptAside = std::move(kept_aside);
  if (!added.empty()) {
    std::set<std::string_view> paths;
    for (const MergedPiece* piece : added) {
      // Several new members of one archive share its path, which is added only at its first
      // appearance.
      if (paths.insert(piece->Path).second) plan.Added.push_back(piece->Path);
    }
    plan.Verdict = MergedVerdict::Append;
    return plan;
  }
  plan.Verdict = MergedVerdict::Current;
  plan.Sources = std::move(recorded);
  return plan;
}

bool MergedSidecar::ExistsOnDisk(const std::string& name, const std::vector<std::string>& listed_archives) {
  try {
    std::error_code ec;
    if (name.find('!') == std::string::npos) return std::filesystem::exists(name, ec);
    // Either the archive path or the member name may hold a "!", so every prefix is tried:
    // "a!b.zip!c.txt" gives "a" and "a!b.zip". This loop finishes before anything can return true,
    // so a shorter prefix cannot hide a longer one that is listed.
    for (size_t bang = name.find('!'); bang != std::string::npos; bang = name.find('!', bang + 1)) {
      const std::string archive = name.substr(0, bang);
      // A member that left an archive listed now is gone, not set aside.
      for (const std::string& listed : listed_archives) {
        if (listed == archive) return false;
      }
    }
    if (IsRegularFile(name)) return true;
    // The archive part is only a prefix that names a ZIP archive: a file
    // whose own name holds a "!" is not a member of anything.
    for (size_t bang = name.find('!'); bang != std::string::npos; bang = name.find('!', bang + 1)) {
      const std::string archive = name.substr(0, bang);
      if (!IsRegularFile(archive)) continue;
      const core::CompressedProbe probe = core::CompressedInput::Probe(archive);
      // The archive being there is enough; the member is not looked up inside it.
      if (probe.Kind == core::CompressedKind::Zip && !probe.IsRejected()) return true;
    }
    return false;
  } catch (const IoError&) {
    // A name that cannot be examined counts as gone, which Check reports as missing.
    return false;
  } catch (const ArgumentError&) {
    return false;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

MessagePair MergedSidecar::RebuildNotice(const MergedPlan& plan, const std::vector<std::string>& files) {
  int64_t sum = 0;
  for (const std::string& file : files) {
    try {
      // For an input naming a member, the size asked for is that of the path part SplitInput
      // returns first.
      const core::FileInfo info = core::LinkedFile::Info(ZipEntrySpec::SplitInput(file).first);
      if (info.Exists) sum += info.Length;
    } catch (const IoError&) {
      // A size that cannot be read is left out of the estimate.
    }
  }
  const double g = static_cast<double>(sum) / 1073741824.0;
  // Rounded up to whole seconds: 2 GB gives 2.7 and is shown as 3, while a sum of zero shows 0.
  const int64_t seconds = static_cast<int64_t>(std::ceil(g * 1.35));
  return {"対象が変化しています（" + plan.ReasonJa.value_or("") + "）。索引を作り直します（対象 " + FormatF1(g) +
              "GB・推定 " + std::to_string(seconds) + " 秒）",
          "the input changed (" + plan.ReasonEn.value_or("") + "); rebuilding the index (" + FormatF1(g) +
              "GB, about " + std::to_string(seconds) + "s)"};
}

uint8_t MergedSidecar::LastByte(const std::string& path, int64_t length) {
  if (length <= 0) return 0;
  PosixFile file = PosixFile::OpenRead(path);
  uint8_t byte = 0;
  // A file now shorter than the given length yields 0, the same as an empty one. PlanAppend
  // compares the result with 10, so it then plans a line end after that file.
  return file.ReadAt(length - 1, &byte, 1, "container") == 1 ? byte : 0;
}

std::vector<std::byte> MergedSidecar::ReadRange(core::IByteSource& source, int64_t offset, int64_t count) {
  // A negative count is treated as zero and returns an empty vector without reading.
  std::vector<std::byte> out(static_cast<size_t>(std::max<int64_t>(count, 0)));
  size_t have = 0;
  while (have < out.size()) {
    // A read may return less than asked, so the loop goes on from what it has. Each request is
    // capped at 2^30 bytes, which keeps the returned count within int32_t.
    const int32_t n = source.Read(offset + static_cast<int64_t>(have),
                                  std::span(out).subspan(have, std::min<size_t>(out.size() - have, 1 << 30)));
    // Stopping here keeps the loop from spinning on a source that yields nothing more. PlanAppend
    // catches the exception and declines the append.
    if (n <= 0) throw InvalidDataError("tnkz ended early at " + std::to_string(offset + static_cast<int64_t>(have)));
    have += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace tarnik::qor
