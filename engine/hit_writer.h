// The formatter a streaming search calls for every hit it writes: each worker
// gets its own from the caller's factory and appends formatted hits to the
// output buffer of the chunk it is scanning.
#pragma once

#include <functional>
#include <string>

#include "core/search/line_hit.h"

namespace tarnik::qor {

// (output buffer, the hit as the line searcher reports it to every sink).
// The hit's bytes are valid only during the call; a line of 1 MiB or more
// arrives as its first bytes with `Complete` false, and the writer reads the
// rest itself when it needs it. A writer that throws stops the whole scan.
using HitWriter = std::function<void(std::string& output, const core::LineHit& hit)>;

// Called once per worker, from that worker's thread.
using HitWriterFactory = std::function<HitWriter()>;

}  // namespace tarnik::qor
