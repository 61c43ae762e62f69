// One input of a merged container (a plain or compressed file, a document,
// or one member of a ZIP archive), and the gathering of an ordered list of
// input names into pieces: every input is looked at in parallel, archives
// are unfolded into their members, what cannot be merged is skipped with a
// note, and what an existing container recorded about an unchanged input is
// reused without reading it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/format/sidecar_source.h"
#include "core/compression/compressed_input.h"
#include "core/compression/zip_archive.h"
#include "core/files/file_facts.h"
#include "core/files/office_document_file.h"
#include "documents/office/office_rejected_exception.h"

namespace tarnik::qor {

// The records of an existing container by source name (the first record of
// a name), pointing into the list they were made from.
using KnownSources = std::unordered_map<std::string_view, const SidecarSource*>;

// What looking at one input found (one slot per input, written by one worker).
struct PieceLook {
  // A record of the existing container that may be reused for this input
  // (one of the known sources the survey was given).
  const SidecarSource* Known = nullptr;
  std::optional<core::CompressedProbe> Probe;
  std::optional<core::OfficeProbe> Office;
  // The PDF pre-check's refusal; absent when the PDF has text.
  std::optional<core::documents::OfficeRejectedException> PdfRefusal;
  // The failure raised while looking; every other field is then cleared.
  std::exception_ptr Error;
  int64_t Length = 0;
  bool NotText = false;
  std::optional<bool> HeadIsWide;
  // Last-write time in UTC ticks.
  std::optional<int64_t> Modified;
  // The file's device and inode (links followed), so an input named twice
  // is merged once.
  std::optional<std::pair<dev_t, ino_t>> Identity;
};

struct MergedPiece {
  // "plain"; "gz", "bz2", "xz", "lzma", "zst", "lz4", "br"; "docx", "xlsx",
  // "xlsxRaw", "pdf"; or "zipEntry".
  std::string Kind;
  // The input name as the expansion produced it; for a ZIP member the
  // archive name, "!" and the member's full path.
  std::string Name;
  // The file to open: the input name, or the archive of a member.
  std::string Path;
  // A member's full path inside its archive.
  std::optional<std::string> Entry;
  // Size on disk; a member's compressed size.
  int64_t CompressedLength = 0;
  // Last-write time (of the archive for a member) as the ISO text of source records.
  std::string Mtime;
  // Only for plain files whose head was read: a UTF-16 or UTF-32 mark.
  std::optional<bool> HeadIsWide;

  bool operator==(const MergedPiece&) const = default;
  std::string ToString() const;

  using SkipNote = std::function<void(const std::string&)>;
  using Refused = std::vector<std::pair<std::string, core::CompressedProbe>>;

  // The ordered pieces of the input names. Notes of skipped inputs go to
  // `on_skip` (English only). `known` maps recorded source names to their
  // records (reused for unchanged inputs); inputs refused by their
  // compression probe go to `refused` when given; `facts` as in Survey. A
  // failure met while looking at an input is raised when the walk reaches
  // it, after the notes of the inputs before it.
  static std::vector<MergedPiece> Expand(const std::vector<std::string>& files, const SkipNote& on_skip,
                                         const KnownSources* known,
                                         Refused* refused, bool raw,
                                         std::span<const std::optional<core::FileFacts>> facts = {});
  // The records by name, the first of a name winning; `sources` must outlive
  // what is made from the answer.
  static KnownSources IndexByName(const std::vector<SidecarSource>& sources);
  // One look per input, in input order, taken in parallel. `facts` holds,
  // per input, what the file-set expansion saw of it (links followed), or is
  // empty: an input it shows unchanged since its record is not looked at again.
  static std::vector<PieceLook> Survey(const std::vector<std::string>& files,
                                       const KnownSources* known, bool raw,
                                       std::span<const std::optional<core::FileFacts>> facts = {});
  // Appends the text members of one archive matching `pattern` (all when
  // absent), in ordinal order of their full names.
  static void AddZip(std::vector<MergedPiece>& list, const std::string& archive,
                     const std::optional<std::string>& pattern, const SkipNote& on_skip);
  // 0 text, 1 not text, 2 wide (UTF-16 or UTF-32 head) for a ZIP member.
  static int Classify(const core::ZipArchive& archive, const core::ZipArchive::Entry& member);
  // The look of a file that is plain by name and head; nothing otherwise.
  static std::optional<PieceLook> PlainLook(const std::string& path);
  // The look of a Word, Excel or PDF file; nothing for any other file.
  static std::optional<PieceLook> OfficeLook(const std::string& path);
  // 0 text or 1 not text, from the first 4,096 bytes.
  static int ClassifyFile(const std::string& path);
  static int ClassifyHead(std::span<const std::byte> head);
  // Whether a member's full path matches a pattern of "*" (any run, "/"
  // included) and "?" (one character), without regard to case.
  static bool Matches(std::string_view name, std::string_view pattern);
  // Same kind, name, compressed length and modification text as a record.
  static bool Matches(const MergedPiece& piece, const SidecarSource& source);
  static SidecarSource ToSource(const MergedPiece& piece, int64_t logical_offset, int64_t length, int64_t first_line);

  static constexpr size_t kHeadBytes = 4'096;

  // The loops over inputs (looking at them, probing them) mostly wait for
  // the disk: max(8, 2 x processors) of them run at once, on threads of
  // their own rather than on the task pool.
  static int SurveyDegree();
};

}  // namespace tarnik::qor
