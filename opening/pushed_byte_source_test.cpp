/*
 * Runs the producer on its own thread and reads on the test's thread, so pushes and reads really
 * wait for one another. The reads cross chunk boundaries, meet the end or a producer's error, and
 * go back within the window and past it. Two tests push more than the 64 MiB window holds, and one
 * pushes more than the 16 chunks the queue takes. The producer uses the source by reference, so it
 * is joined before the source goes away.
 */
#include "opening/pushed_byte_source.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

// A view, not a copy: a temporary string passed here lives until the full call ends, which is
// enough for Push because it copies.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// A short read comes back as a shorter string, so "" means no byte was left to read.
std::string ReadAt(PushedByteSource& source, int64_t offset, size_t n) {
  std::string out(n, '\0');
  int32_t got = source.Read(offset, std::as_writable_bytes(std::span(out)));
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST(PushedByteSource, ReadsAcrossChunksWaitsForTheProducerAndEndsAtTheTotal) {
  PushedByteSource source;
  EXPECT_EQ(source.Length(), std::numeric_limits<int64_t>::max());
  std::thread producer([&] {
    for (const char* piece : {"alpha\n", "beta\n", "gam", "ma\n"}) source.Push(Bytes(piece));
    source.Push({});  // nothing happens for no bytes
    source.Complete();
  });
  EXPECT_EQ(ReadAt(source, 0, 8), "alpha\nbe");
  // The pieces cover 0-6, 6-11, 11-14 and 14-17, so this goes back into the first and stops inside
  // the third.
  EXPECT_EQ(ReadAt(source, 3, 10), "ha\nbeta\nga");
  // Asking for more than the 6 bytes left takes the reader to the end mark, which makes the total
  // known.
  EXPECT_EQ(ReadAt(source, 11, 100), "gamma\n");
  EXPECT_EQ(ReadAt(source, 17, 10), "");
  EXPECT_EQ(source.Length(), 17);
  producer.join();
}

TEST(PushedByteSource, KeepsAtLeastSixtyFourMiBBehindAndRefusesToGoFurther) {
  PushedByteSource source;
  constexpr size_t kChunk = 1 << 20;
  constexpr int kChunks = 70;
  std::thread producer([&] {
    std::string chunk(kChunk, 'x');
    for (int i = 0; i < kChunks; ++i) {
      chunk[0] = static_cast<char>('A' + i % 26);
      source.Push(Bytes(chunk));
    }
    source.Complete();
  });
  std::string buffer(kChunk, '\0');
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(source.Read(static_cast<int64_t>(i) * kChunk, std::as_writable_bytes(std::span(buffer))),
              static_cast<int32_t>(kChunk));
    ASSERT_EQ(buffer[0], static_cast<char>('A' + i % 26));
  }
  // 64 MiB behind the newest byte is still there; the first chunks are gone.
  const int64_t newest_end = static_cast<int64_t>(kChunks) * kChunk;
  // 70 - 64 = 6, so this is the first byte of chunk 6, a 'G'.
  EXPECT_EQ(ReadAt(source, newest_end - (64 << 20), 1), std::string(1, static_cast<char>('A' + 6 % 26)));
  try {
    ReadAt(source, 0, 1);
    ADD_FAILURE() << "read far behind the window";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot re-read data more than 64 MB back (a line may be too long)");
  }
  producer.join();
}

TEST(PushedByteSource, ReusedChunksAndSharedBytesReadBackAsPushed) {
  PushedByteSource source;
  constexpr size_t kChunk = 256 << 10;
  constexpr int kChunks = 320;  // 80 MiB: the window lets chunks go and they come round again
  auto fill = [](int i) {
    std::string chunk(kChunk, '\0');
    for (size_t j = 0; j < kChunk; j += 4096) chunk[j] = static_cast<char>('a' + (i + j / 4096) % 26);
    return chunk;
  };
  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (i % 3 == 2) {
        auto owned = std::make_shared<const std::string>(fill(i));
        // The local pointer is gone after this iteration; the source's own reference keeps the
        // bytes readable.
        source.PushShared(owned, Bytes(*owned));
      } else {
        source.Push(Bytes(fill(i)));
      }
    }
    source.Complete();
  });
  std::string buffer(kChunk, '\0');
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(source.Read(static_cast<int64_t>(i) * kChunk, std::as_writable_bytes(std::span(buffer))),
              static_cast<int32_t>(kChunk));
    ASSERT_EQ(buffer, fill(i)) << i;
    if (i >= 200) {  // far back, but inside the window
      // At i = 200 this is chunk 0, whose start lies 201 chunks or 50.25 MiB behind the newest
      // end.
      const int back = i - 200;
      ASSERT_EQ(ReadAt(source, static_cast<int64_t>(back) * kChunk, kChunk), fill(back)) << back;
    }
  }
  EXPECT_EQ(ReadAt(source, static_cast<int64_t>(kChunks) * kChunk, 1), "");
  producer.join();
}

TEST(PushedByteSource, AnErrorOfTheProducerReachesTheReaderAtTheEnd) {
  PushedByteSource source;
  std::thread producer([&] {
    source.Push(Bytes("partial"));
    source.Complete(std::make_exception_ptr(InvalidDataError("gzip: broken")));
  });
  // Asks for exactly the 7 bytes pushed, so the error is not reached yet.
  EXPECT_EQ(ReadAt(source, 0, 7), "partial");
  EXPECT_THROW(ReadAt(source, 7, 1), InvalidDataError);
  producer.join();
}

TEST(PushedByteSource, AbandoningReleasesAProducerWaitingOnAFullQueue) {
  PushedByteSource source;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) source.Push(Bytes("chunk"));  // blocks after 16 until abandoned
    source.Complete();
  });
  // Pulling one chunk frees one place, so at most 17 pushes get through before Abandon.
  EXPECT_EQ(ReadAt(source, 0, 5), "chunk");
  source.Abandon();
  producer.join();  // would hang if a push kept waiting
  EXPECT_TRUE(source.IsAbandoned());
  // Reads end at what was pulled.
  EXPECT_EQ(ReadAt(source, 5, 10), "");
  source.Abandon();  // idempotent
}

}  // namespace
}  // namespace tarnik::qor
