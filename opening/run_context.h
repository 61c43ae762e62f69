// What one run hands to every piece of work it starts, explicitly: a worker
// thread or pool task does not see the run's thread-local state, so the
// choices that must reach the container and section builders travel here.
#pragma once

#include <cstdint>
#include <string>

#include "container/sections/section_collection.h"
#include "core/compression/native_compression.h"
#include "core/files/ignore_options.h"
#include "core/search/search_options.h"

namespace tarnik::qor {

struct RunContext {
  // Opening and building in this run neither collect, merge nor store extra
  // sections (cat, extract, replace and --no-extra runs).
  bool SuppressSections = false;
  // The run's configuration, read once where the process starts.
  // The engine's thread ceiling: shards of a scan, xz threads.
  int32_t MaxThreads = 8;
  // Block size of new containers, and the version their metadata records.
  int32_t NewBlockSize = 262'144;
  std::string AppVersion = "0.0.0";
  // No container may be written beside an input (ZKQ_NO_SIDECAR=1).
  bool NoSidecar = false;
  // A next search may be made in advance and joined (off with
  // ZKQ_NO_JOIN=1), up to this estimate of its hits (ZKQ_JOIN_MAX).
  static constexpr int64_t kDefaultJoinCeiling = 1'000'000;
  bool Join = true;
  int64_t JoinCeiling = kDefaultJoinCeiling;
  // The literal fast path of tallies (off with ZKT_NO_LITERAL_TALLY=1).
  bool LiteralTally = true;
  // How searches run (short clue, read size, tracing, match deadline);
  // every search of the run gets them, and so does each tally key.
  core::SearchSettings Search{};
  // How sections are collected: block marks on or off (ZKQ_MARKS) and their
  // table size (ZKQ_MARK_BYTES). Sections that are off altogether
  // (ZKQ_EXTRA=0) suppress them instead.
  SectionCollection::Options Sections{};
  // The folder the shell says the run started in (PWD; empty when unset),
  // which names a bundle as the user wrote its files.
  std::string LaunchFolder{};
  // Where git's global excludes file is looked for (HOME, XDG_CONFIG_HOME).
  core::UserFolders Folders{};
  // Which libraries decode and write compressed data (TARNIK_SYSTEM_DECODERS,
  // TARNIK_SYSTEM_ZLIB).
  core::CodecLibraries Libraries{};
  // How often a run tries for a container's lock (ZKT_TEST_LOCK_ATTEMPTS, so
  // that a test need not wait the full time); 0: the normal count.
  int32_t LockAttempts = 0;
  int32_t LockAttemptsOr(int32_t normal) const { return LockAttempts > 0 ? LockAttempts : normal; }
  // A container built in this run replaces a file found at its path when
  // it is moved there. A convert to the path -out names says no without
  // --force: a file that appeared there during the build stays, as it does
  // for a convert that copies a container there.
  bool ReplaceExisting = true;

  bool operator==(const RunContext&) const = default;
  std::string ToString() const {
    return std::string("RunContext { SuppressSections = ") + (SuppressSections ? "True" : "False") +
           ", ReplaceExisting = " + (ReplaceExisting ? "True" : "False") + " }";
  }
};

}  // namespace tarnik::qor
