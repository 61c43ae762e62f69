// Keeps a merged container current with the inputs it was made from: decides
// whether it can be used as it is, extended with new files, must be rebuilt
// (and why, in both languages), has lost inputs, or belongs to something
// else and must not be touched; words the rebuild announcement; and appends
// new plain files to its end without recompressing its complete blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_source.h"
#include "container/sidecar_builder.h"
#include "core/files/file_facts.h"
#include "core/text/byte_source.h"
#include "runtime/cancellation.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

// The numbers are part of the plan's interface.
enum class MergedVerdict : int32_t {
  Current = 0,  // use it
  Append = 1,   // append the new inputs, or rebuild when appending declines
  Rebuild = 2,  // announce and rebuild
  Absent = 3,   // build
  Missing = 4,  // recorded inputs are gone (or could not be read): announce, use it
  Foreign = 5,  // not ours to overwrite: fail with the reason
};

struct MergedPlan {
  // Verdict Append: the distinct paths of the new pieces, in piece order (an
  // archive once for all its new members).
  std::vector<std::string> Added;
  std::optional<std::string> ReasonJa;
  std::optional<std::string> ReasonEn;
  // Recorded inputs no longer listed whose files still exist (verdicts
  // Current, Append and Missing, except a Missing from a read failure).
  std::optional<std::vector<std::string>> KeptAside;
  // The container's recorded sources (verdicts Current and Missing).
  std::optional<std::vector<SidecarSource>> Sources;
  MergedVerdict Verdict = MergedVerdict::Absent;

  // The reason in both languages, when there is one.
  std::optional<MessagePair> Reason() const {
    if (!ReasonJa && !ReasonEn) return std::nullopt;
    return MessagePair{ReasonJa.value_or(""), ReasonEn.value_or("")};
  }
};

// How long an append waits for the runs reading the container before it
// writes beside them instead of in place.
struct AppendWait {
  // Tries, 50 ms apart.
  int Attempts = 600;
  // Called once when the wait has gone on for about a second.
  std::function<void()> Waiting;
};

class MergedSidecar {
 public:
  // Attempts (50 ms apart) at the container's section lock before appending.
  static constexpr int kLockAttempts = 600;
  static constexpr int64_t kReadPiece = 1'048'576;

  // `spec`: the normalized specification of this run; `files`: its expanded
  // input names in order; `refuse_foreign`: a container made from another
  // specification is Foreign rather than Rebuild; `facts`: what the
  // expansion saw of each input, or empty (MergedPiece::Survey);
  // `read_before`: the container's metadata as read moments before, else
  // it is read here. Never fails for an unreadable input (Missing) or an
  // unreadable container (Rebuild).
  static MergedPlan Check(const std::string& index_path, const std::string& spec,
                          const std::vector<std::string>& files, bool refuse_foreign, bool raw,
                          std::span<const std::optional<core::FileFacts>> facts = {},
                          std::optional<SidecarMetadata> read_before = std::nullopt);
  // Whether a recorded input that is no longer listed still exists: a
  // member of an archive listed now does not.
  static bool ExistsOnDisk(const std::string& name, const std::vector<std::string>& listed_archives);
  // "the input changed (<reason>); rebuilding the index (<g>GB, about <s>s)".
  static MessagePair RebuildNotice(const MergedPlan& plan, const std::vector<std::string>& files);
  // Appends plain files to the container, for a caller that holds the
  // container's build lock (a section build appends to its tail): true when
  // done, false when appending declines. Once no run reads the container
  // (the readers' locks, waited for as `wait` says), the container is cut
  // after its last complete block and continued in place, under the
  // exclusive lock that keeps new readers waiting, its header written last;
  // a decline or a failure puts back what was cut. When readers still hold
  // it after the wait, the extended container is written beside it under a
  // new name and replaces it whole when complete, metadata included, so a
  // reader holding the old one reads it to the end as it was. `sources`
  // receives the container's source records once appended; the metadata
  // records `app_version`.
  static bool AppendHeld(const std::string& index_path, const std::vector<std::string>& new_files,
                         const std::string& spec, const CancellationToken& cancellation,
                         const AppendWait& wait = {}, std::vector<SidecarSource>* sources = nullptr,
                         const std::string& app_version = SidecarBuilder::kUnsetVersion);
  // The byte at length - 1 of the file; 0 when there is none.
  static uint8_t LastByte(const std::string& path, int64_t length);
  // Exactly `count` bytes of a container's text from `offset`; InvalidDataError
  // "tnkz ended early at <offset>" when the text ends first.
  static std::vector<std::byte> ReadRange(core::IByteSource& source, int64_t offset, int64_t count);
};

}  // namespace tarnik::qor
