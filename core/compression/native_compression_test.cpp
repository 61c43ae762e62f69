/*
 * Checks the system and built-in tables against the real dynamic loader: which names are tried,
 * what happens when a library is missing or lacks functions, which loaded object the functions
 * live in, and whether concurrent first use binds once. The tests need the shared zlib, libbz2 and
 * liblzma to be installed. They share one process-wide binding, so the expected bind count of 1
 * holds whichever test runs first.
 */
#include "core/compression/native_compression.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/compression/compression_test_support.h"

namespace tarnik::core {
namespace {


TEST(NativeCompression, CandidatesPerImportName) {
  auto names = [](std::string_view import_name) {
    auto c = NativeCompression::Candidates(import_name);
    return std::vector<std::string>(c.begin(), c.end());
  };
  EXPECT_EQ(names("libz"), (std::vector<std::string>{"libz.so.1"}));
  EXPECT_EQ(names("libbz2"), (std::vector<std::string>{"libbz2.so.1.0", "libbz2.so.1"}));
  EXPECT_EQ(names("liblzma"), (std::vector<std::string>{"liblzma.so.5"}));
  EXPECT_TRUE(names("liblz4").empty());
}

TEST(NativeCompression, BindingFallsBackWhenALibraryIsMissingOrIncomplete) {
  const char* missing[] = {"libzkt-no-such-library.so.9"};
  // libzstd loads but has none of the functions asked for.
  const char* foreign[] = {"libzstd.so.1", "libz.so.1"};
  const char* second[] = {"libzkt-no-such-library.so.9", "libz.so.1"};
  EXPECT_FALSE(NativeCompression::BindZlib(missing));
  EXPECT_FALSE(NativeCompression::BindBzip2(missing));
  EXPECT_FALSE(NativeCompression::BindLzma(missing));
  // libz.so.1 is second in the list and would bind, but it is not reached once libzstd has loaded.
  // Where libzstd is not installed, the search would go on to libz.so.1 and this check would fail.
  EXPECT_FALSE(NativeCompression::BindZlib(foreign)) << "the first library that loads decides";
  EXPECT_FALSE(NativeCompression::BindBzip2(foreign));
  EXPECT_FALSE(NativeCompression::BindLzma(foreign));
  std::string path;
  auto zlib = NativeCompression::BindZlib(second, &path);
  ASSERT_TRUE(zlib);
  EXPECT_TRUE(zlib->is_system);
  EXPECT_EQ(path, "libz.so.1");
  EXPECT_TRUE(zlib->Inflate && zlib->InflateInit2 && zlib->InflateReset && zlib->InflateEnd);
}

// Names the loaded object that holds an address, as dladdr reports it. An address in no known
// object gives "?", which contains none of the library names searched for below.
std::string LibraryOf(void* function) {
  Dl_info info{};
  if (!::dladdr(function, &info) || !info.dli_fname) return "?";
  return info.dli_fname;
}

TEST(NativeCompression, BuiltinTablesPointIntoTheProgramNotTheSharedLibraries) {
  const ZlibApi* system_zlib = NativeCompression::SystemZlib();
  const Bzip2Api* system_bzip2 = NativeCompression::SystemBzip2();
  const LzmaApi* system_lzma = NativeCompression::SystemLzma();
  ASSERT_TRUE(system_zlib && system_bzip2 && system_lzma) << "the Debian packages provide all three";
  EXPECT_NE(LibraryOf(reinterpret_cast<void*>(system_zlib->Inflate)).find("libz.so"), std::string::npos);
  EXPECT_NE(LibraryOf(reinterpret_cast<void*>(system_bzip2->Decompress)).find("libbz2.so"), std::string::npos);
  EXPECT_NE(LibraryOf(reinterpret_cast<void*>(system_lzma->Code)).find("liblzma.so"), std::string::npos);
  EXPECT_TRUE(system_lzma->StreamDecoderMt && system_lzma->StreamEncoderMt);
  // A function of this test marks the program itself: the built-in functions must lie in the same
  // object.
  const std::string self = LibraryOf(reinterpret_cast<void*>(&LibraryOf));
  EXPECT_EQ(LibraryOf(reinterpret_cast<void*>(NativeCompression::BuiltinZlib().Inflate)), self);
  EXPECT_EQ(LibraryOf(reinterpret_cast<void*>(NativeCompression::BuiltinBzip2().Decompress)), self);
  EXPECT_EQ(LibraryOf(reinterpret_cast<void*>(NativeCompression::BuiltinLzma().Code)), self);
  EXPECT_FALSE(NativeCompression::BuiltinZlib().is_system);
  // The program's copies are not exported, so nothing else binds to them.
  void* exported = ::dlsym(RTLD_DEFAULT, "BZ2_bzDecompress");
  // A symbol from another object is accepted, since some other library may have brought libbz2
  // into the global scope.
  EXPECT_TRUE(exported == nullptr || LibraryOf(exported) != self);
}

TEST(NativeCompression, FirstUseFromManyThreadsBindsOnce) {
  std::vector<const void*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      const void* a = NativeCompression::SystemZlib();
      const void* b = NativeCompression::SystemBzip2();
      const void* c = NativeCompression::SystemLzma();
      // Each thread asks for all three libraries but records one, chosen by its index: thread 7
      // keeps b because 7 % 3 is 1, and is compared below with seen[1]. The threads write separate
      // elements, so no lock is needed.
      seen[i] = (i % 3 == 0) ? a : (i % 3 == 1) ? b : c;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[i % 3]);
  }
  for (const char* name : {"libz", "libbz2", "liblzma"}) EXPECT_EQ(NativeCompression::BindCount(name), 1) << name;
  EXPECT_EQ(NativeCompression::LoadedPath("libbz2"), "libbz2.so.1.0");
  EXPECT_EQ(NativeCompression::LoadedPath("liblz4"), "");
}

}  // namespace
}  // namespace tarnik::core
