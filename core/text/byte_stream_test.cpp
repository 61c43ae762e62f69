#include "core/text/byte_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "core/text/test_files.h"

namespace tarnik::core {
namespace {

// Writes `total` bytes in pieces of mixed sizes, buffered ones and ones that
// go to the descriptor directly; returns what was written.
std::string WritePieces(FileOutputStream& out, size_t total) {
  std::mt19937 random(7);
  std::string all;
  const size_t sizes[] = {1, 100, 4'000, 70'000, 1'000'000, 9'000'000};
  while (all.size() < total) {
    std::string piece(std::min(sizes[random() % std::size(sizes)], total - all.size()), '\0');
    for (char& c : piece) c = static_cast<char>('a' + random() % 26);
    out.Write(piece);
    all += piece;
  }
  return all;
}

// Write-behind hands the file to write-back and waits for it while the
// writing goes on; the bytes that arrive are the bytes written, also when
// far more than its windows pass through it.
TEST(FileOutputStream, WriteBehindKeepsEveryByte) {
  const std::string path = test_files::MakeTempDir() + "/out.bin";
  FileOutputStream out(path);
  out.WriteBehind();
  const std::string written = WritePieces(out, 90'000'000);
  out.Close();
  EXPECT_TRUE(test_files::ReadFile(path) == written);
}

// On a descriptor that cannot be synced in ranges (a pipe), write-behind
// gives up quietly and the bytes still flow.
TEST(FileOutputStream, WriteBehindOnAPipeWritesAsBefore) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
  });
  std::string written;
  {
    FileOutputStream out(ends[1], "pipe");
    out.WriteBehind();
    written = WritePieces(out, 30'000'000);
    out.Close();
  }
  reader.join();
  EXPECT_TRUE(received == written);
}

}  // namespace
}  // namespace tarnik::core
