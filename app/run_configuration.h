// Everything a run of zkt takes from its environment and the settings file,
// read once where the command line or the agent server starts and handed
// down as values: no library below app/ reads the environment or a
// process-wide knob, so a test or a bench program steers one by the value
// it passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "opening/run_context.h"

namespace tarnik::qor::app {

struct RunConfiguration {
  using Warn = std::function<void(const std::string&)>;
  // The value of an environment variable, or null when it is not set.
  using Lookup = std::function<const char*(const char* name)>;

  // The engine's thread ceiling (shards of a scan, xz threads): 8 until
  // ResolveMaxThreads, which takes ZKQ_MAX_THREADS (kept as its text), else
  // the "MaxThreads" setting, else min(8, processors).
  int32_t MaxThreads = 8;
  std::optional<std::string> MaxThreadsText;
  // The version text new container metadata records.
  std::string AppVersion = "0.0.0";
  // Block size of new containers (ZKQ_BLOCK_SIZE).
  int32_t NewBlockSize = 262'144;
  // No container is written beside an input (ZKQ_NO_SIDECAR=1).
  bool NoSidecar = false;
  // A next search may be made in advance and joined (off with
  // ZKQ_NO_JOIN=1), up to this estimate of its hits (ZKQ_JOIN_MAX).
  bool Join = true;
  int64_t JoinCeiling = 1'000'000;
  // The literal fast path of tallies (off with ZKT_NO_LITERAL_TALLY=1).
  bool LiteralTally = true;
  // A first search may stream its hits (off with ZKQ_NO_STREAM=1).
  bool Stream = true;
  // A heavy run may go to the viewer as a whole (off with ZKQ_NO_HANDOFF=1).
  bool Handoff = true;
  // Timings of the first search and the viewer hand-off on standard error
  // (ZK_TRACE=1).
  bool Trace = false;
  // The short clue of a search (off with ZK_NOSHORTCLUE=1).
  bool ShortClue = true;
  // Read size of the first search (ZK_BLOCK), and whether it counts line
  // numbers on the clue path (off with ZK_NOCOUNT=1, for measurement only).
  int32_t GrepBlock = 4'194'304;
  bool CountLines = true;
  // Extra sections are built and read (off when ZKQ_EXTRA or ZKQ_SKELETON
  // is "0").
  bool ExtraSections = true;
  // Block marks are written (off with ZKQ_MARKS=0), in tables of this size
  // (ZKQ_MARK_BYTES; 0: sized by the block).
  bool Marks = true;
  int32_t MarkBytes = 0;
  // Timings of block skipping on standard error (ZKQ_SKELETON_TRACE=1).
  bool SkeletonTrace = false;
  // The folder the shell says zkt was started in (PWD), which names a
  // bundle as the user wrote its files; empty when unset.
  std::string LaunchFolder;
  // The user's folders that hold git's global ignore file: HOME (empty:
  // the password database's) and XDG_CONFIG_HOME (empty: HOME/.config).
  std::string Home;
  std::string ConfigHome;
  // The system's compression libraries are used when present (off with
  // TARNIK_SYSTEM_DECODERS=0; zlib alone with TARNIK_SYSTEM_ZLIB=0).
  bool SystemDecoders = true;
  bool SystemZlib = true;
  // The deadline of each expression match; zero: the expression's own
  // default. The agent server sets its own.
  std::chrono::milliseconds RegexTimeout{0};
  // Where the agent server finds its samples (ZKT_SAMPLES_DIR; empty: beside
  // the executable), and the folders of its allow-file default
  // (XDG_RUNTIME_DIR, XDG_CACHE_HOME; absolute paths only).
  std::string SamplesFolder;
  std::string RuntimeFolder;
  std::string CacheHome;
  // The pause of a test at a named step (ZKT_TEST_HOLD, ZKT_TEST_HOLD_DIR)
  // and how often a run tries for a container's lock
  // (ZKT_TEST_LOCK_ATTEMPTS; 0: the normal count).
  std::string HoldStep;
  std::string HoldFolder;
  int32_t LockAttempts = 0;

  // The configuration from the process environment (or one given as a
  // lookup), with the version of this executable. Nothing in it depends on
  // the processors the process may use.
  static RunConfiguration FromEnvironment();
  static RunConfiguration From(const Lookup& variable);
  // Sets MaxThreads once the process knows the processors it may use, from
  // ZKQ_MAX_THREADS and the "MaxThreads" setting of the settings file at
  // `settings_path`; `warn` gets the thread-count warnings.
  void ResolveMaxThreads(const std::string& settings_path, const Warn& warn);
  void ResolveMaxThreads(std::optional<int32_t> setting, const Warn& warn);

  // What opening, building and the engine take of it.
  RunContext Context() const;
  // What every search takes of it.
  core::SearchSettings Search() const;
  // Which libraries decode and write compressed data.
  core::CodecLibraries Libraries() const { return {SystemDecoders, SystemZlib}; }
};

}  // namespace tarnik::qor::app
