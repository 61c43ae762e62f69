// Reads a container's whole text through the block reader on several
// threads (one contiguous stretch each, 1 MiB reads) and writes the number
// of text bytes and of LF bytes read.
// usage: container_read CONTAINER [THREADS]
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "container/compressed_byte_source.h"
#include "core/text/newline_counter.h"
#include "core/text/thread_budget.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: container_read CONTAINER [THREADS]\n");
    return 2;
  }
  using namespace tarnik;
  auto reader = qor::CompressedByteSource::TryOpen(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "container_read: not a readable container: %s\n", argv[1]);
    return 2;
  }
  // atoi gives 0 for text that is no number, and the next line raises that to one thread.
  int threads = argc == 3 ? std::atoi(argv[2]) : core::ThreadBudget::ProcessorCount();
  if (threads < 1) threads = 1;
  const int64_t length = reader->Length();
  const int64_t block = reader->BlockSize();
  const int64_t blocks = reader->BlockCount();
  // Each thread writes only its own slot, so no lock is needed; the sums are taken after the
  // joins.
  std::vector<int64_t> bytes(threads), lines(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Dividing before multiplying keeps every border on a block start, so no block is split
      // between threads. Ten blocks on four threads start at 0, 2, 5 and 7.
      int64_t from = blocks * t / threads * block;
      // One thread's end is the next one's start; the minimum trims the last stretch when the
      // final block is not full.
      int64_t to = std::min(length, blocks * (t + 1) / threads * block);
      std::vector<std::byte> buffer(1 << 20);
      for (int64_t at = from; at < to;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(buffer.size())));
        int32_t n = reader->Read(at, {buffer.data(), want});
        if (n <= 0) break;
        lines[t] += core::NewlineCounter::Count({buffer.data(), static_cast<size_t>(n)});
        bytes[t] += n;
        at += n;
      }
    });
  }
  for (auto& th : pool) th.join();
  int64_t total = 0, lf = 0;
  for (int t = 0; t < threads; ++t) {
    total += bytes[t];
    lf += lines[t];
  }
  std::printf("%lld %lld\n", static_cast<long long>(total), static_cast<long long>(lf));
  // A thread that stopped early leaves the total short of the length, which turns into exit code
  // 1.
  return total == length ? 0 : 1;
}
