// Converts a document or map-data file to its text through the same text
// source a container build reads, and writes the text to standard output.
//   doc_convert [--rss] xlsx|docx|pdf|pbf PATH [THREADS]
// With --rss, prints the peak resident memory in MB instead of the text.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "documents/office/office_text_source.h"
#include "documents/osm/pbf_text_source.h"

int main(int argc, char** argv) {
  int a = 1;
  bool rss = argc > 1 && std::string(argv[1]) == "--rss";
  if (rss) ++a;
  if (argc - a < 2) {
    std::fprintf(stderr, "usage: doc_convert [--rss] xlsx|docx|pdf|pbf PATH [THREADS]\n");
    return 2;
  }
  std::string kind = argv[a], path = argv[a + 1];
  int threads = argc - a > 2 ? std::atoi(argv[a + 2]) : 0;
  try {
    std::unique_ptr<tarnik::qor::ISequentialTextSource> source;
    if (kind == "pbf") source = std::make_unique<tarnik::qor::pbf::PbfTextSource>(path, "bench", threads);
    else
      source = std::make_unique<tarnik::core::documents::OfficeTextSource>(
          path, kind == "docx" ? 1 : kind == "xlsx" ? 2 : 3, false);
    std::vector<std::byte> block(262144);
    int64_t total = 0;
    for (;;) {
      int32_t n = source->ReadBlock(block);
      if (n <= 0) break;
      total += n;
      if (!rss) std::fwrite(block.data(), 1, static_cast<size_t>(n), stdout);
    }
    source->VerifyComplete(total, 0, nullptr);
    source->Dispose();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "doc_convert: %s\n", e.what());
    return 2;
  }
  if (rss) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return 0;
}
