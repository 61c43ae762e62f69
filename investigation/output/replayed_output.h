// The standard output of one attempt of a run. A run's output is a function
// of its input's text, so an attempt made again over the same text (after a
// damaged container was built anew) produces the same bytes as the attempt
// before it: those an earlier attempt already wrote are dropped here, the
// last of them compared with what was written, and only what follows is
// passed on. The output is then whole, nothing in it twice or cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/text/byte_stream.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

// A later attempt produced other bytes than the ones already written, or
// fewer: the text changed between the attempts.
class OutputDivergedError : public ZktError {
 public:
  OutputDivergedError() : ZktError("the output differs from what was written before") {}
};

class ReplayedOutput final : public core::OutputStream {
 public:
  // How many of the last bytes written are kept and compared: enough to
  // tell a shifted or changed text, and cheap beside every write.
  static constexpr size_t kCompared = 4096;

  // What earlier attempts wrote: how many bytes, and the last of them.
  struct Written {
    int64_t Bytes = 0;
    std::string Tail;
  };

  ReplayedOutput(core::OutputStream& inner, Written before);

  // Raises OutputDivergedError as soon as a byte that replaces one already
  // written differs from it.
  void Write(std::span<const std::byte> bytes) override;
  using core::OutputStream::Write;
  void Flush() override { inner_.Flush(); }

  // What is written once this attempt stops: its own bytes when it got past
  // the earlier ones, else the earlier ones.
  Written Now() const;
  // Raises OutputDivergedError when the attempt ended before it had produced
  // everything that was written before.
  void CheckComplete() const;

 private:
  void Keep(std::span<const std::byte> bytes);

  core::OutputStream& inner_;
  const Written before_;
  int64_t produced_ = 0;
  std::string tail_;
};

}  // namespace tarnik::qor::investigation
