/*
 * Estimates how much memory the process can still get and words the failure when it is not enough.
 * FreeBytes takes the smallest of the figures it can learn from the machine, the cgroup and the
 * resource limits, and AllocationFits holds large requests against it. The messages ask
 * MappingLimitMessage first and fall back to a general text. Install prepares a line while
 * allocation still works, and OnTerminate prints it later; the two share the buffer, its length
 * and the previous handler.
 */
#include "app/memory_guard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/number_format.h"
#include "runtime/system_info.h"

namespace tarnik::qor::app {
namespace {

// Written once before the hook can run, read by it without allocating.
char g_hook_line[1024];
size_t g_hook_length = 0;
std::terminate_handler g_previous = nullptr;

// Uses write and _exit because memory is already exhausted: neither needs the heap, and _exit runs
// no destructors or atexit handlers that might allocate.
[[noreturn]] void OnTerminate() {
  if (MemoryGuard::IsOutOfMemory(std::current_exception())) {
    size_t done = 0;
    // write may take only part of the line, so the loop goes on from done. An error or a zero ends
    // it, and the exit code is still 2.
    while (done < g_hook_length) {
      ssize_t n = ::write(STDERR_FILENO, g_hook_line + done, g_hook_length - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(2);
  }
  if (g_previous != nullptr) g_previous();
  std::abort();
}

// Reads a small kernel file into buffer without allocating; the length or -1.
ssize_t ReadSmall(const char* path, char* buffer, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One byte is held back for the terminator, so a text longer than size - 1 is cut and the string
  // functions still find an end.
  ssize_t n = ::read(fd, buffer, size - 1);
  ::close(fd);
  if (n >= 0) buffer[n] = '\0';
  return n;
}

// The number after a field name in a kernel statistics text, or -1.
int64_t FieldValue(const char* text, const char* field) {
  // This finds the first match anywhere in the text, so a name that also occurs inside other names
  // has to be passed with its surroundings.
  const char* at = std::strstr(text, field);
  if (at == nullptr) return -1;
  at += std::strlen(field);
  while (*at == ' ' || *at == ':') ++at;
  // Parsing stops at the first character that is no digit, so "MemAvailable:   2048 kB" gives 2048
  // and the unit is left to the caller.
  return std::strtoll(at, nullptr, 10);
}

// A cgroup v2 figure in bytes, or -1 for "max" or when absent.
int64_t CgroupBytes(const char* path) {
  char buffer[64];
  if (ReadSmall(path, buffer, sizeof buffer) <= 0 || std::strncmp(buffer, "max", 3) == 0) return -1;
  return std::strtoll(buffer, nullptr, 10);
}

}  // namespace

// Rethrows the failure to learn its type and follows nested exceptions downwards. The recursion
// ends at a null pointer, at a bad_alloc or a type derived from it, or at an exception that
// carries no other.
bool MemoryGuard::IsOutOfMemory(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::nested_exception& nested) {
    return IsOutOfMemory(nested.nested_ptr());
  } catch (...) {
    // Any other kind is simply not an out-of-memory failure.
    return false;
  }
}

MessagePair MemoryGuard::MappingLimitText(int64_t bytes, bool data) {
  // The shift rounds down to whole MiB: 307,200,000 bytes are shown as 292.
  const std::string mb = FormatN0(bytes >> 20);
  if (data) {
    return {"この実行にはデータ領域が足りません（このプロセスの上限 " + mb + " MB、ulimit -d）。" +
                "上限を上げるか、-limit N や -head N で件数を絞ってください",
            "not enough data space for this run (the limit of this process: " + mb + " MB, ulimit -d). " +
                "Raise the limit, or narrow it with -limit N or -head N"};
  }
  return {"この実行にはアドレス空間が足りません（このプロセスの上限 " + mb + " MB、ulimit -v）。" +
              "上限を上げるか、-limit N や -head N で件数を絞ってください",
          "not enough address space for this run (the limit of this process: " + mb + " MB, ulimit -v). " +
              "Raise the limit, or narrow it with -limit N or -head N"};
}

std::optional<MessagePair> MemoryGuard::MappingLimitMessage() {
  if (!MappingLimitBinds()) return std::nullopt;
  const MappingLimit limit = BindingMappingLimit();
  return MappingLimitText(limit.Bytes, limit.Which == MappingLimit::Kind::Data);
}

MessagePair MemoryGuard::ThreadRefusalMessage(const std::string& reason) {
  if (ThreadHeadroom() > 0) {
    if (std::optional<MessagePair> limit = MappingLimitMessage()) return *limit;
  }
  return {"スレッドを起動できません（" + reason + "）。スレッド数かメモリの上限に達しています",
          "cannot start a thread (" + reason + "): the process has reached its limit on threads or memory"};
}

std::string MemoryGuard::RunMessage(bool japanese) {
  if (std::optional<MessagePair> limit = MappingLimitMessage()) return limit->For(japanese);
  const std::string mb = FormatN0(AvailableMemoryBytes() >> 20);
  if (japanese) {
    return "当たる行が多すぎてメモリに収まりません（この機械で使えるメモリ " + mb + " MB）。" +
           "-limit N や -head N で件数を絞るか、検索語を絞ってください。全件を順に流すなら zkh が向いています";
  }
  return "too many matching lines to hold in memory (memory available here: " + mb + " MB). " +
         "Narrow it with -limit N or -head N, or use a narrower search term. To stream every line, use zkh";
}

std::string MemoryGuard::HookMessage(bool japanese) {
  // Install fixes this text early, so a memory figure in it would describe that moment and not the
  // failure; RunMessage, built when needed, can name one.
  if (std::optional<MessagePair> limit = MappingLimitMessage()) return limit->For(japanese);
  return japanese ? "当たる行が多すぎてメモリに収まりません。-limit N や -head N で件数を絞るか、検索語を絞ってください。"
                    "全件を順に流すなら zkh が向いています"
                  : "too many matching lines to hold in memory. Narrow it with -limit N or -head N, or use a "
                    "narrower search term. To stream every line, use zkh";
}

void MemoryGuard::Install(bool japanese) {
  // The limits are looked up here, once; a limit changed later does not alter the line.
  std::string line = "zkt: " + HookMessage(japanese) + "\n";
  g_hook_length = std::min(line.size(), sizeof g_hook_line);
  std::memcpy(g_hook_line, line.data(), g_hook_length);
  std::terminate_handler previous = std::set_terminate(OnTerminate);
  // A second Install gets OnTerminate back as the previous handler. Storing it would make the hook
  // call itself without end on any other failure.
  if (previous != OnTerminate) g_previous = previous;
}

bool MemoryGuard::AllocationFits(size_t bytes) {
  if (bytes < kCheckedAllocation) return true;
  const int64_t available = FreeBytes();
  // Nothing known: let the allocation take its course.
  if (available < 0) return true;
  return static_cast<int64_t>(bytes) <= available;
}

int64_t MemoryGuard::FreeBytes() {
  // No allocation here: this runs inside operator new.
  char meminfo[4096];
  int64_t available = -1;
  if (ReadSmall("/proc/meminfo", meminfo, sizeof meminfo) > 0) {
    int64_t kb = FieldValue(meminfo, "MemAvailable");
    int64_t swap = FieldValue(meminfo, "SwapFree");
    // The kernel counts in units of 1024 bytes: 1000 available and 24 of free swap give 1,048,576
    // bytes. Missing swap counts as none.
    if (kb >= 0) available = (kb + (swap > 0 ? swap : 0)) * 1024;
  }
  int64_t limit = CgroupBytes("/sys/fs/cgroup/memory.max");
  int64_t used = CgroupBytes("/sys/fs/cgroup/memory.current");
  char stat[8192];
  if (limit > 0 && used >= 0 && ReadSmall("/sys/fs/cgroup/memory.stat", stat, sizeof stat) > 0) {
    // The page cache of the files being searched counts as used but is
    // given back on demand.
    int64_t file = FieldValue(stat, "\nfile ");
    // The newline and space in the field name keep this apart from inactive_file and file_mapped.
    // With a limit of 1000 MB, 900 used and 300 of file cache, used falls to 600 and 400 are left.
    if (file > 0 && file < used) used -= file;
  }
  if (limit > 0 && used >= 0) {
    // Usage above the limit becomes 0, because a negative result would read as "cannot tell" and
    // let large allocations through.
    int64_t left = limit > used ? limit - used : 0;
    if (available < 0 || left < available) available = left;
  }
  // An address-space or data limit counts what is mapped, used or not.
  const MappedNow mapped = MappedBytes();
  // Lowers available to what one resource limit leaves and never raises it. An unknown usage, a
  // failed query or an unlimited resource changes nothing.
  const auto lower = [&available](int resource, int64_t in_use) {
    struct rlimit most {};
    if (in_use < 0 || ::getrlimit(resource, &most) != 0 || most.rlim_cur == RLIM_INFINITY) return;
    const int64_t cap = static_cast<int64_t>(most.rlim_cur);
    const int64_t left = cap > in_use ? cap - in_use : 0;
    if (available < 0 || left < available) available = left;
  };
  lower(RLIMIT_AS, mapped.AddressSpace);
  lower(RLIMIT_DATA, mapped.Data);
  return available;
}

}  // namespace tarnik::qor::app
