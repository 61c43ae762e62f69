// Decodes a compressed file to standard output through zkt's decoders, as
// the compressed text sources read it.
// usage: decompress FILE   (the format comes from the file's magic or name)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/compression/compressed_formats.h"
#include "runtime/errors.h"

using tarnik::core::CompressedFormats;
using tarnik::core::CompressedKind;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decompress FILE\n");
    return 2;
  }
  try {
    CompressedKind kind = CompressedFormats::Sniff(argv[1]);
    if (kind == CompressedKind::None) {
      std::fprintf(stderr, "decompress: not a compressed file: %s\n", argv[1]);
      return 2;
    }
    auto stream = CompressedFormats::Open(argv[1], kind);
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
      size_t n = stream->Read(buffer);
      if (n == 0) break;
      const std::byte* p = buffer.data();
      while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          std::perror("decompress: write");
          return 2;
        }
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decompress: %s\n", e.what());
    return 2;
  }
  return 0;
}
