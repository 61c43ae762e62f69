// Small helpers the opener and the container builders share: progress
// notes, timing, file facts, the shape of a plain file's text, and disposing
// a text source on every path.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "container/container_lock.h"
#include "container/format/sidecar_source.h"
#include "container/text/sequential_text_source.h"
#include "core/text/document_session.h"
#include "investigation/opened_input.h"
#include "investigation/run_context.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation::io_support {

// Progress notes reach the run in both languages; the top picks one.
using Progress = std::function<void(const MessagePair&)>;

inline void Say(const Progress& progress, const MessagePair& text) {
  if (progress) progress(text);
}
// A note the system has in English only holds the same text in both slots.
inline void Say(const Progress& progress, const std::string& text) {
  if (progress) progress(MessagePair{text, text});
}

inline std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline int64_t FileLength(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// Runs `body` and disposes the source whatever happens; a failure of the
// body is raised after the disposal.
template <typename Body>
void DisposeAfter(ISequentialTextSource& source, Body&& body) {
  try {
    body();
  } catch (...) {
    source.Dispose();
    throw;
  }
  source.Dispose();
}

// What a container build of a plain file takes from the file's head.
struct TextShape {
  const core::TextEncoding* Encoding = nullptr;
  int32_t BomLength = 0;
  int32_t BlockLines = core::DocumentSession::kBlockLines;
  core::NewlineStyle Newline = core::NewlineStyle::Lf;

  static TextShape Of(const std::string& path) {
    auto session = core::DocumentSession::Open(path);
    TextShape shape{&session->Document().Encoding(), session->Document().BomLength(),
                    session->Document().BlockLines(), session->Newline()};
    session->Dispose();
    return shape;
  }
};

// The map from merged lines to the parts of a container, when it has parts;
// from the given source records, else from the container's metadata.
std::shared_ptr<const MergedSourceMap> MapFor(core::DocumentSession& session, const std::string& container,
                                              const std::optional<std::vector<SidecarSource>>& sources = std::nullopt);

// Before a container is built at `container`: when its build lock is free,
// removes what killed runs left of its temporary files (never a file a live
// run is writing). Writes nothing where nothing may be written beside an
// input.
void SweepLeftovers(const std::string& container, const RunContext& context);

// The note that the container could not be saved at `container`, and what
// the run does instead, in the run's language.
inline MessagePair SaveErrorText(const std::string& container, const std::string& message) {
  return {"索引を保存できませんでした: " + container + "（" + message + "）",
          "could not save the index: " + container + " (" + message + ")"};
}
inline MessagePair TemporaryFolderSuffix() {
  return {"。一時フォルダーに作って探します", "; building it in the temporary folder to search"};
}
// Two notes one after the other, in each language.
inline MessagePair Joined(const MessagePair& first, const MessagePair& second) {
  return {first.ja + second.ja, first.en + second.en};
}

// The note of a container whose block `block` failed its checksum and that
// is built again now.
inline MessagePair RebuildingDamaged(const std::string& container, int64_t block) {
  const std::string name = FileName(container);
  const std::string at = std::to_string(block);
  return {name + " が壊れています（ブロック " + at + " のチェックサムが合いません）。元のファイルから作り直します",
          name + " is damaged (block " + at + " does not match its checksum); rebuilding it from its source"};
}

// The note of a run that has waited a second for another run that builds
// (or appends to) `container`.
inline MessagePair WaitingNote(const std::string& container) {
  return {FileName(container) + " を作っている別の zkt を待っています …",
          "waiting for another zkt that is building " + FileName(container) + " …"};
}
// The failure of a run that can only read `container` and found an append
// at work on it for the whole wait.
inline MessagePair StillWrittenNote(const std::string& container) {
  return {FileName(container) + " はまだ別の zkt が書いています",
          FileName(container) + " is still being written by another zkt"};
}

// The run's shared lock on `container` (nothing held when there is none),
// waiting with the note above while an append rewrites it in place, as
// often as the run's context says.
ContainerLock ReadLockOn(const std::string& container, const Progress& progress, const RunContext& context);

// A new name for a container in the temporary folder: "zkq-" and 8
// hexadecimal digits.
std::string TemporaryContainerPath();

// A container in the temporary folder for this run only, for an input whose
// container cannot be written where it belongs (`save_error` says why, in
// the run's language) or is being written there by another run. `build`
// makes the container at the path it is given and opens it; the file is
// deleted again when that fails. The opened input carries the path as its
// container and its temporary container, which its holder deletes when the
// run ends.
OpenedInput InTemporaryFolder(const std::optional<MessagePair>& save_error,
                              const std::function<OpenedInput(const std::string& temporary)>& build);

}  // namespace tarnik::qor::investigation::io_support
