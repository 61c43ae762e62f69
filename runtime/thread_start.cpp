#include "runtime/thread_start.h"

#include <filesystem>

namespace tarnik {

bool IsThreadRefusal(const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  // A file that is busy says EAGAIN too; it is no thread.
  return system != nullptr && dynamic_cast<const std::filesystem::filesystem_error*>(&failure) == nullptr &&
         system->code() == std::errc::resource_unavailable_try_again;
}

}  // namespace tarnik
