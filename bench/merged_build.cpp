// Builds or extends the merged container of many inputs the way opening
// them as one input does: the inputs are gathered into pieces, read through
// the concatenated source and built into one container; or new plain files
// are appended to an existing one.
// usage: merged_build build CONTAINER SPEC FILE...   prints the container's size
//        merged_build append CONTAINER SPEC FILE...  prints 1 when appended
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "container/sections/build_lock.h"
#include "container/sidecar_builder.h"
#include "opening/concat_text_source.h"
#include "opening/merged_piece.h"
#include "opening/merged_sidecar.h"

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "build") != 0 && std::strcmp(argv[1], "append") != 0)) {
    std::fprintf(stderr, "usage: merged_build build|append CONTAINER SPEC FILE...\n");
    return 2;
  }
  using namespace tarnik;
  const std::string container = argv[2];
  const std::string spec = argv[3];
  const std::vector<std::string> files(argv + 4, argv + argc);
  if (std::strcmp(argv[1], "append") == 0) {
    // As a bundle run appends: under the container's build lock.
    std::unique_ptr<qor::BuildLock> lock = qor::BuildLock::TryTake(container);
    std::printf("%d\n", lock && qor::MergedSidecar::AppendHeld(container, files, spec, {}) ? 1 : 0);
    return 0;
  }
  qor::MergedPiece::Refused refused;
  std::vector<qor::MergedPiece> pieces = qor::MergedPiece::Expand(files, {}, nullptr, &refused, false);
  qor::ConcatTextSource source(std::move(pieces));
  qor::SidecarBuilder::BuildFromStreamAsync(source, container, 256, qor::SidecarBuilder::kDefaultBlockSize, {}, spec);
  source.Dispose();
  std::printf("%lld\n", static_cast<long long>(std::filesystem::file_size(container)));
  return 0;
}
