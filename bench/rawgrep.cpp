// Runs the raw line grep over one file and prints every hit as
// "<line number>\t<text>\n" (line numbers from 1), like grep -n.
// usage: rawgrep [-i] [-e] [-v] [-m N] PATTERN FILE
//   -e  the pattern is a regular expression   -i  ignore case
//   -v  print the lines that do not match     -m  stop after N hits
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "core/search/raw_grep.h"
#include "core/search/search_options.h"
#include "runtime/errors.h"

namespace {

class Out {
 public:
  Out() { buf_.reserve(kSize + 4096); }
  ~Out() { Flush(); }
  void Line(int64_t number, std::span<const std::byte> text) {
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, number).ptr;
    *end++ = '\t';
    buf_.append(num, static_cast<size_t>(end - num));
    buf_.append(reinterpret_cast<const char*>(text.data()), text.size());
    buf_.push_back('\n');
    if (buf_.size() >= kSize) Flush();
  }
  void Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t w = ::write(1, buf_.data() + done, buf_.size() - done);
      if (w <= 0) std::exit(2);
      done += static_cast<size_t>(w);
    }
    buf_.clear();
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnik::core;
  SearchOptions options;
  bool invert = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    if (!std::strcmp(argv[i], "-i")) options.IgnoreCase = true;
    else if (!std::strcmp(argv[i], "-e")) options.UseRegex = true;
    else if (!std::strcmp(argv[i], "-v")) invert = true;
    else if (!std::strcmp(argv[i], "-m") && i + 1 < argc) options.MaxHits = std::atoi(argv[++i]);
    else break;
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: rawgrep [-i] [-e] [-v] [-m N] PATTERN FILE\n");
    return 2;
  }
  options.Pattern = argv[i];
  try {
    SequentialFileByteSource source(argv[i + 1]);
    DetectedEncoding enc = EncodingDetector::Detect(source, EncodingDetector::kEncodingSample);
    Out out;
    RawGrep::Scan scan;
    scan.Source = &source;
    scan.Start = enc.BomLength;
    scan.Encoding = enc.Encoding;
    scan.Options = options;
    scan.Invert = invert;
    // The sink that cannot be a template: the grep's loop stays compiled
    // with the library, not with this program's own code.
    auto r = RawGrep::RunAsync(
        scan, HitSink([&](const LineHit& hit) { out.Line(hit.Line + 1, hit.Text); }),
        {});
    out.Flush();
    return r.Hits > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rawgrep: %s\n", e.what());
    return 2;
  }
}
