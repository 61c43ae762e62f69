#include "runtime/system_info.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace tarnik {

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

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

// The cgroups the process belongs to, as /proc/self/cgroup lists them: a
// limit of its own cgroup or of any ancestor binds it. The files at the
// hierarchies' roots count too: inside a container they are the container's
// own, whatever path the list shows.
void LowerToCgroups(int64_t& value) {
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
      file = "/memory.max";
    } else if (controllers.find(",memory,") != std::string::npos) {
      folder = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
      Lower(value, ReadLimit(folder + path + file));
      if (path.empty()) break;
      path.resize(path.rfind('/'));
    }
  }
  Lower(value, ReadLimit("/sys/fs/cgroup/memory.max"));
  Lower(value, ReadLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
}

// The address-space limit (ulimit -v) and the data limit, which holds the
// heap and every private mapping.
void LowerToResourceLimits(int64_t& value) {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      Lower(value, static_cast<int64_t>(limit.rlim_cur));
    }
  }
}

}  // namespace

int64_t AvailableMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  int64_t available = pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : INT64_MAX;
  LowerToCgroups(available);
  LowerToResourceLimits(available);
  return available;
}

}  // namespace tarnik
