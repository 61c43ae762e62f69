// The texts the opening shows: why a compressed input is refused, that a
// container could not be saved where it belongs, that a damaged one is built
// again, and that another zkt is writing the container a run wants.
#pragma once

#include <cstdint>
#include <string>

#include "core/compression/compressed_input.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

class OpeningNotes {
 public:
  // The English refusal text of a compressed input, followed by the path.
  static std::string RejectReason(core::CompressedReject reason, const std::string& path);

  // The note that the container could not be saved at `container`, and what
  // the run does instead.
  static MessagePair SaveErrorText(const std::string& container, const std::string& message);
  static MessagePair TemporaryFolderSuffix();
  // Two notes one after the other, in each language.
  static MessagePair Joined(const MessagePair& first, const MessagePair& second);

  // The note of a container whose block `block` failed its checksum and that
  // is built again now.
  static MessagePair RebuildingDamaged(const std::string& container, int64_t block);

  // The note of a run that has waited a second for another run that builds
  // (or appends to) `container`.
  static MessagePair WaitingNote(const std::string& container);
  // The failure of a run that can only read `container` and found an append
  // at work on it for the whole wait.
  static MessagePair StillWrittenNote(const std::string& container);
};

}  // namespace tarnik::qor
