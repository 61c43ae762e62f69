// Drives the parallel search engine over a container and prints every hit as
// "<line number>\t<text>\n" (line numbers from 1), like grep -n.
// usage: engine scan|stream [-i] [-e] [-v] [-j N] [-c CHUNK_MIB] PATTERN CONTAINER
//   scan    collects the hits (offsets, line numbers, texts), then prints them
//   stream  prints the hits while the scan runs, in file order
//   -e  the pattern is a regular expression   -i  ignore case   -v  invert
//   -j  shards or workers (default: the processor count)
//   -c  chunk size of the streaming scan in MiB (default 16)
// Standard error gets one line: hits, blocks decompressed and the block count,
// the seconds of opening the container, of the collecting scan alone and of
// the whole search.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "container/compressed_byte_source.h"
#include "container/document_access.h"
#include "core/search/search_options.h"
#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "core/text/thread_budget.h"
#include "engine/parallel_search_service.h"
#include "runtime/errors.h"

namespace {

using namespace tarnik;

class StdoutStream final : public core::OutputStream {
 public:
  using core::OutputStream::Write;
  void Write(std::span<const std::byte> bytes) override {
    const char* p = reinterpret_cast<const char*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t w = ::write(1, p, left);
      if (w <= 0) throw IoError("cannot write standard output");
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void AppendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// ZKQ_EXTRA=0 (or ZKQ_SKELETON=0): the sections are not read, as the
// product reads the variables at start-up.
bool SectionsOff() {
  for (const char* name : {"ZKQ_EXTRA", "ZKQ_SKELETON"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && std::strcmp(value, "0") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: engine scan|stream [-i] [-e] [-v] [-j N] [-c MIB] PATTERN CONTAINER\n");
    return 2;
  }
  const std::string mode = argv[1];
  core::SearchOptions options;
  bool invert = false;
  int32_t threads = core::ThreadBudget::ProcessorCount();
  int64_t chunk = 16;
  int i = 2;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    if (!std::strcmp(argv[i], "-i")) options.IgnoreCase = true;
    else if (!std::strcmp(argv[i], "-e")) options.UseRegex = true;
    else if (!std::strcmp(argv[i], "-v")) invert = true;
    else if (!std::strcmp(argv[i], "-j") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-c") && i + 1 < argc) chunk = std::atoll(argv[++i]);
    else break;
  }
  if (i + 2 != argc || (mode != "scan" && mode != "stream")) {
    std::fprintf(stderr, "engine: bad arguments\n");
    return 2;
  }
  options.Pattern = argv[i];
  options.Settings.Extras = !SectionsOff();
  try {
    const auto opening = std::chrono::steady_clock::now();
    auto session = qor::DocumentAccess::OpenTnkzOnly(argv[i + 1]);
    const double opened = Seconds(opening);
    if (!session || !session->Document().TotalLines()) {
      std::fprintf(stderr, "engine: not a container with a line index: %s\n", argv[i + 1]);
      return 2;
    }
    core::IByteSource& source = qor::DocumentAccess::ScanSource(*session);
    auto* reader = dynamic_cast<qor::CompressedByteSource*>(&source);
    core::LineDocument& document = session->Document();
    const qor::LineOf line_of = [&](int64_t offset) { return document.OffsetToLineIndex(offset); };
    const core::TextEncoding& encoding = document.Encoding();
    const int32_t start = document.BomLength();
    StdoutStream out;
    int64_t hits = 0;
    const auto started = std::chrono::steady_clock::now();
    double scanned_at = 0;
    const qor::ScanRequest request{.Source = source,
                                   .Start = start,
                                   .Encoding = encoding,
                                   .Options = options,
                                   .Shards = threads,
                                   .Lines = line_of,
                                   .Invert = invert};
    if (mode == "scan") {
      const qor::ScanHits result = qor::ParallelSearchService::ScanAsync(request, int64_t{1} << 40);
      scanned_at = Seconds(started);
      hits = static_cast<int64_t>(result.Offsets.size());
      std::string buffer;
      buffer.reserve(1 << 21);
      for (size_t k = 0; k < result.Offsets.size(); ++k) {
        AppendNumber(buffer, result.Lines[k] + 1);
        buffer += '\t';
        if (result.Texts) buffer += (*result.Texts)[k];
        buffer += '\n';
        if (buffer.size() >= (1 << 20)) {
          out.Write(buffer);
          buffer.clear();
        }
      }
      out.Write(buffer);
    } else {
      hits = qor::ParallelSearchService::StreamAsync(
          request, chunk << 20,
          [] {
            return qor::HitWriter(
                [](std::string& buffer, const core::LineHit& hit) {
                  AppendNumber(buffer, hit.Line + 1);
                  buffer += '\t';
                  buffer.append(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size());
                  buffer += '\n';
                });
          },
          out).Hits;
    }
    if (reader) {
      std::fprintf(stderr, "engine: hits=%lld blocks=%lld/%d open=%.3f scan=%.3f total=%.3f\n",
                   static_cast<long long>(hits), static_cast<long long>(reader->BlocksDecompressed()),
                   reader->BlockCount(), opened, scanned_at, Seconds(started));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine: %s\n", e.what());
    return 2;
  }
  return 0;
}
