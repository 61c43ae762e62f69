// Runs the built zkt the way a user would, with a clean environment, a
// temporary HOME and working folder, and captures standard output, standard
// error and the exit code for exact comparison.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"

namespace tarnik::e2e {

struct ZktResult {
  std::string Out;
  std::string Err;
  int Code = -1;
  bool operator==(const ZktResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ZktResult& result);

struct ZktRunOptions {
  // Environment variables to set (an empty optional removes one).
  std::map<std::string, std::optional<std::string>> Env;
  // Stop reading standard output after this many bytes and close it, as
  // `| head -c N` does.
  std::optional<size_t> CloseOutputAfter;
  // Send one SIGINT (Ctrl+C) as soon as the first output arrives, while
  // most of the output is still to come.
  bool InterruptAfterOutput = false;
  // Bytes on standard input (nothing: /dev/null).
  std::optional<std::string> Stdin;
  // Another zkt to run than the build's (a link or copy of it placed
  // elsewhere).
  std::optional<std::string> Program;
  // A guard for runs that could hang: zkt is killed (SIGKILL, code 137)
  // when it has not ended after this many seconds.
  std::optional<int> DeadlineSeconds;
  // Steps at which zkt stops itself through the preloaded process shim: right
  // after it first creates a file whose path holds StopOnCreate, right before
  // it first removes one whose path holds StopOnRemove. At the n-th stop the
  // runner sends the signals SignalsAtStops[n] (none past the list's end)
  // and lets zkt go on.
  std::string StopOnCreate;
  std::string StopOnRemove;
  std::vector<std::vector<int>> SignalsAtStops;
  // At most this many threads besides the main one may live at once in zkt
  // (through the shim); one more fails to start as under a process limit.
  std::optional<int> MaxThreads;
  // A folder zkt may read but not write, as if its permission said so: also
  // for root, whom permissions do not stop (through the shim).
  std::string ReadOnlyFolder;
  // Ctrl+C at a chosen write: through the shim, zkt raises SIGINT in the
  // writing thread right after its first write into a file whose path holds
  // this text, so the handler has run before that write returns.
  std::string InterruptOnWrite;
  // Another user's link planted in a shared folder at the moment zkt makes a
  // file (through the shim): right before zkt first creates a file whose
  // path holds PlantLinkAt, a symbolic link to PlantLinkTo is put there.
  std::string PlantLinkAt;
  std::string PlantLinkTo;
  // A file system that cannot make files without a name (O_TMPFILE), so the
  // named fallback is taken (through the shim).
  bool NoUnnamedFiles = false;
  // Ctrl+C while zkt waits for a reader of a named pipe: through the shim,
  // zkt raises SIGINT right after it first finds that a pipe whose path
  // holds this text has no reader.
  std::string InterruptOnPipeWait;
  // The largest file the run may write, in bytes (RLIMIT_FSIZE), with
  // SIGXFSZ ignored: a write past it fails with EFBIG as on a full disk.
  std::optional<uint64_t> FileSizeLimit;
  // The most address space the run may map, in bytes (RLIMIT_AS, what
  // ulimit -v sets), set in the child before zkt starts: its program and
  // libraries count against it from the first moment, as in a shell.
  std::optional<uint64_t> AddressSpaceLimit;
};

inline ZktRunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  ZktRunOptions options;
  options.Env = std::move(env);
  return options;
}

// A zkt started and not yet waited for.
class ZktProcess {
 public:
  ZktProcess(int pid, int out_fd, int err_fd, ZktRunOptions options);
  ZktProcess(ZktProcess&& other) noexcept;
  ZktProcess& operator=(ZktProcess&&) = delete;
  // Kills and reaps a process nobody waited for.
  ~ZktProcess();

  // Reads its output to the end and waits for it to exit.
  ZktResult Wait();
  // Ends it at once with SIGKILL, as a crash or `kill -9` would; Wait()
  // then reports 128 + 9.
  void Kill();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ZktRunOptions options_;
};

// Catches a zkt at a named step of its run (the product's test hold): pass
// Env() to the run, wait until it is there, let it go on, or kill it there.
class ZktHold {
 public:
  ZktHold(const ScratchDir& dir, std::string step);
  ~ZktHold();
  ZktHold(const ZktHold&) = delete;
  ZktHold& operator=(const ZktHold&) = delete;

  std::map<std::string, std::optional<std::string>> Env() const;
  // True once the run has reached the step; false when it has not within a
  // minute (the run took another road, or it is stuck).
  bool Reached();
  // Lets the held run go on.
  void Release();

 private:
  std::string folder_;
  std::string step_;
  int reached_fd_ = -1;
};

class ZktRunner {
 public:
  ZktRunner();

  // The scratch folder; the run's working folder is its "work" folder and
  // HOME is its "home" folder.
  const ScratchDir& Dir() const { return dir_; }
  std::string Work(const std::string& relative = {}) const;
  std::string Home(const std::string& relative = {}) const;
  // Writes a file below the working folder.
  std::string Write(const std::string& relative, const std::string& content) const;

  ZktResult Run(const std::vector<std::string>& args, const ZktRunOptions& options = ZktRunOptions()) const;
  // Starts a run without waiting for it.
  ZktProcess Start(const std::vector<std::string>& args, const ZktRunOptions& options = ZktRunOptions()) const;
  // English by default; this sets the language of every later run.
  void SetJapanese(bool japanese) { japanese_ = japanese; }

 private:
  ScratchDir dir_;
  bool japanese_ = false;
};

}  // namespace tarnik::e2e
