// The zkt executable.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include "app/app_data_location.h"
#include "app/memory_guard.h"
#include "cli/in_process.h"

// Large allocations are checked against the memory the system can really
// give: with overcommit a doomed allocation would otherwise "succeed" and the
// process be killed later, without a word about narrowing the search.
void* operator new(std::size_t size) {
  if (size >= tarnik::qor::app::MemoryGuard::kCheckedAllocation &&
      !tarnik::qor::app::MemoryGuard::AllocationFits(size)) {
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (std::optional<std::string> problem = tarnik::qor::app::AppDataLocation::Problem()) {
    std::string line = "zkt: " + *problem + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  return tarnik::qor::cli::InProcess::Run(std::vector<std::string>(argv + 1, argv + argc));
}
