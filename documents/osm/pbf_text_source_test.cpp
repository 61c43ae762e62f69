/*
 * Tests the PBF text source end to end on small files built in memory and written to a temporary
 * path. The helpers build blocks and frame them as blobs, and ReadText drains a source while
 * checking its rule on short reads. The cases compare the text across thread counts and read
 * sizes, check the metadata, and follow failures from a corrupt block, an oversized block and
 * unusable headers.
 */
#include "documents/osm/pbf_text_source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/osm/pbf_test_support.h"
#include "documents/office/test_support.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor::pbf {
namespace {

using testing::BlobOf;
using testing::Framed;
using testing::HeaderBlock;
using testing::Packing;
using testing::Pb;
using testing::PrimitiveBlock;

std::string Write(const std::string& name, const std::string& bytes) {
  std::string path = core::documents::testing::TempPath(name);
  core::documents::testing::WriteFile(path, bytes);
  return path;
}

// A data block of n dense nodes starting at id first, each with one tag.
std::string DenseBlock(int64_t first, int n) {
  std::vector<int64_t> ids, lats, lons;
  std::vector<uint64_t> kv;
  for (int i = 0; i < n; ++i) {
    // Ids and coordinates are stored as differences from the previous node: first = 1 gives ids 1,
    // 2, 3, and latitudes 51.5, 51.5000007 and so on.
    ids.push_back(i == 0 ? first : 1);
    lats.push_back(i == 0 ? 515000000 : 7);
    lons.push_back(i == 0 ? -1200000 : -3);
    // String 1 is the key, string 2 the value, and 0 ends the tags of this node.
    kv.insert(kv.end(), {1, 2, 0});
  }
  Pb dense;
  dense.PackedS(1, ids).PackedS(8, lats).PackedS(9, lons).Packed(10, kv);
  return PrimitiveBlock({"", "amenity", "cafe"}, {Pb().Msg(2, dense)});
}

std::string WayBlock(int64_t id) {
  Pb way;
  // The references are differences too, so {1, 1} means nodes 1 and 2.
  way.U(1, static_cast<uint64_t>(id)).PackedS(8, {1, 1});
  return PrimitiveBlock({""}, {Pb().Msg(3, way)});
}

std::string ReadText(PbfTextSource& source, size_t block = 4096) {
  std::string text;
  std::vector<std::byte> buf(block);
  for (;;) {
    int32_t n = source.ReadBlock(buf);
    if (n <= 0) break;
    // Every read but the last fills the buffer.
    text.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < block) {
      // A short read promises the end of the text, so the next call must return 0.
      EXPECT_EQ(source.ReadBlock(buf), 0);
      break;
    }
  }
  return text;
}

std::string MapFile() {
  std::string file = Framed("OSMHeader", BlobOf(HeaderBlock()));
  for (int b = 0; b < 12; ++b) {
    // Rotates the packings so that blocks of each kind sit next to each other in the file. The ids
    // of block b start at 1000 * b + 1 and never overlap, as a block has at most 61 nodes.
    Packing p = b % 3 == 0 ? Packing::Zlib : b % 3 == 1 ? Packing::Zstd : Packing::Raw;
    file += Framed("OSMData", BlobOf(DenseBlock(1000 * b + 1, 50 + b), p));
    // Placed between data blocks to show that a second header and an unknown kind are passed over
    // without changing the text.
    if (b == 5) file += Framed("OSMHeader", BlobOf(HeaderBlock())) + Framed("Extra", BlobOf("ignored", Packing::Raw));
  }
  file += Framed("OSMData", BlobOf(WayBlock(77)));
  return file;
}

TEST(PbfTextSource, DocumentIsTheSameForAnyThreadCount) {
  std::string path = Write("map.pbf", MapFile());
  PbfTextSource one(path, "1.2.3", 1);
  // Construction reads only the header, so nothing is counted yet.
  EXPECT_EQ(one.Counts(), (PbfCounts{0, 0, 0}));
  std::string text = ReadText(one, 1000);
  // Block b has 50 + b nodes, and 0 + 1 + ... + 11 = 66, which makes 666 nodes and the one way.
  EXPECT_EQ(one.Counts(), (PbfCounts{12 * 50 + 66, 1, 0}));
  EXPECT_EQ(text.rfind("<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"zkq/1.2.3\">\n"
                       "  <node id=\"1\" lat=\"51.5\" lon=\"-0.12\">\n    <tag k=\"amenity\" v=\"cafe\"/>\n  </node>\n"
                       "  <node id=\"2\" lat=\"51.5000007\" lon=\"-0.1200003\">\n",
                       0),
            0u);
  EXPECT_NE(text.find("  <way id=\"77\">\n    <nd ref=\"1\"/>\n    <nd ref=\"2\"/>\n  </way>\n</osm>\n"),
            std::string::npos);
  EXPECT_EQ(one.CompressedPosition(), one.CompressedLength());
  EXPECT_NO_THROW(one.VerifyComplete(static_cast<int64_t>(text.size()), 0, nullptr));
  for (int threads : {2, 8}) {
    PbfTextSource many(path, "1.2.3", threads);
    // Reading in pieces of 333 bytes instead of 1000 also shows that the text does not depend on
    // the read size.
    EXPECT_EQ(ReadText(many, 333), text) << threads;
    EXPECT_EQ(many.Counts(), one.Counts());
  }
  // Under a limit on threads it renders on the threads it can start, or on
  // the reading thread.
  for (int allowed : {0, 1}) {
    // Must outlive the reading and not just the construction, because the source starts its
    // threads at the first data blob.
    tarnik::testing::RefusedThreads refused(allowed);
    PbfTextSource limited(path, "1.2.3", 4);
    EXPECT_EQ(ReadText(limited, 333), text) << allowed;
    EXPECT_EQ(limited.Counts(), one.Counts());
  }
  PbfTextSource defaulted(path, "1.2.3", 0);
  EXPECT_GE(defaulted.Threads(), 1);
  EXPECT_LE(defaulted.Threads(), 8);
  EXPECT_EQ(defaulted.Source().Kind, "pbf");
  EXPECT_EQ(defaulted.Source().Name, "map.pbf");
  EXPECT_FALSE(defaulted.NeedsWholeCrc());
}

TEST(PbfTextSource, HeaderOnlyFileHasNoElements) {
  Pb bbox;
  // Nanodegrees in the order left, right, top, bottom. The metadata below lists them as left,
  // bottom, right, top.
  bbox.S(1, -500000000).S(2, 1250000000).S(3, 52750000000).S(4, 51000000000);
  Pb header;
  header.Msg(1, bbox).Bytes(4, "OsmSchema-V0.6").Bytes(16, "writer").U(32, 1700000000);
  std::string path = Write("empty.pbf", Framed("OSMHeader", BlobOf(header.s)));
  PbfTextSource source(path, "a&b", 2);
  EXPECT_EQ(ReadText(source),
            "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"zkq/a&amp;b\">\n</osm>\n");
  try {
    source.VerifyComplete(0, 0, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "pbf: no elements were found");
  }
  auto meta = source.ExtraMetadata();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->dump(),
            "{\"version\":\"0.6\",\"counts\":{\"nodes\":0,\"ways\":0,\"relations\":0},\"bbox\":[-0.5,51.0,1.25,52.75],"
            "\"timestamp\":\"2023-11-14T22:13:20.0000000Z\",\"writingProgram\":\"writer\"}");
}

TEST(PbfTextSource, ExtraMetadataWithoutOptionalFacts) {
  std::string path = Write("plain.pbf", Framed("OSMHeader", BlobOf(HeaderBlock())) +
                                            Framed("OSMData", BlobOf(DenseBlock(1, 3))));
  PbfTextSource source(path, "v", 1);
  // The text is thrown away, but it has to be read: the counts grow only as blocks are handed
  // over.
  ReadText(source);
  EXPECT_EQ(source.ExtraMetadata()->dump(), "{\"version\":\"0.6\",\"counts\":{\"nodes\":3,\"ways\":0,\"relations\":0}}");
}

TEST(PbfTextSource, CorruptBlockStopsAfterTheBlocksBeforeIt) {
  std::string file = Framed("OSMHeader", BlobOf(HeaderBlock()));
  for (int b = 0; b < 4; ++b) file += Framed("OSMData", BlobOf(WayBlock(b + 1)));
  // The blob declares 5000 bytes, but its data inflates to 1000.
  file += Framed("OSMData", Pb().U(2, 5000).Bytes(3, testing::Zlib(std::string(1000, 'x'))).s);
  // An intact block behind the corrupt one. With 8 threads it is queued, and perhaps rendered,
  // before the error surfaces, yet its text must not appear.
  file += Framed("OSMData", BlobOf(WayBlock(6)));
  std::string path = Write("corrupt.pbf", file);
  for (int threads : {1, 8}) {
    PbfTextSource source(path, "v", threads);
    std::string text;
    // A call that throws returns no count, so what it had already copied is lost to this loop.
    // With 16 bytes that is at most 15, too few to reach back to the opening tag of way 4.
    std::vector<std::byte> buf(16);
    try {
      for (;;) {
        int32_t n = source.ReadBlock(buf);
        if (n <= 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      }
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "pbf: block is truncated (1000/5000 bytes)");
    }
    // A retry never goes on behind the failed block as if the text were whole.
    for (int retry = 0; retry < 2; ++retry) {
      try {
        source.ReadBlock(buf);
        ADD_FAILURE() << "retry " << retry << " read on";
      } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "pbf: block is truncated (1000/5000 bytes)");
      }
    }
    EXPECT_NE(text.find("<way id=\"4\">"), std::string::npos);
    EXPECT_EQ(text.find("<way id=\"6\">"), std::string::npos);
    // Neither the failed block nor the one behind it is counted.
    EXPECT_EQ(source.Counts().Ways, 4);
  }
}

// One long string that every tag of a node points at: each reference copies
// it, so the block's text is refused at the buffer's limit rather than
// asking for gigabytes.
TEST(PbfTextSource, ABlockWhoseTextPassesTheLimitIsRefused) {
  Pb node;
  // 200 tags whose key and value are both the 1 MiB string: 400 copies, about 419 million bytes,
  // against a limit of 134,217,728.
  node.S(1, 1).Packed(2, std::vector<uint64_t>(200, 1)).Packed(3, std::vector<uint64_t>(200, 1));
  std::string file = Framed("OSMHeader", BlobOf(HeaderBlock()));
  file += Framed("OSMData", BlobOf(PrimitiveBlock({"", std::string(1u << 20, 's')}, {Pb().Msg(1, node)})));
  PbfTextSource source(Write("amplified.pbf", file), "v", 1);
  std::vector<std::byte> buf(1 << 16);
  try {
    while (source.ReadBlock(buf) > 0) {
    }
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "pbf: a block renders to more than 134,217,728 bytes of text");
  }
}

TEST(PbfTextSource, ConstructionRefusesBadHeadersAndDisposeClosesEarly) {
  EXPECT_THROW(PbfTextSource(Write("data-first.pbf", Framed("OSMData", BlobOf(WayBlock(1)))), "v"),
               InvalidDataError);
  EXPECT_THROW(PbfTextSource(Write("feature.pbf", Framed("OSMHeader", BlobOf(HeaderBlock({"LocationsOnWays"})))), "v"),
               UnsupportedError);
  EXPECT_THROW(PbfTextSource("/nonexistent/map.pbf", "v"), IoError);

  std::string path = Write("big.pbf", MapFile());
  PbfTextSource source(path, "v", 4);
  std::vector<std::byte> buf(64);
  // These 64 bytes come out of the prologue alone, which is 77 bytes long with version "v", so no
  // data blob has been read yet.
  ASSERT_EQ(source.ReadBlock(buf), 64);
  source.Dispose();
  source.Dispose();
  // The position was set by the header blob and can still be asked for after Dispose.
  EXPECT_GT(source.CompressedPosition(), 0);
}

}  // namespace
}  // namespace tarnik::qor::pbf
