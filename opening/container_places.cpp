/*
 * Names containers in the system's temporary folder, clears leftovers beside an input, and hands a
 * container built for one run over to the opened input. Until that handover a local guard owns the
 * file; afterwards the opened input carries its path.
 */
#include "opening/container_places.h"

#include <filesystem>
#include <system_error>

#include "container/sections/build_lock.h"
#include "container/sections/section_storage.h"
#include "core/files/temporary_file.h"
#include "opening/build_steps.h"
#include "runtime/errors.h"
#include "runtime/temp_name.h"

namespace tarnik::qor {

namespace fs = std::filesystem;

void ContainerPlaces::SweepLeftovers(const std::string& container, const RunContext& context) {
  if (context.NoSidecar) return;
  // The lock lives as long as this if statement, so it is held through the cleaning and released
  // right after. When another holder has it, nothing is cleaned and nobody waits.
  if (auto lock = BuildLock::TryTake(container)) SectionStorage::CleanTemporaries(container);
}

std::string ContainerPlaces::TemporaryContainerPath() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) throw IoError("no temporary folder: " + ec.message());
  return (folder / ("zkq-" + RandomHex(4) + ".tnkz")).string();
}

std::string ContainerPlaces::TemporaryContainerFor(const std::string& path) {
  return (fs::temp_directory_path() / ("zkt-" + RandomHex(8) + "-" + FileName(path) + ".tnkz")).string();
}

OpenedInput ContainerPlaces::InTemporaryFolder(const std::optional<MessagePair>& save_error,
                                               const std::function<OpenedInput(const std::string& temporary)>& build) {
  const std::string temporary = TemporaryContainerPath();
  core::TemporaryFile owned = core::TemporaryFile::Adopt(temporary);
  OpenedInput opened = build(temporary);
  opened.TnkzPath = temporary;
  opened.Created = true;
  opened.SaveError = save_error;
  opened.TemporaryIndex = temporary;
  opened.Skip.reset();
  // Must stay last: an exception before this point lets the guard delete the file, and after it
  // that duty has passed on.
  owned.Commit();
  return opened;
}

}  // namespace tarnik::qor
