// Fuzzes the OpenStreetMap PBF reading: blobs, decompression, the header and
// the rendering of data blocks as OSM XML, through the text source.
//
// Input: one flag byte, then bytes. Flag bit 0 takes them as a whole PBF
// file; otherwise they are one PrimitiveBlock, rendered directly and also
// stored in a file after a header (as a raw blob, or zlib-packed with bit 1)
// so that the fuzzer works on the block's fields rather than on a deflate
// stream. Bits 2-3 choose 1 to 4 render threads.
#include <iterator>

#include <nlohmann/json.hpp>

#include "documents/osm/pbf_block_renderer.h"
#include "documents/osm/pbf_test_support.h"
#include "documents/osm/pbf_text_source.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

using namespace qor::pbf::testing;

void ReadAll(qor::pbf::PbfTextSource& source) {
  std::vector<std::byte> buffer(1 << 16);
  std::string text;
  for (;;) {
    const int32_t n = source.ReadBlock(buffer);
    if (n <= 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    if (text.size() > (size_t{1} << 20)) text.erase(0, text.size() - 4096);  // keep only the end in view
  }
  if (!text.ends_with("</osm>\n")) Fault("the document does not end with </osm>");
  source.ExtraMetadata();
  source.VerifyComplete(0, 0, {});
}

}  // namespace

Seeds FuzzSeeds() {
  Seeds seeds;
  Pb info;
  info.Packed(1, {2, 5}).PackedS(2, {1700000000, 60}).PackedS(3, {100, 1}).PackedS(4, {42, -42}).PackedS(5, {1, -1});
  Pb dense;
  dense.PackedS(1, {10, 2}).Msg(5, info).PackedS(8, {515000000, 1}).PackedS(9, {-1200000, 0}).Packed(10, {2, 3, 0, 0});
  Pb node;
  node.S(1, -7).Packed(2, {2}).Packed(3, {3}).S(8, 515000000).S(9, -1200000);
  Pb way_info;
  way_info.U(1, 3).U(2, 1700000000).U(3, 9).U(4, 42).U(5, 1);
  Pb way;
  way.U(1, 99).Packed(2, {2}).Packed(3, {4}).Msg(4, way_info).PackedS(8, {5, 1, -3});
  Pb relation;
  relation.U(1, 5).Packed(8, {5, 0}).PackedS(9, {7, 1, 1}).Packed(10, {1, 2, 0});
  Pb group;
  group.Msg(1, node).Msg(3, way).Msg(4, relation);
  std::string block = PrimitiveBlock({"", "alice", "name", "A&B", "tab\there", "outer"}, {Pb().Msg(2, dense), group});
  block += Pb().U(17, 1000).U(18, 500).U(19, 5).U(20, 7).s;
  seeds.push_back({"block", std::string(1, '\0') + block});
  seeds.push_back({"block-zlib", "\x02" + block});
  Pb header;
  header.Msg(1, Pb().S(1, -500000000).S(2, 1250000000).S(3, 52750000000).S(4, 51000000000))
      .Bytes(4, "OsmSchema-V0.6")
      .Bytes(4, "DenseNodes")
      .Bytes(16, "fuzz")
      .U(32, 1700000000);
  std::string file = Framed("OSMHeader", BlobOf(header.s));
  file += Framed("OSMData", BlobOf(block, Packing::Zlib));
  file += Framed("OSMData", BlobOf(block, Packing::Zstd));
  file += Framed("OSMData", BlobOf(block, Packing::Raw));
  seeds.push_back({"file", "\x01" + file});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view rest) {
  std::string file;
  if ((flags & 1) != 0) {
    file = std::string(rest);
  } else {
    Refusable([&] {
      qor::pbf::PbfXmlBuffer buffer(1 << 12);
      qor::pbf::PbfBlockRenderer::Render({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()}, buffer);
    });
    file = Framed("OSMHeader", BlobOf(HeaderBlock())) +
           Framed("OSMData", BlobOf(std::string(rest), (flags & 2) != 0 ? Packing::Zlib : Packing::Raw));
  }
  const std::string path = InputFile("m.osm.pbf", file);
  Refusable([&] {
    qor::pbf::PbfTextSource source(path, "v&1", 1 + ((flags >> 2) & 3));
    ReadAll(source);
  });
}

}  // namespace tarnik::fuzz
