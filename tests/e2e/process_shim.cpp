// Preloaded into the zkt under test (LD_PRELOAD) to put it into situations a
// test cannot otherwise reach at a known moment:
//
// - ZKT_SHIM_STOP_CREATE=PART: the process stops itself (SIGSTOP) right after
//   it first creates a file whose path holds PART; ZKT_SHIM_STOP_REMOVE=PART:
//   right before it first removes one. The test runner signals it while it
//   is stopped and lets it go on, so a signal lands at exactly that step.
// - ZKT_SHIM_THREADS=N: at most N threads besides the main one may live at
//   once, as under ulimit -u (which does not bind root): creating one more
//   fails with EAGAIN, and the process limit reads N.
// - ZKT_SHIM_INTERRUPT_WRITE=PART: right after the first write(2) into a file
//   whose path holds PART, the writing thread raises SIGINT, as a Ctrl+C
//   typed at that very moment; its handler has run before the write returns.
// - ZKT_SHIM_READONLY_DIR=FOLDER: the folder takes no new entry and loses
//   none, as a folder the user may read but not write (which does not bind
//   root): creating a file there, renaming or linking into or out of it,
//   removing a file or making a folder there fail with EACCES. Files already
//   there can still be read and written.
// - ZKT_SHIM_PLANT_LINK=PART with ZKT_SHIM_PLANT_TARGET=PATH: right before the
//   process first creates a file whose path holds PART, a symbolic link to
//   PATH is put at that path, as another user of a shared folder could do
//   at that moment.
// - ZKT_SHIM_NO_UNNAMED=1: files without a name (O_TMPFILE) cannot be made,
//   as on file systems that do not support them (EOPNOTSUPP).
// - ZKT_SHIM_INTERRUPT_WAIT=PART: right after the first open(2) for writing
//   of a path holding PART that finds a named pipe without a reader
//   (ENXIO), the opening thread raises SIGINT: Ctrl+C while zkt waits for a
//   reader.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

namespace {

std::atomic<bool> g_stopped_on_create{false};
std::atomic<bool> g_stopped_on_remove{false};
std::atomic<int> g_live_threads{0};
std::atomic<bool> g_interrupted_on_write{false};
std::atomic<bool> g_planted{false};
std::atomic<bool> g_interrupted_on_wait{false};

bool Holds(const char* path, const char* variable) {
  const char* part = getenv(variable);
  return path != nullptr && part != nullptr && *part != '\0' && strstr(path, part) != nullptr;
}

void StopOnce(std::atomic<bool>& done, const char* path, const char* variable) {
  if (Holds(path, variable) && !done.exchange(true)) raise(SIGSTOP);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether the path an open descriptor names holds the text of `variable`.
bool DescriptorHolds(int fd, const char* variable) {
  const char* part = getenv(variable);
  if (part == nullptr || *part == '\0') return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return strstr(path, part) != nullptr;
}

// The folder an entry `path` (relative to `dir`) is made in, resolved.
std::string FolderOf(int dir, const char* path) {
  std::string full = path == nullptr ? "" : path;
  if (full.empty() || full[0] != '/') {
    char base[PATH_MAX];
    if (dir == AT_FDCWD) {
      if (getcwd(base, sizeof base) == nullptr) return {};
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return {};
      base[n] = '\0';
    }
    full = std::string(base) + "/" + full;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const size_t slash = full.rfind('/');
  const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
}

// Whether the entry `path` lies in the folder made read-only, by errno EACCES.
bool ReadOnly(int dir, const char* path) {
  const char* folder = getenv("ZKT_SHIM_READONLY_DIR");
  if (folder == nullptr || *folder == '\0') return false;
  char resolved[PATH_MAX];
  const std::string wanted = realpath(folder, resolved) != nullptr ? std::string(resolved) : std::string(folder);
  if (FolderOf(dir, path) != wanted) return false;
  errno = EACCES;
  return true;
}

// Creating an entry that does not exist yet in the read-only folder.
bool CreatesInReadOnly(int dir, const char* path, int flags) {
  if ((flags & O_CREAT) == 0) return false;
  const int saved = errno;
  if (faccessat(dir, path, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = saved;
    return false;
  }
  errno = saved;
  return ReadOnly(dir, path);
}

mode_t ModeOf(int flags, va_list& args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// open, open64 and openat: the real openat (on 64-bit systems all three open
// the same way) between the shim's checks.
int OpenAt(int dir, const char* path, int flags, mode_t mode) {
  if (CreatesInReadOnly(dir, path, flags)) return -1;
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("ZKT_SHIM_NO_UNNAMED") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_CREAT) != 0 && Holds(path, "ZKT_SHIM_PLANT_LINK") && !g_planted.load()) {
    const int saved = errno;
    const char* target = getenv("ZKT_SHIM_PLANT_TARGET");
    if (target != nullptr && faccessat(dir, path, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && !g_planted.exchange(true)) {
      static auto plant = Next<int (*)(const char*, int, const char*)>("symlinkat");
      plant(target, dir, path);
    }
    errno = saved;
  }
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  const int fd = real(dir, path, flags, mode);
  if (fd < 0 && errno == ENXIO && (flags & O_ACCMODE) != O_RDONLY && Holds(path, "ZKT_SHIM_INTERRUPT_WAIT") &&
      !g_interrupted_on_wait.exchange(true)) {
    raise(SIGINT);
    errno = ENXIO;
  }
  if (fd >= 0 && (flags & O_CREAT) != 0) StopOnce(g_stopped_on_create, path, "ZKT_SHIM_STOP_CREATE");
  return fd;
}

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* Run(void* raw) {
  Start start = *static_cast<Start*>(raw);
  free(raw);
  struct Leave {
    ~Leave() { g_live_threads.fetch_sub(1); }
  } leave;
  return start.routine(start.argument);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(dir, path, flags, mode);
}

int unlink(const char* path) {
  if (ReadOnly(AT_FDCWD, path)) return -1;
  StopOnce(g_stopped_on_remove, path, "ZKT_SHIM_STOP_REMOVE");
  static auto real = Next<int (*)(const char*)>("unlink");
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (ReadOnly(dir, path)) return -1;
  StopOnce(g_stopped_on_remove, path, "ZKT_SHIM_STOP_REMOVE");
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  return real(dir, path, flags);
}

int remove(const char* path) {
  if (ReadOnly(AT_FDCWD, path)) return -1;
  StopOnce(g_stopped_on_remove, path, "ZKT_SHIM_STOP_REMOVE");
  static auto real = Next<int (*)(const char*)>("remove");
  return real(path);
}

int rename(const char* from, const char* to) {
  if (ReadOnly(AT_FDCWD, from) || ReadOnly(AT_FDCWD, to)) return -1;
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (ReadOnly(from_dir, from) || ReadOnly(to_dir, to)) return -1;
  static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (ReadOnly(from_dir, from) || ReadOnly(to_dir, to)) return -1;
  static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  if (ReadOnly(AT_FDCWD, to)) return -1;
  static auto real = Next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (ReadOnly(to_dir, to)) return -1;
  static auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(from_dir, from, to_dir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (ReadOnly(AT_FDCWD, path)) return -1;
  static auto real = Next<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = real(fd, buffer, size);
  if (written > 0 && !g_interrupted_on_write.load() && DescriptorHolds(fd, "ZKT_SHIM_INTERRUPT_WRITE") &&
      !g_interrupted_on_write.exchange(true)) {
    raise(SIGINT);
  }
  return written;
}

int getrlimit(int resource, struct rlimit* limit) {
  static auto real = Next<int (*)(int, struct rlimit*)>("getrlimit");
  const char* cap = getenv("ZKT_SHIM_THREADS");
  if (resource != RLIMIT_NPROC || cap == nullptr || *cap == '\0') return real(resource, limit);
  limit->rlim_cur = limit->rlim_max = static_cast<rlim_t>(atoi(cap));
  return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  static auto real = Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const char* cap = getenv("ZKT_SHIM_THREADS");
  if (cap == nullptr || *cap == '\0') return real(thread, attributes, routine, argument);
  if (g_live_threads.fetch_add(1) >= atoi(cap)) {
    g_live_threads.fetch_sub(1);
    return EAGAIN;
  }
  auto* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (start == nullptr) {
    g_live_threads.fetch_sub(1);
    return EAGAIN;
  }
  *start = Start{routine, argument};
  const int result = real(thread, attributes, Run, start);
  if (result != 0) {
    free(start);
    g_live_threads.fetch_sub(1);
  }
  return result;
}

}  // extern "C"
