// Builds the sparse line index of a file and prints its line count.
// usage: lineindex FILE
#include <cstdio>

#include "core/text/document_session.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lineindex FILE\n");
    return 2;
  }
  auto session = tarnik::core::DocumentSession::Open(argv[1]);
  session->BuildIndexAsync().get();
  std::printf("%lld\n", static_cast<long long>(*session->Document().TotalLines()));
  return 0;
}
