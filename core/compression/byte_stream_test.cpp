/*
 * Exercises the file, memory, prefixed and string streams through the shared Read and Write
 * interface. File tests work in a scratch directory that is removed at the end, and written
 * content is read back and compared with a copy built alongside. Closed streams are expected to
 * throw ObjectDisposedError, while the end of data is reported by a read of zero bytes.
 */
#include "core/text/byte_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/compression/compression_test_support.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

std::span<std::byte> Span(std::string& s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }

TEST(ByteStream, FileRoundTripWithMixedWriteSizes) {
  auto dir = testing::ScratchDir("bytestream");
  auto path = (dir / "out.bin").string();
  std::string expected;
  {
    FileOutputStream out(path, 0640);
    // Small writes fill the buffer, a large one bypasses it, order is kept.
    for (size_t size : {size_t{1}, size_t{100}, size_t{65535}, size_t{3}, size_t{200000}, size_t{65536}, size_t{7}}) {
      // The size doubles as the seed, so pieces have different content and a swapped order would
      // show.
      std::string piece = testing::SampleText(size, static_cast<uint32_t>(size));
      out.Write(piece);
      expected += piece;
    }
    out.Close();
    out.Close();  // idempotent
    EXPECT_THROW(out.Write(std::string_view("x")), ObjectDisposedError);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda sets 0 and puts the old value back. With a
  // mask of 077 the expected mode is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  FileInputStream in(path);
  EXPECT_EQ(in.Length(), static_cast<int64_t>(expected.size()));
  std::string head(10, '\0');
  ReadExactly(in, Span(head));
  EXPECT_EQ(head, expected.substr(0, 10));
  EXPECT_EQ(in.Position(), 10);
  EXPECT_EQ(ReadToEnd(in), expected.substr(10));
  std::string more(4, '\0');
  // Reading at the end gives 0 again rather than throwing, and so does an empty destination.
  EXPECT_EQ(in.Read(Span(more)), 0u);
  EXPECT_EQ(in.Read(std::span<std::byte>()), 0u);
  in.Close();
  EXPECT_THROW(in.Read(Span(more)), ObjectDisposedError);
  std::filesystem::remove_all(dir);
}

TEST(ByteStream, OpenFailuresHaveTheirKinds) {
  auto dir = testing::ScratchDir("bytestream-fail");
  EXPECT_THROW(FileInputStream((dir / "missing").string()), IoError);
  EXPECT_THROW(FileInputStream(dir.string()), AccessDeniedError);
  EXPECT_THROW(FileOutputStream((dir / "no" / "such" / "dir").string()), IoError);
  // Root ignores permission bits, so the locked file would open and the check would fail.
  if (::geteuid() != 0) {
    auto locked = dir / "locked";
    testing::WriteFile(locked, "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(FileInputStream(locked.string()), AccessDeniedError);
  }
  std::filesystem::remove_all(dir);
}

TEST(ByteStream, ReadExactlyAndPrefixReplay) {
  MemoryInputStream short_stream("abc");
  std::string four(4, '\0');
  // Three bytes for a request of four is an error here, unlike a plain Read, which may return
  // fewer.
  EXPECT_THROW(ReadExactly(short_stream, Span(four)), EndOfStreamError);

  PrefixedInputStream prefixed("HEAD", std::make_unique<MemoryInputStream>("body"));
  std::string two(2, '\0');
  EXPECT_EQ(prefixed.Read(Span(two)), 2u);
  EXPECT_EQ(two, "HE");
  // The first read stopped inside the prefix, so the rest of it must come before the inner stream.
  EXPECT_EQ(ReadToEnd(prefixed), "ADbody");
  prefixed.Close();
  EXPECT_THROW(prefixed.Read(Span(two)), ObjectDisposedError);

  StringOutputStream sink;
  sink.Write(std::string_view("a"));
  sink.Write(std::string_view("bc"));
  sink.Close();
  EXPECT_EQ(sink.Contents(), "abc");
  EXPECT_THROW(sink.Write(std::string_view("d")), ObjectDisposedError);
}

}  // namespace
}  // namespace tarnik::core
