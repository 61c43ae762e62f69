// Builds the container of a plain file the way the first open does and
// prints its size in bytes.
// usage: container_build SOURCE CONTAINER
#include <cstdio>
#include <filesystem>

#include "container/sidecar_builder.h"
#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: container_build SOURCE CONTAINER\n");
    return 2;
  }
  using namespace tarnik;
  core::LiveFileByteSource source(argv[1]);
  core::DetectedEncoding detected = core::EncodingDetector::Detect(source, core::EncodingDetector::kEncodingSample);
  core::NewlineStyle newline = core::EncodingDetector::DetectNewline(source, core::EncodingDetector::kNewlineSample);
  source.Dispose();
  qor::SidecarBuilder::BuildAsync(argv[1], detected.BomLength, newline, 256, std::string(argv[2]),
                                  qor::SidecarBuilder::kDefaultBlockSize, {}, detected.Encoding);
  std::printf("%lld\n", static_cast<long long>(std::filesystem::file_size(argv[2])));
  return 0;
}
