// Reads a range of a byte source front to back, never again. A container
// decodes whole blocks straight into the reader's buffer and reads ahead no
// further than the range's end; other sources are read as they are.
#pragma once

#include <cstdint>
#include <span>

#include "core/text/byte_source.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class CompressedByteSource;

class ForwardReader {
 public:
  ForwardReader(core::IByteSource& source, const CancellationToken& cancel);

  // Reads at `at` into `room`, which ends no later than `end`, the end of
  // the range: the bytes read (0 at the source's end). From a container a
  // read that stops short of `end` also stops on a block boundary where one
  // lies inside it, so every later read begins on one.
  int64_t Read(int64_t at, std::span<std::byte> room, int64_t end);

 private:
  core::IByteSource& source_;
  CompressedByteSource* const container_;
  const CancellationToken& cancel_;
};

}  // namespace tarnik::qor
