// A text source that hands every block it reads on to a pushed byte source
// as well, so the container builder and a search read one decoding of the
// input. Everything else is the inner source's.
#pragma once

#include <functional>

#include "opening/forwarding_text_source.h"
#include "opening/pushed_byte_source.h"

namespace tarnik::qor {

class TeeTextSource final : public ForwardingTextSource {
 public:
  // Both stay the caller's. Without `push_bytes` the inner source pushes
  // its bytes itself and the tee only passes on the end and failures.
  TeeTextSource(ISequentialTextSource& inner, PushedByteSource& pushed, bool push_bytes = true)
      : ForwardingTextSource(inner), pushed_(pushed), push_bytes_(push_bytes) {}

  // The end (0 or less) completes the pushed source; an error of the inner
  // source completes it with that error and is raised to the builder too.
  int32_t ReadBlock(std::span<std::byte> destination) override;
  // Runs `before_verify` first (set by the caller before the build): the
  // inner source may judge its text only once the search is done with it.
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override;

  std::function<void()> BeforeVerify;

 private:
  PushedByteSource& pushed_;
  bool push_bytes_;
};

}  // namespace tarnik::qor
