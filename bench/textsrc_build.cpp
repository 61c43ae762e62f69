// Builds the container of a file that must reach it as a sequential text
// source (a compressed file, a legacy encoding) the way the first open does:
// the file's decoder, the transcoding wrapper, then the stream-driven build.
// Prints the container's size in bytes.
// usage: textsrc_build SOURCE CONTAINER
#include <cstdio>
#include <filesystem>

#include "container/text/compressed_text_source.h"
#include "container/text/plain_file_text_source.h"
#include "container/sidecar_builder.h"
#include "container/text/transcoding_text_source.h"
#include "core/compression/compressed_formats.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: textsrc_build SOURCE CONTAINER\n");
    return 2;
  }
  using namespace tarnik;
  const std::string path = argv[1];
  const core::CompressedKind kind = core::CompressedFormats::Sniff(path);
  std::unique_ptr<qor::ISequentialTextSource> inner;
  if (kind == core::CompressedKind::None) inner = std::make_unique<qor::PlainFileTextSource>(path);
  else inner = qor::CompressedTextSource::Open(path, kind, 0);
  auto source = qor::TranscodingTextSource::Wrap(std::move(inner));
  qor::SidecarBuilder::BuildFromStreamAsync(*source, argv[2], 256, qor::SidecarBuilder::kDefaultBlockSize, {});
  source->Dispose();
  std::printf("%lld\n", static_cast<long long>(std::filesystem::file_size(argv[2])));
  return 0;
}
