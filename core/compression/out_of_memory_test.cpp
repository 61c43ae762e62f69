// Decoders and writers that meet the end of the memory raise std::bad_alloc,
// so that the run names the shortage: a verdict on the data ("could not
// read the data") would blame a file that is whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/compression/compression_test_support.h"
#include "core/compression/gzip_decoder.h"
#include "core/compression/packed_test_support.h"
#include "core/compression/system_lzma_stream.h"
#include "core/compression/system_zlib_stream.h"
#include "core/compression/zstd_decode_stream.h"
#include "runtime/memory_starvation_test_support.h"

namespace tarnik::core {
namespace {

using tarnik::testing::RunStarved;
using tarnik::testing::Starved;

const std::string& Text() {
  static const std::string text = testing::SampleText(1 << 20);
  return text;
}

struct Case {
  const char* name;
  // Prepares a decoder or writer and returns its step that needs memory.
  std::function<std::function<void()>()> prepare;
};

// Reads the decoder to its end into a buffer of its own, taken now.
std::function<void()> ReadsAll(std::shared_ptr<InputStream> decoder) {
  auto buffer = std::make_shared<std::string>(65536, '\0');
  return [decoder, buffer] {
    const std::span<std::byte> into(reinterpret_cast<std::byte*>(buffer->data()), buffer->size());
    while (decoder->Read(into) > 0) {
    }
  };
}

TEST(OutOfMemory, DecodersAndWritersRaiseItAsSuch) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const Case cases[] = {
      {"zstd", [] {
         return ReadsAll(std::make_shared<ZstdDecodeStream>(
             std::make_unique<MemoryInputStream>(testing::Packed(Text(), CompressedKind::Zstd))));
       }},
      {"xz", [] {
         std::unique_ptr<InputStream> in = std::make_unique<MemoryInputStream>(testing::Packed(Text(), CompressedKind::Xz));
         std::shared_ptr<InputStream> decoder = SystemLzmaStream::TryCreate(in, true, 1);
         return decoder ? ReadsAll(decoder) : std::function<void()>();
       }},
      {"gzip, system zlib", [] {
         std::unique_ptr<InputStream> in = std::make_unique<MemoryInputStream>(testing::Packed(Text()));
         std::shared_ptr<InputStream> decoder = SystemZlibStream::TryCreate(in);
         return decoder ? ReadsAll(decoder) : std::function<void()>();
       }},
      {"gzip, built-in", [] {
         return ReadsAll(
             std::make_shared<BuiltinGzipStream>(std::make_unique<MemoryInputStream>(testing::Packed(Text()))));
       }},
      {"zstd writer", [] {
         auto out = std::make_shared<StringOutputStream>();
         std::shared_ptr<OutputStream> writer = CompressedWriters::Create(*out, CompressedKind::Zstd, true, 1);
         return std::function<void()>([out, writer] {
           writer->Write(Text());
           writer->Close();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> step = c.prepare();
    if (!step) continue;  // the system library is not there
    // With memory to spare the step simply works.
    EXPECT_NO_THROW(step());
    EXPECT_EQ(RunStarved(c.prepare()), Starved::OutOfMemory);
  }
}

}  // namespace
}  // namespace tarnik::core
