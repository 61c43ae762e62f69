// A file that takes its name only when it is complete: it is written under
// a temporary name beside its target that nobody can predict, created new
// and never through a link, claimed while it lives, made durable and then
// renamed into place. Every writer of a named file goes through it, so no
// existing name is ever opened for writing and no half-written file ever
// carries the final name. Removed on every path unless committed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/files/temporary_file.h"
#include "runtime/errors.h"

namespace tarnik::core {

// A commit that was not to replace found a file at its target, which stays
// as it was; the message is worded as every other failure of the commit.
class TargetExistsError : public IoError {
 public:
  TargetExistsError(const std::string& message, std::string target)
      : IoError(message), target_(std::move(target)) {}
  const std::string& Target() const { return target_; }

 private:
  std::string target_;
};

class AtomicFile {
 public:
  struct Options {
    // The temporary name is Prefix + random hex + Suffix; an empty prefix
    // means the target followed by ".tmp-". Sweeps recognise the temporaries
    // of a writer by these parts, so each writer keeps its own.
    std::string Prefix = {};
    size_t HexBytes = 16;
    std::string Suffix = {};
    // Permission bits of the new file (before the umask).
    mode_t Mode = 0666;
    // Commit replaces a file at the target; otherwise it refuses to.
    bool Replace = false;
    // Commit syncs the data to disk before the rename.
    bool Durable = true;
  };

  // Holds nothing.
  AtomicFile() = default;
  AtomicFile(AtomicFile&& other) noexcept = default;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless committed.
  ~AtomicFile() { Dispose(); }

  // Creates the temporary file for `target`. Raises "cannot open for
  // writing" naming the temporary file when it cannot be made.
  static AtomicFile Create(const std::string& target, const Options& options);
  static AtomicFile Create(const std::string& target) { return Create(target, Options{}); }
  // The same, answering nothing with errno set, for a caller that words the
  // failure itself.
  static std::optional<AtomicFile> TryCreate(const std::string& target, const Options& options);

  // Create under the temporary name `temporary` that the caller chose
  // (random already), which must not exist; raises as Create does.
  static AtomicFile CreateAt(const std::string& target, const std::string& temporary, const Options& options);
  static std::optional<AtomicFile> TryCreateAt(const std::string& target, const std::string& temporary,
                                               const Options& options);

  // A file with no name at all in the folder of `prefix`, open for reading
  // and writing, that vanishes when its descriptor is closed: for work files
  // that only this process reads. Where the file system cannot make a
  // nameless file, one is made new under prefix + random hex + suffix and
  // its name removed at once. Raises "cannot create" naming that name. The
  // caller closes the descriptor.
  static int CreateUnnamed(const std::string& prefix, const std::string& suffix = {});

  // The temporary file, open for reading and writing: write through it (or
  // through a dup(2) of it), never through its name.
  int Descriptor() const { return temporary_.Descriptor(); }
  const std::string& Path() const { return temporary_.Path(); }
  const std::string& Target() const { return target_; }
  bool Committed() const { return committed_; }

  // Makes what was written durable (fsync). Raises "cannot write" naming
  // the target.
  void Sync();
  // The same, answering false with errno set. A file system that cannot
  // sync at all (EINVAL) counts as synced.
  bool TrySync();
  // Syncs (when durable) and renames the file to its target, replacing a
  // file there only when Replace is set; a file that appeared at the target
  // meanwhile is otherwise left alone and the commit raises `failure`
  // ("cannot write" unless given) naming the target, as a TargetExistsError.
  // A failed commit leaves the temporary for Dispose.
  void Commit(const std::string& failure = "cannot write");
  // The same, answering false with errno set instead of raising.
  bool TryCommit();
  // Removes the temporary file unless committed and lets go of its claim;
  // a second call does nothing.
  void Dispose() noexcept;
  // Lets go of the temporary file and its claim without removing it: what
  // becomes of it is someone else's business now (a writer that continues
  // it later, or removes it).
  void Leave() noexcept;

  // The rename every commit makes, for a file that is already complete
  // under its own name (a container moved aside): `from` becomes `to`,
  // replacing a file at `to` only when `replace` is set; otherwise a file
  // there stays and the move fails with EEXIST, also on file systems that
  // cannot rename without replacing. False with errno set.
  static bool TryMove(const std::string& from, const std::string& to, bool replace);

 private:
  // TryCreate, telling the last name tried.
  static std::optional<AtomicFile> TryCreate(const std::string& target, const Options& options, std::string& tried);
  AtomicFile(std::string target, TemporaryFile temporary, const Options& options)
      : target_(std::move(target)), temporary_(std::move(temporary)), replace_(options.Replace),
        durable_(options.Durable) {}

  std::string target_;
  TemporaryFile temporary_;
  bool replace_ = false;
  bool durable_ = true;
  bool committed_ = false;
};

}  // namespace tarnik::core
