#include "app/memory_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "runtime/errors.h"

namespace tarnik::qor::cli {
namespace {

std::exception_ptr Capture(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(MemoryGuard, RecognisesOutOfMemoryAlsoWhenNested) {
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(nullptr));
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] { throw std::bad_alloc(); })));
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] { throw std::bad_array_new_length(); })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] { throw IoError("disk"); })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] { throw 42; })));
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] {
    try {
      throw std::bad_alloc();
    } catch (...) {
      std::throw_with_nested(std::runtime_error("while collecting hits"));
    }
  })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] {
    try {
      throw IoError("disk");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("while collecting hits"));
    }
  })));
}

TEST(MemoryGuard, MessagesNameTheMemoryAndTheWayOut) {
  std::string en = MemoryGuard::RunMessage(false);
  EXPECT_EQ(en.rfind("too many matching lines to hold in memory (memory available here: ", 0), 0u);
  EXPECT_NE(en.find(" MB). Narrow it with -limit N or -head N"), std::string::npos);
  std::string ja = MemoryGuard::RunMessage(true);
  EXPECT_EQ(ja.rfind("当たる行が多すぎてメモリに収まりません（この機械で使えるメモリ ", 0), 0u);
}

TEST(MemoryGuard, SmallAllocationsAreNotCheckedAndAbsurdOnesDoNotFit) {
  EXPECT_TRUE(MemoryGuard::AllocationFits(1024));
  EXPECT_TRUE(MemoryGuard::AllocationFits(MemoryGuard::kCheckedAllocation - 1));
  EXPECT_FALSE(MemoryGuard::AllocationFits(size_t{1} << 62));
}

}  // namespace
}  // namespace tarnik::qor::cli
