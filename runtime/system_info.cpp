#include "runtime/system_info.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tarnik {

namespace {

std::atomic<int> g_processor_limit{0};

int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

}  // namespace

int ProcessorCount() {
  const int count = AffinityCount();
  const int limit = g_processor_limit.load(std::memory_order_relaxed);
  return limit > 0 && limit < count ? limit : count;
}

void LimitProcessorCount(int count) { g_processor_limit.store(std::max(count, 1), std::memory_order_relaxed); }

namespace {

int64_t ReadLimit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return -1;
  try {
    long long v = std::stoll(text);
    // cgroup v1 reports "no limit" as a huge page-aligned number.
    return v > 0 && v < (1LL << 60) ? v : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

void Lower(int64_t& value, int64_t limit) {
  if (limit > 0 && limit < value) value = limit;
}

// Calls `visit` with every path at which a file of the controller lies for
// the process: its own cgroup and every ancestor (a limit of any of them
// binds it), as /proc/self/cgroup lists them, under cgroup v2 or v1. The
// files at the hierarchies' roots count too: inside a container they are the
// container's own, whatever path the list shows.
template <typename Visit>
void ForEachCgroupFile(const std::string& controller, const std::string& v2_file, const std::string& v1_file,
                       Visit visit) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controllers:path; cgroup v2 lists no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::string path = line.substr(second + 1);
    std::string folder, file;
    if (controllers == ",,") {
      folder = "/sys/fs/cgroup";
      file = "/" + v2_file;
    } else if (controllers.find("," + controller + ",") != std::string::npos) {
      folder = "/sys/fs/cgroup/" + controller;
      file = "/" + v1_file;
    } else {
      continue;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
      visit(folder + path, file);
      if (path.empty()) break;
      path.resize(path.rfind('/'));
    }
  }
  visit("/sys/fs/cgroup", "/" + v2_file);
  visit("/sys/fs/cgroup/" + controller, "/" + v1_file);
}

void LowerToCgroups(int64_t& value) {
  ForEachCgroupFile("memory", "memory.max", "memory.limit_in_bytes",
                    [&value](const std::string& folder, const std::string& file) {
                      Lower(value, ReadLimit(folder + file));
                    });
}

// A resource's soft limit, or -1 when there is none.
int64_t SoftLimit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

// The address-space limit (ulimit -v) and the data limit, which holds the
// heap and every private mapping.
constexpr int kMemoryLimits[] = {RLIMIT_AS, RLIMIT_DATA};

}  // namespace

namespace {

// What the process mapped when its room was first measured, -1 until then.
std::atomic<int64_t> g_baseline_address_space{-1};
std::atomic<int64_t> g_baseline_data{-1};

// The number of kB after `field` in /proc/self/status text, or -1.
int64_t StatusKb(const char* text, const char* field) {
  const char* at = std::strstr(text, field);
  if (at == nullptr) return -1;
  at += std::strlen(field);
  while (*at == ' ' || *at == '\t') ++at;
  return std::strtoll(at, nullptr, 10);
}

void EnsureBaseline() {
  if (g_baseline_address_space.load(std::memory_order_acquire) >= 0) return;
  const MappedNow now = MappedBytes();
  int64_t expected = -1;
  if (g_baseline_address_space.compare_exchange_strong(expected, std::max<int64_t>(now.AddressSpace, 0)))
    g_baseline_data.store(std::max<int64_t>(now.Data, 0), std::memory_order_release);
}

int64_t MachineMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  int64_t available = pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : INT64_MAX;
  LowerToCgroups(available);
  return available;
}

}  // namespace

MappedNow MappedBytes() {
  // No allocation: the out-of-memory check of large allocations asks too.
  MappedNow now;
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return now;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return now;
  text[n] = '\0';
  const int64_t size = StatusKb(text, "\nVmSize:");
  const int64_t data = StatusKb(text, "\nVmData:");
  if (size >= 0) now.AddressSpace = size * 1024;
  if (data >= 0) now.Data = data * 1024;
  return now;
}

void SetMappedBaseline(int64_t reserved) {
  const MappedNow now = MappedBytes();
  reserved = std::max<int64_t>(reserved, 0);
  g_baseline_data.store(std::max<int64_t>(now.Data, 0) + reserved, std::memory_order_release);
  g_baseline_address_space.store(std::max<int64_t>(now.AddressSpace, 0) + reserved, std::memory_order_release);
}

MappingLimit BindingMappingLimit() {
  MappingLimit binding;
  const int64_t address_space = SoftLimit(RLIMIT_AS);
  const int64_t data = SoftLimit(RLIMIT_DATA);
  if (address_space < 0 && data < 0) return binding;
  EnsureBaseline();
  const auto consider = [&binding](MappingLimit::Kind which, int64_t limit, int64_t baseline) {
    if (limit < 0) return;
    const int64_t room = std::max<int64_t>(limit - baseline, 0);
    if (binding.Which == MappingLimit::Kind::None || room < binding.Room) binding = {which, limit, room};
  };
  consider(MappingLimit::Kind::AddressSpace, address_space, g_baseline_address_space.load(std::memory_order_acquire));
  consider(MappingLimit::Kind::Data, data, g_baseline_data.load(std::memory_order_acquire));
  return binding;
}

bool MappingLimitBinds() {
  const MappingLimit limit = BindingMappingLimit();
  return limit.Which != MappingLimit::Kind::None && limit.Room < MachineMemoryBytes();
}

int64_t AvailableMemoryBytes() {
  int64_t available = MachineMemoryBytes();
  const MappingLimit limit = BindingMappingLimit();
  // A limit used up before the run began still leaves the run a figure to
  // plan with; planning from nothing would read as "unknown".
  if (limit.Which != MappingLimit::Kind::None) Lower(available, std::max<int64_t>(limit.Room, int64_t{1} << 20));
  return available;
}

int64_t CapToMappingLimit(int64_t bytes) {
  if (!MappingLimitBinds()) return bytes;
  return std::min(bytes, AvailableMemoryBytes() / 4);
}

int64_t ThreadHeadroom() {
  int64_t headroom = INT64_MAX;
  const auto lower = [&headroom](int64_t room) { headroom = std::min(headroom, std::max<int64_t>(room, 0)); };
  if (const int64_t most = SoftLimit(RLIMIT_NPROC); most >= 0) {
    // The fourth field of /proc/loadavg is "running/all" tasks of the machine.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen, tasks;
    int64_t all = 0;
    if (in >> one >> five >> fifteen >> tasks) {
      const size_t slash = tasks.find('/');
      if (slash != std::string::npos) all = std::atoll(tasks.c_str() + slash + 1);
    }
    lower(most - all);
  }
  ForEachCgroupFile("pids", "pids.max", "pids.max", [&lower](const std::string& folder, const std::string& file) {
    const int64_t most = ReadLimit(folder + file);
    if (most > 0) lower(most - std::max<int64_t>(ReadLimit(folder + "/pids.current"), 0));
  });
  return headroom;
}

bool MemoryIsLimited() {
  for (int resource : kMemoryLimits) {
    if (SoftLimit(resource) >= 0) return true;
  }
  return false;
}

}  // namespace tarnik
