// Converts random byte offsets of a file to line numbers through the engine's
// document access and the bulk line reader, building the file's container
// first when there is none. Prints the seconds of the conversion alone and a
// checksum of the line numbers.
// usage: offsets_to_lines SOURCE COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "container/bulk_line_reader.h"
#include "container/document_access.h"
#include "container/sidecar_builder.h"
#include "core/text/encoding_detector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: offsets_to_lines SOURCE COUNT\n");
    return 2;
  }
  using namespace tarnik;
  const std::string path = argv[1];
  const size_t count = std::strtoull(argv[2], nullptr, 10);
  auto session = qor::DocumentAccess::Open(path);
  if (session && !session->IsIndexed()) {
    session.reset();
    qor::SidecarBuilder::BuildAsync(path, 0, core::NewlineStyle::Lf, 256, std::nullopt,
                                    qor::SidecarBuilder::kDefaultBlockSize, {});
    session = qor::DocumentAccess::Open(path);
  }
  if (!session || !session->IsIndexed()) {
    std::fprintf(stderr, "cannot open %s with a line index\n", path.c_str());
    return 2;
  }
  const int64_t length = session->Source().Length();
  std::mt19937_64 rng(7);
  std::vector<int64_t> offsets(count);
  for (auto& o : offsets) o = static_cast<int64_t>(rng() % static_cast<uint64_t>(length));
  auto reader = qor::BulkLineReader::For(*session);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int64_t> lines = reader.OffsetsToLines(offsets);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned long long sum = 0;
  for (int64_t l : lines) sum += static_cast<unsigned long long>(l);
  std::printf("%.3f %llu\n", seconds, sum);
  return 0;
}
