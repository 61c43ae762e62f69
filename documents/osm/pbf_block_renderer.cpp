/*
 * Turns the protobuf fields of one block into XML text in a single forward pass per message.
 * Render first gathers the string table, the scaling values and the groups, and only then renders
 * the groups, since the scaling values may follow them. Each element works the same way: its
 * fields are collected as values or sub-readers, then written in the fixed order the XML needs.
 * Packed arrays that belong together are walked in step, with 0 standing in where one runs out
 * early. The state lives in the Block, in locals and in the caller's buffer, so separate calls
 * with separate buffers share nothing.
 */
#include "documents/osm/pbf_block_renderer.h"

#include <optional>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace tarnik::qor::pbf {

namespace {

// Wrapping 64-bit arithmetic: damaged deltas must not be undefined behaviour.
inline int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// A length-delimited field read as a reader of its own.
inline ProtoReader Packed(ProtoReader& r) { return r.Sub(); }

// Next value of a packed varint array, 0 when it is exhausted.
inline uint64_t NextOrZero(ProtoReader& r) { return r.HasMore() ? r.Varint() : 0; }

// Metadata of one element after delta decoding. Zero means absent for version, uid and user_sid;
// the timestamp is optional because 0 is a real time, 1970-01-01, that is written when present.
struct Meta {
  int64_t version = 0;
  std::optional<int64_t> timestamp;
  std::optional<int64_t> changeset;
  int64_t uid = 0;
  int64_t user_sid = 0;
};

// Shared by plain and dense elements, so both give the attributes in the same order. Nothing is
// written for an absent value, and an empty Meta leaves the output untouched.
void WriteMetaAttributes(const PbfBlockRenderer::Block& block, const Meta& m, PbfXmlBuffer& out) {
  if (m.version > 0) {
    out.Write(std::string_view(" version=\""));
    out.WriteNumber(m.version);
    out.Write(std::string_view("\""));
  }
  if (m.timestamp) {
    out.Write(std::string_view(" timestamp=\""));
    // The stored time counts units of date_granularity milliseconds, and the division brings it to
    // seconds: 1700000000 * 1000 / 1000 stays 1700000000, which is 2023-11-14T22:13:20Z.
    out.WriteTimestamp(Mul(*m.timestamp, block.date_granularity) / 1000);
    out.Write(std::string_view("\""));
  }
  // The uid decides about the user name as well: without a positive uid neither attribute appears,
  // even if a name index was given.
  if (m.uid > 0) {
    out.Write(std::string_view(" uid=\""));
    out.WriteNumber(m.uid);
    out.Write(std::string_view("\" user=\""));
    // Index 0 means no name and gives user="" without a lookup, so it works with an empty string
    // table too.
    if (m.user_sid != 0) out.WriteEscaped(block.String(static_cast<uint64_t>(m.user_sid)));
    out.Write(std::string_view("\""));
  }
  // A changeset that is present but 0 is left out, just like a missing one.
  if (m.changeset && *m.changeset > 0) {
    out.Write(std::string_view(" changeset=\""));
    out.WriteNumber(*m.changeset);
    out.Write(std::string_view("\""));
  }
}

// Reads the Info message of a plain node, way or relation, where the values are absolute, unlike
// the deltas of dense nodes. A field that occurs twice keeps its last value, and unknown fields
// are skipped by their wire type.
void WriteInfo(const PbfBlockRenderer::Block& block, ProtoReader info, PbfXmlBuffer& out) {
  Meta m;
  while (info.HasMore()) {
    uint64_t key = info.Varint();
    switch (key >> 3) {
      case 1: m.version = static_cast<int32_t>(info.Varint()); break;
      case 2: m.timestamp = static_cast<int64_t>(info.Varint()); break;
      case 3: m.changeset = static_cast<int64_t>(info.Varint()); break;
      case 4: m.uid = static_cast<int32_t>(info.Varint()); break;
      case 5: m.user_sid = static_cast<uint32_t>(info.Varint()); break;
      default: info.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  WriteMetaAttributes(block, m, out);
}

// Both indices are resolved while the line is being written, so an index outside the table throws
// with the start of the line already in out.
void WriteTag(const PbfBlockRenderer::Block& block, uint64_t key, uint64_t value, PbfXmlBuffer& out) {
  out.Write(std::string_view("    <tag k=\""));
  out.WriteEscaped(block.String(key));
  out.Write(std::string_view("\" v=\""));
  out.WriteEscaped(block.String(value));
  out.Write(std::string_view("\"/>\n"));
}

// Keys and values are parallel arrays of string indices. The keys set the number of tags: a
// missing value falls back to string 0, and surplus values are ignored.
void WriteTags(const PbfBlockRenderer::Block& block, ProtoReader keys, ProtoReader values, PbfXmlBuffer& out) {
  while (keys.HasMore()) {
    uint64_t k = keys.Varint();
    WriteTag(block, k, NextOrZero(values), out);
  }
}

}  // namespace

// The full 64-bit index is checked before it is used, so a huge one cannot wrap round to a valid
// entry. The returned span points into the block's bytes and is valid only as long as they are.
std::span<const uint8_t> PbfBlockRenderer::Block::String(uint64_t i) const {
  if (i >= strings.size())
    throw ArgumentOutOfRangeError("index", "pbf: string " + std::to_string(i) + " is outside the string table");
  const auto& [offset, length] = strings[i];
  return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

void PbfBlockRenderer::ReadStringTable(Block& block, ProtoReader table) {
  while (table.HasMore()) {
    uint64_t key = table.Varint();
    if ((key >> 3) == 1) {
      auto s = table.Bytes();
      // Only the position and size are kept, not a copy. The offset is a distance from
      // block.bytes, so the table reader must run over that same memory, and a block must stay
      // below 2 GiB for it to fit.
      block.strings.emplace_back(static_cast<int32_t>(s.data() - block.bytes.data()), static_cast<int32_t>(s.size()));
    } else {
      table.Skip(static_cast<uint32_t>(key & 7));
    }
  }
}

PbfCounts PbfBlockRenderer::Render(std::span<const uint8_t> bytes, PbfXmlBuffer& buffer) {
  Block block(bytes);
  // Groups wait here until the whole block has been scanned. Granularity and offsets have higher
  // field numbers and usually come later; rendering a group at once would scale its coordinates
  // with the defaults.
  std::vector<ProtoReader> groups;
  ProtoReader r(bytes);
  while (r.HasMore()) {
    // The key holds the field number above its low three bits, which are the wire type: 136 is 17
    // * 8 + 0, so field 17 as a varint.
    uint64_t key = r.Varint();
    switch (key >> 3) {
      case 1: ReadStringTable(block, r.Sub()); break;
      case 2: groups.push_back(r.Sub()); break;
      case 17: block.granularity = static_cast<int32_t>(r.Varint()); break;
      case 18: block.date_granularity = static_cast<int32_t>(r.Varint()); break;
      // The offsets are plain 64-bit varints, not zigzag; the cast restores the sign of a negative
      // one.
      case 19: block.lat_offset = static_cast<int64_t>(r.Varint()); break;
      case 20: block.lon_offset = static_cast<int64_t>(r.Varint()); break;
      default: r.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  PbfCounts counts;
  for (const ProtoReader& group : groups) RenderGroup(block, group, buffer, counts);
  return counts;
}

// Writes elements in the order they are stored in the group. A count goes up only after its
// element has been written, and other fields, such as changesets, are skipped without being
// counted.
void PbfBlockRenderer::RenderGroup(const Block& block, ProtoReader group, PbfXmlBuffer& out, PbfCounts& counts) {
  while (group.HasMore()) {
    uint64_t key = group.Varint();
    switch (key >> 3) {
      case 1:
        RenderNode(block, group.Sub(), out);
        ++counts.Nodes;
        break;
      case 2: counts.Nodes += RenderDenseNodes(block, group.Sub(), out); break;
      case 3:
        RenderWay(block, group.Sub(), out);
        ++counts.Ways;
        break;
      case 4:
        RenderRelation(block, group.Sub(), out);
        ++counts.Relations;
        break;
      default: group.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
}

// The fields may come in any order, so they are gathered before the first write. Those that are
// missing keep 0 or an empty reader.
void PbfBlockRenderer::RenderNode(const Block& block, ProtoReader node, PbfXmlBuffer& out) {
  int64_t id = 0, lat = 0, lon = 0;
  ProtoReader keys, values;
  std::optional<ProtoReader> info;
  while (node.HasMore()) {
    uint64_t key = node.Varint();
    switch (key >> 3) {
      case 1: id = node.Zigzag(); break;
      case 2: keys = Packed(node); break;
      case 3: values = Packed(node); break;
      case 4: info = node.Sub(); break;
      case 8: lat = node.Zigzag(); break;
      case 9: lon = node.Zigzag(); break;
      default: node.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  out.Write(std::string_view("  <node id=\""));
  out.WriteNumber(id);
  out.Write(std::string_view("\""));
  if (info) WriteInfo(block, *info, out);
  out.Write(std::string_view(" lat=\""));
  // Coordinates come out in units of 1e-9 degrees: with granularity 100 and no offset, a latitude
  // of 515000000 gives 51500000000, written as 51.5.
  out.WriteCoordinate(Add(block.lat_offset, Mul(block.granularity, lat)));
  out.Write(std::string_view("\" lon=\""));
  out.WriteCoordinate(Add(block.lon_offset, Mul(block.granularity, lon)));
  out.Write(std::string_view("\""));
  // A missing or empty key array gives a self-closing element, even if values were present.
  if (keys.HasMore()) {
    out.Write(std::string_view(">\n"));
    WriteTags(block, keys, values, out);
    out.Write(std::string_view("  </node>\n"));
  } else {
    out.Write(std::string_view("/>\n"));
  }
}

// Dense nodes are stored as columns, one array per property. The id column drives the loop and its
// length is the returned count; the other columns advance by one entry per node. The columns are
// collected first because any of them may precede the ids.
int64_t PbfBlockRenderer::RenderDenseNodes(const Block& block, ProtoReader dense, PbfXmlBuffer& out) {
  ProtoReader ids, lats, lons, keys_vals;
  ProtoReader versions, timestamps, changesets, uids, user_sids;
  bool has_info = false;
  while (dense.HasMore()) {
    uint64_t key = dense.Varint();
    switch (key >> 3) {
      case 1: ids = Packed(dense); break;
      case 5: {
        has_info = true;
        ProtoReader info = dense.Sub();
        while (info.HasMore()) {
          uint64_t k = info.Varint();
          switch (k >> 3) {
            case 1: versions = Packed(info); break;
            case 2: timestamps = Packed(info); break;
            case 3: changesets = Packed(info); break;
            case 4: uids = Packed(info); break;
            case 5: user_sids = Packed(info); break;
            default: info.Skip(static_cast<uint32_t>(k & 7)); break;
          }
        }
        break;
      }
      case 8: lats = Packed(dense); break;
      case 9: lons = Packed(dense); break;
      case 10: keys_vals = Packed(dense); break;
      default: dense.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  (void)has_info;
  // Running sums of the delta columns. They must outlive the loop body, since each entry is
  // relative to the node before: ids 10, 2 mean nodes 10 and 12. If the latitudes or longitudes
  // run out, the last sum is repeated.
  int64_t id = 0, lat = 0, lon = 0, timestamp = 0, changeset = 0, uid = 0, user_sid = 0;
  int64_t count = 0;
  while (ids.HasMore()) {
    id = Add(id, ids.Zigzag());
    if (lats.HasMore()) lat = Add(lat, lats.Zigzag());
    if (lons.HasMore()) lon = Add(lon, lons.Zigzag());
    // A fresh Meta per node, so once a metadata column has run out its attribute disappears
    // instead of repeating the previous node's value.
    Meta m;
    // Versions are the one metadata column stored as absolute numbers; adding them up would be
    // wrong.
    if (versions.HasMore()) m.version = static_cast<int32_t>(versions.Varint());
    if (timestamps.HasMore()) {
      timestamp = Add(timestamp, timestamps.Zigzag());
      m.timestamp = timestamp;
    }
    if (changesets.HasMore()) {
      changeset = Add(changeset, changesets.Zigzag());
      m.changeset = changeset;
    }
    if (uids.HasMore()) {
      uid = Add(uid, uids.Zigzag());
      // The sum is kept at 64 bits and only the result is narrowed. Deltas 42, -42 give 42 and
      // then 0, so the second node has neither uid nor user.
      m.uid = static_cast<int32_t>(uid);
    }
    if (user_sids.HasMore()) {
      user_sid = Add(user_sid, user_sids.Zigzag());
      m.user_sid = static_cast<int32_t>(user_sid);
    }
    out.Write(std::string_view("  <node id=\""));
    out.WriteNumber(id);
    out.Write(std::string_view("\""));
    WriteMetaAttributes(block, m, out);
    out.Write(std::string_view(" lat=\""));
    out.WriteCoordinate(Add(block.lat_offset, Mul(block.granularity, lat)));
    out.Write(std::string_view("\" lon=\""));
    out.WriteCoordinate(Add(block.lon_offset, Mul(block.granularity, lon)));
    out.Write(std::string_view("\""));
    // The tags of the nodes share one array of key, value pairs with a 0 after each node's last
    // pair. For 2, 3, 0 the first node gets the tag (2, 3) and the second, finding nothing left,
    // gets none. An empty array thus means no tags at all.
    uint64_t k = NextOrZero(keys_vals);
    if (k == 0) {
      out.Write(std::string_view("/>\n"));
    } else {
      out.Write(std::string_view(">\n"));
      while (k != 0) {
        WriteTag(block, k, NextOrZero(keys_vals), out);
        // The 0 that ends the loop is consumed here, which leaves the array at the next node's
        // first key.
        k = NextOrZero(keys_vals);
      }
      out.Write(std::string_view("  </node>\n"));
    }
    ++count;
  }
  return count;
}

// Way ids are plain varints, whereas node ids are zigzag coded; swapping the two decoders would
// yield wrong ids. The node references are written before the tags.
void PbfBlockRenderer::RenderWay(const Block& block, ProtoReader way, PbfXmlBuffer& out) {
  int64_t id = 0;
  ProtoReader keys, values, refs;
  std::optional<ProtoReader> info;
  while (way.HasMore()) {
    uint64_t key = way.Varint();
    switch (key >> 3) {
      case 1: id = static_cast<int64_t>(way.Varint()); break;
      case 2: keys = Packed(way); break;
      case 3: values = Packed(way); break;
      case 4: info = way.Sub(); break;
      case 8: refs = Packed(way); break;
      default: way.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  out.Write(std::string_view("  <way id=\""));
  out.WriteNumber(id);
  out.Write(std::string_view("\""));
  if (info) WriteInfo(block, *info, out);
  if (keys.HasMore() || refs.HasMore()) {
    out.Write(std::string_view(">\n"));
    int64_t ref = 0;
    while (refs.HasMore()) {
      // References are deltas from the one before: 5, 1, -3 name the nodes 5, 6 and 3.
      ref = Add(ref, refs.Zigzag());
      out.Write(std::string_view("    <nd ref=\""));
      out.WriteNumber(ref);
      out.Write(std::string_view("\"/>\n"));
    }
    WriteTags(block, keys, values, out);
    out.Write(std::string_view("  </way>\n"));
  } else {
    out.Write(std::string_view("/>\n"));
  }
}

// Members are spread over three parallel arrays. Only the member ids are delta coded; role indices
// and types are absolute.
void PbfBlockRenderer::RenderRelation(const Block& block, ProtoReader relation, PbfXmlBuffer& out) {
  int64_t id = 0;
  ProtoReader keys, values, roles, members, types;
  std::optional<ProtoReader> info;
  while (relation.HasMore()) {
    uint64_t key = relation.Varint();
    switch (key >> 3) {
      case 1: id = static_cast<int64_t>(relation.Varint()); break;
      case 2: keys = Packed(relation); break;
      case 3: values = Packed(relation); break;
      case 4: info = relation.Sub(); break;
      case 8: roles = Packed(relation); break;
      case 9: members = Packed(relation); break;
      case 10: types = Packed(relation); break;
      default: relation.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  out.Write(std::string_view("  <relation id=\""));
  out.WriteNumber(id);
  out.Write(std::string_view("\""));
  if (info) WriteInfo(block, *info, out);
  // Roles or types without any member ids produce no output, so they do not open a body.
  if (keys.HasMore() || members.HasMore()) {
    out.Write(std::string_view(">\n"));
    int64_t ref = 0;
    while (members.HasMore()) {
      ref = Add(ref, members.Zigzag());
      // Short role and type arrays are padded with 0, giving role string 0 and type node. Role 0
      // is still looked up, so the table needs at least one string.
      uint64_t role = NextOrZero(roles);
      uint64_t type = NextOrZero(types);
      out.Write(std::string_view("    <member type=\""));
      // 1 is a way and 2 a relation; 0 and unknown numbers such as 7 are written as node.
      out.Write(type == 1 ? std::string_view("way") : type == 2 ? std::string_view("relation") : std::string_view("node"));
      out.Write(std::string_view("\" ref=\""));
      out.WriteNumber(ref);
      out.Write(std::string_view("\" role=\""));
      // The whole index: cut to 32 bits, a damaged one could name a valid string.
      out.WriteEscaped(block.String(role));
      out.Write(std::string_view("\"/>\n"));
    }
    WriteTags(block, keys, values, out);
    out.Write(std::string_view("  </relation>\n"));
  } else {
    out.Write(std::string_view("/>\n"));
  }
}

}  // namespace tarnik::qor::pbf
