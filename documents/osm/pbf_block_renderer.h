// Renders one decompressed OSM PBF data block (a PrimitiveBlock) as the
// element lines of an OSM XML 0.6 document: each node, way, relation, way
// node reference, relation member and tag is one line. Strings are escaped
// straight from the block into the buffer, never decoded. Blocks render
// independently, so any number can render at once on different threads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "documents/osm/pbf_xml_buffer.h"
#include "documents/osm/proto_reader.h"

namespace tarnik::qor::pbf {

struct PbfCounts {
  int64_t Nodes = 0;
  int64_t Ways = 0;
  int64_t Relations = 0;
  bool operator==(const PbfCounts&) const = default;
  PbfCounts& operator+=(const PbfCounts& o) {
    Nodes += o.Nodes;
    Ways += o.Ways;
    Relations += o.Relations;
    return *this;
  }
};

class PbfBlockRenderer {
 public:
  // The rendering context of one block.
  struct Block {
    std::span<const uint8_t> bytes;
    std::vector<std::pair<int32_t, int32_t>> strings;  // offset, length
    int64_t lat_offset = 0;
    int64_t lon_offset = 0;
    int32_t granularity = 100;
    int32_t date_granularity = 1000;

    explicit Block(std::span<const uint8_t> b) : bytes(b) { strings.reserve(8192); }
    // String i of the table; ArgumentOutOfRangeError outside it.
    std::span<const uint8_t> String(uint64_t i) const;
  };

  static PbfCounts Render(std::span<const uint8_t> block, PbfXmlBuffer& buffer);

  static void ReadStringTable(Block& block, ProtoReader table);
  static void RenderGroup(const Block& block, ProtoReader group, PbfXmlBuffer& out, PbfCounts& counts);
  static void RenderNode(const Block& block, ProtoReader node, PbfXmlBuffer& out);
  static int64_t RenderDenseNodes(const Block& block, ProtoReader dense, PbfXmlBuffer& out);
  static void RenderWay(const Block& block, ProtoReader way, PbfXmlBuffer& out);
  static void RenderRelation(const Block& block, ProtoReader relation, PbfXmlBuffer& out);
};

}  // namespace tarnik::qor::pbf
