/*
 * Builds small PBF files and Blob messages in memory with the test support writers and checks what
 * PbfBlobReader makes of them. The framing tests go through a temporary file, because the reader
 * opens a path, while the decompression tests hand Blob bytes straight to the static Inflate. The
 * header tests put PbfTextSource::ReadHeader on top of a reader whose first blob it consumes. Most
 * failures are compared by their full message, so a change of wording in the reader shows up here.
 */
#include "documents/osm/pbf_blob_reader.h"

#include <gtest/gtest.h>

#include "documents/osm/pbf_test_support.h"
#include "documents/osm/pbf_text_source.h"
#include "documents/office/test_support.h"

namespace tarnik::qor::pbf {
namespace {

using testing::BlobOf;
using testing::Framed;
using testing::Packing;
using testing::Pb;

std::string Write(const std::string& name, const std::string& bytes) {
  std::string path = core::documents::testing::TempPath(name);
  core::documents::testing::WriteFile(path, bytes);
  return path;
}

// The span borrows the string's bytes, so the string must outlive it; the tests pass named
// strings, not temporaries.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives the message of the exception f throws, or an empty string when it throws nothing. A call
// that wrongly succeeds therefore fails the comparison with an expected message too.
template <typename F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PbfBlobReader, SplitsBlobsAndEndsCleanly) {
  std::string file = Framed("OSMHeader", BlobOf("h", Packing::Raw)) + Framed("OSMData", BlobOf("data1")) +
                     Framed("Other", BlobOf("x", Packing::Raw));
  PbfBlobReader reader(Write("blobs.pbf", file));
  int kind = -1;
  std::vector<uint8_t> data;
  ASSERT_TRUE(reader.Read(kind, data));
  EXPECT_EQ(kind, PbfBlobReader::kHeader);
  ASSERT_TRUE(reader.Read(kind, data));
  EXPECT_EQ(kind, PbfBlobReader::kData);
  auto block = PbfBlobReader::Inflate(data);
  EXPECT_EQ(std::string(block.begin(), block.end()), "data1");
  ASSERT_TRUE(reader.Read(kind, data));
  EXPECT_EQ(kind, PbfBlobReader::kOther);
  // The end of the file falls exactly on a blob boundary, which is a plain false and not an error;
  // by then the position has counted lengths, headers and blobs up to the full file size.
  EXPECT_FALSE(reader.Read(kind, data));
  EXPECT_EQ(reader.Position(), static_cast<int64_t>(file.size()));
}

TEST(PbfBlobReader, StructuralDamage) {
  // The length before a BlobHeader is four big-endian bytes: 04 00 00 01 is 67108865, one above
  // kMaxBlobBytes, and FF FF FF FF is -1 as a signed number. Strings with NUL bytes are given an
  // explicit size, since a plain literal would stop at the first one. Cutting good to 6 bytes
  // leaves the length and two header bytes.
  std::string good = Framed("OSMData", BlobOf("abc"));
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"header length 0", std::string("\0\0\0\0", 4) + good, "pbf: bad blob header size"},
      {"header length above 64 MiB", std::string("\x04\x00\x00\x01", 4), "pbf: bad blob header size"},
      {"negative header length", std::string("\xFF\xFF\xFF\xFF", 4), "pbf: bad blob header size"},
      {"cut inside a length", good + std::string("\0\0", 2), "pbf: the file ends inside a blob header length"},
      {"cut inside a header", good.substr(0, 6), "pbf: the file ends inside a blob header"},
      {"cut inside a blob", good.substr(0, good.size() - 1), "pbf: the file ends inside a blob"},
  };
  for (const auto& c : cases) {
    PbfBlobReader reader(Write("damaged.pbf", c.bytes));
    int kind;
    std::vector<uint8_t> data;
    std::string error = ErrorOf([&] {
      // Reads until something throws, because the case cut inside a length first delivers one
      // intact blob.
      while (reader.Read(kind, data)) {
      }
    });
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A blob size of 0 in the BlobHeader.
  Pb header;
  header.Bytes(1, "OSMData").U(3, 0);
  // Three zero bytes and the size make the big-endian length; this works because the header is
  // only 11 bytes long, well below 256.
  std::string zero = std::string("\0\0\0", 3) + static_cast<char>(header.s.size()) + header.s;
  PbfBlobReader reader(Write("zero.pbf", zero));
  int kind;
  std::vector<uint8_t> data;
  EXPECT_EQ(ErrorOf([&] { reader.Read(kind, data); }), "pbf: bad blob size");
}

TEST(PbfBlobReader, Decompression) {
  std::string block(1000, 'q');
  for (Packing p : {Packing::Raw, Packing::Zlib, Packing::Zstd}) {
    std::string blob = BlobOf(block, p);
    auto out = PbfBlobReader::Inflate(Span(blob));
    EXPECT_EQ(std::string(out.begin(), out.end()), block);
  }
  // 40u << 20 is 41943040, above the 33554432 limit. 2^32 + 1000 would turn into 1000, the true
  // size, if it were cut to 32 bits, so the message must show the full 64-bit value. ~0ull reads
  // back as -1.
  struct Case {
    const char* what;
    std::string blob;
    std::string error;
  } cases[] = {
      {"zlib shorter than raw_size", Pb().U(2, 1200).Bytes(3, testing::Zlib(block)).s,
       "pbf: block is truncated (1000/1200 bytes)"},
      {"zlib longer than raw_size", Pb().U(2, 900).Bytes(3, testing::Zlib(block)).s,
       "pbf: block is longer than its raw size (900 bytes)"},
      {"zstd longer than raw_size", Pb().U(2, 900).Bytes(7, testing::Zstd(block)).s,
       "pbf: block is longer than its raw size (900 bytes)"},
      {"raw_size above 32 MiB", Pb().U(2, 40u << 20).Bytes(3, testing::Zlib(block)).s, "pbf: bad raw size 41943040"},
      {"raw_size of 2^31", Pb().U(2, 1ull << 31).Bytes(3, testing::Zlib(block)).s, "pbf: bad raw size 2147483648"},
      {"raw_size of 2^32 + the block's size", Pb().U(2, (1ull << 32) + 1000).Bytes(3, testing::Zlib(block)).s,
       "pbf: bad raw size 4294968296"},
      {"negative raw_size", Pb().U(2, ~0ull).Bytes(7, testing::Zstd(block)).s, "pbf: bad raw size -1"},
      {"lzma", Pb().U(2, 10).Bytes(4, "xx").s, "pbf: lzma-compressed blocks are not supported"},
      {"bzip2", Pb().Bytes(5, "xx").s, "pbf: bzip2-compressed blocks are not supported"},
      {"lz4", Pb().Bytes(6, "xx").s, "pbf: lz4-compressed blocks are not supported"},
      {"no data", Pb().U(2, 10).s, "pbf: the blob has no data"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { PbfBlobReader::Inflate(Span(c.blob)); }), c.error) << c.what;
  // Damaged compressed data is invalid data too.
  std::string bad = Pb().U(2, 1000).Bytes(3, "not zlib at all").s;
  EXPECT_THROW(PbfBlobReader::Inflate(Span(bad)), InvalidDataError);
  std::string bad_zstd = Pb().U(2, 1000).Bytes(7, "not zstd at all").s;
  EXPECT_THROW(PbfBlobReader::Inflate(Span(bad_zstd)), InvalidDataError);
  // Without raw_size the decoded bytes are the block.
  std::string no_size = Pb().Bytes(3, testing::Zlib(block)).s;
  EXPECT_EQ(PbfBlobReader::Inflate(Span(no_size)).size(), 1000u);
}

TEST(PbfHeader, FeaturesBoxTimestampAndProgram) {
  Pb bbox;
  // The box is stored as left, right, top, bottom in units of 1e-9 degrees but reported as left,
  // bottom, right, top: -500000000 becomes -0.5, and 51000000000 moves to second place as 51.0.
  bbox.S(1, -500000000).S(2, 1250000000).S(3, 52750000000).S(4, 51000000000);
  Pb header;
  // Field 4 lists required features and field 5 optional ones, so the unknown name in field 5 must
  // not stop the read.
  header.Msg(1, bbox).Bytes(4, "OsmSchema-V0.6").Bytes(4, "DenseNodes").Bytes(5, "Anything-Optional");
  header.Bytes(16, "writer 1.0").U(32, 1700000000);
  PbfBlobReader reader(Write("header.pbf", Framed("OSMHeader", BlobOf(header.s))));
  PbfHeaderInfo info = PbfTextSource::ReadHeader(reader);
  ASSERT_TRUE(info.BoundingBox.has_value());
  EXPECT_EQ(*info.BoundingBox, (std::array<double, 4>{-0.5, 51.0, 1.25, 52.75}));
  EXPECT_EQ(info.Timestamp, "2023-11-14T22:13:20.0000000Z");
  EXPECT_EQ(info.WritingProgram, "writer 1.0");

  EXPECT_EQ(ErrorOf([] { PbfTextSource::RequireFeature("HistoricalInformation"); }),
            "pbf: this file needs a feature we do not handle: HistoricalInformation");
  EXPECT_NO_THROW(PbfTextSource::RequireFeature("Sort.Type_then_ID"));

  // A data blob in first place and an empty file are reported alike: neither starts with a header.
  for (const std::string& bytes : {Framed("OSMData", BlobOf("x")), std::string()}) {
    PbfBlobReader r(Write("noheader.pbf", bytes));
    EXPECT_EQ(ErrorOf([&] { PbfTextSource::ReadHeader(r); }), "pbf: the file does not start with an OSMHeader block");
  }
  PbfBlobReader historic(
      Write("historic.pbf", Framed("OSMHeader", BlobOf(testing::HeaderBlock({"OsmSchema-V0.6", "HistoricalInformation"})))));
  EXPECT_THROW(PbfTextSource::ReadHeader(historic), UnsupportedError);
  // 400000000000 seconds lies beyond the year 9999, outside the range a timestamp can have.
  PbfBlobReader far(Write("far.pbf", Framed("OSMHeader", BlobOf(Pb().U(32, 400000000000ULL).s))));
  EXPECT_THROW(PbfTextSource::ReadHeader(far), ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace tarnik::qor::pbf
