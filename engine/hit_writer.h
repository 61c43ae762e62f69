// The formatter a streaming search calls for every hit it writes: each worker
// gets its own from the caller's factory and appends formatted hits to the
// output buffer of the chunk it is scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tarnik::qor {

// (output buffer, zero-based line number, byte offset of the line's first
// byte, the line's bytes in the source's encoding without line end and
// without a CR before it, whether those bytes are the whole line). The bytes
// are valid only during the call; a line of 1 MiB or more arrives as its
// first bytes with `complete` false, and the writer reads the rest itself
// when it needs it. A writer that throws stops the whole scan.
using HitWriter = std::function<void(std::string& output, int64_t line, int64_t offset,
                                     std::span<const std::byte> text, bool complete)>;

// Called once per worker, from that worker's thread.
using HitWriterFactory = std::function<HitWriter()>;

}  // namespace tarnik::qor
