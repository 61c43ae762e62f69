/*
 * Encodes blocks field by field with Pb, renders them and compares the whole XML text, so
 * attribute order, indentation and number formats are pinned as well as the values. Further tests
 * check that damaged input throws and that the buffer's limit stops oversized output. The last
 * test drives PbfXmlBuffer alone, at the edges of its number and time ranges.
 */
#include "documents/osm/pbf_block_renderer.h"

#include <gtest/gtest.h>

#include "documents/osm/pbf_test_support.h"

namespace tarnik::qor::pbf {
namespace {

using testing::Pb;
using testing::PrimitiveBlock;

std::string Render(const std::string& block, PbfCounts* counts = nullptr) {
  PbfXmlBuffer out(16);  // small, so that growth is exercised
  PbfCounts c = PbfBlockRenderer::Render({reinterpret_cast<const uint8_t*>(block.data()), block.size()}, out);
  if (counts) *counts = c;
  // The text is copied out because the buffer it is viewed in ends with this function.
  return std::string(out.View());
}

TEST(PbfBlockRenderer, DenseNodes) {
  Pb dense;
  // Ids and coordinates are deltas: 10 then +2 gives node 12, and 515000000 then +1 gives
  // 51.5000001 at the default granularity of 100. The two zeros in field 10 are the empty tag
  // lists of the two nodes.
  dense.PackedS(1, {10, 2}).PackedS(8, {515000000, 1}).PackedS(9, {-1200000, 0}).Packed(10, {0, 0});
  PbfCounts counts;
  EXPECT_EQ(Render(PrimitiveBlock({""}, {Pb().Msg(2, dense)}), &counts),
            "  <node id=\"10\" lat=\"51.5\" lon=\"-0.12\"/>\n"
            "  <node id=\"12\" lat=\"51.5000001\" lon=\"-0.12\"/>\n");
  EXPECT_EQ(counts, (PbfCounts{2, 0, 0}));

  // Dense info, tags, and block parameters that come after the group.
  Pb info;
  // Versions are absolute, the other columns deltas. The second uid is 42 - 42 = 0, so that node
  // shows no uid or user, while its changeset is 101 and its time 60 seconds later.
  info.Packed(1, {2, 5}).PackedS(2, {1700000000, 60}).PackedS(3, {100, 1}).PackedS(4, {42, -42}).PackedS(5, {1, -1});
  Pb tagged;
  tagged.PackedS(1, {1, 1}).Msg(5, info).PackedS(8, {10, 10}).PackedS(9, {20, 20}).Packed(10, {2, 3, 0});
  std::string block = PrimitiveBlock({"", "alice", "name", "A&B"}, {Pb().Msg(2, tagged)});
  // Granularity 1000 and latitude offset 5 follow the group they apply to: 10 * 1000 + 5 = 10005,
  // printed as 0.000010005, and longitude 20 * 1000 as 0.00002.
  block += Pb().U(17, 1000).U(19, 5).s;
  EXPECT_EQ(Render(block),
            "  <node id=\"1\" version=\"2\" timestamp=\"2023-11-14T22:13:20Z\" uid=\"42\" user=\"alice\" "
            "changeset=\"100\" lat=\"0.000010005\" lon=\"0.00002\">\n"
            "    <tag k=\"name\" v=\"A&amp;B\"/>\n"
            "  </node>\n"
            "  <node id=\"2\" version=\"5\" timestamp=\"2023-11-14T22:14:20Z\" changeset=\"101\" lat=\"0.000020005\" "
            "lon=\"0.00004\"/>\n");
}

TEST(PbfBlockRenderer, PlainNodeWayAndRelation) {
  std::vector<std::string> strings = {"", "name", "A&B", "highway", "tab\there\nnl", "outer", "bob"};
  Pb node;
  node.S(1, -7).Packed(2, {1}).Packed(3, {2}).S(8, 515000000).S(9, -1200000);
  Pb info;
  // Field 6 is not one the renderer uses; it must be skipped without disturbing the rest.
  info.U(1, 3).U(2, 1700000000).U(6, 1);
  Pb way;
  way.U(1, 99).Packed(2, {3}).Packed(3, {4}).Msg(4, info).PackedS(8, {5, 1, -3});
  Pb user_info;
  // A uid without a name index still gives user="", and a changeset of 0 is dropped.
  user_info.U(4, 42).U(3, 0);
  Pb relation;
  // Three members with only two roles and two types: the third falls back to the empty role and to
  // node, as does the unknown type 7 of the second.
  relation.U(1, 5).Msg(4, user_info).Packed(8, {5, 0}).PackedS(9, {7, 1, 1}).Packed(10, {1, 7});
  Pb empty_way;
  empty_way.U(1, 100);
  Pb group;
  // Ways stand on both sides of the relation to show that the output keeps the stored order.
  group.Msg(1, node).Msg(3, way).Msg(4, relation).Msg(3, empty_way);
  PbfCounts counts;
  EXPECT_EQ(Render(PrimitiveBlock(strings, {group}), &counts),
            "  <node id=\"-7\" lat=\"51.5\" lon=\"-0.12\">\n"
            "    <tag k=\"name\" v=\"A&amp;B\"/>\n"
            "  </node>\n"
            "  <way id=\"99\" version=\"3\" timestamp=\"2023-11-14T22:13:20Z\">\n"
            "    <nd ref=\"5\"/>\n"
            "    <nd ref=\"6\"/>\n"
            "    <nd ref=\"3\"/>\n"
            "    <tag k=\"highway\" v=\"tab&#x9;here&#xA;nl\"/>\n"
            "  </way>\n"
            "  <relation id=\"5\" uid=\"42\" user=\"\">\n"
            "    <member type=\"way\" ref=\"7\" role=\"outer\"/>\n"
            "    <member type=\"node\" ref=\"8\" role=\"\"/>\n"
            "    <member type=\"node\" ref=\"9\" role=\"\"/>\n"
            "  </relation>\n"
            "  <way id=\"100\"/>\n");
  EXPECT_EQ(counts, (PbfCounts{1, 2, 1}));
}

TEST(PbfBlockRenderer, DamageRaises) {
  Pb node;
  // Key index 9 lies outside a table with a single string.
  node.S(1, 1).Packed(2, {9}).Packed(3, {1});
  EXPECT_THROW(Render(PrimitiveBlock({""}, {Pb().Msg(1, node)})), ArgumentOutOfRangeError);
  std::string truncated = PrimitiveBlock({""}, {Pb().Msg(1, Pb().S(1, 1))});
  // Without its last byte the group is shorter than its declared length.
  truncated.pop_back();
  EXPECT_THROW(Render(truncated), InvalidDataError);
  Pb info;
  info.U(2, 400000000000ULL);
  EXPECT_THROW(Render(PrimitiveBlock({""}, {Pb().Msg(3, Pb().U(1, 1).Msg(4, info))})), ArgumentOutOfRangeError);
  // A role index beyond 32 bits is refused, not cut down to a valid one.
  Pb relation;
  relation.U(1, 5).Packed(8, {(1ull << 32) + 1}).PackedS(9, {7}).Packed(10, {1});
  EXPECT_THROW(Render(PrimitiveBlock({"", "outer"}, {Pb().Msg(4, relation)})), ArgumentOutOfRangeError);
}

// Every tag copies its strings: a block's text is bounded by its buffer's
// largest length, so a crafted block fails instead of asking for gigabytes.
TEST(PbfBlockRenderer, TextBeyondTheBufferLimitIsRefused) {
  Pb node;
  // Twenty tags with a 1000-byte key and value make 40,000 bytes of strings before any markup: too
  // much for a limit of 8192, but well within 65536.
  node.S(1, 1).Packed(2, std::vector<uint64_t>(20, 1)).Packed(3, std::vector<uint64_t>(20, 1));
  const std::string block = PrimitiveBlock({"", std::string(1000, 'v')}, {Pb().Msg(1, node)});
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  PbfXmlBuffer small(16, 8192);
  try {
    PbfBlockRenderer::Render(bytes, small);
    // Reached only if nothing was thrown, which must count as a failure.
    ADD_FAILURE() << "rendered " << small.Length() << " bytes";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "pbf: a block renders to more than 8,192 bytes of text");
  }
  PbfXmlBuffer enough(16, 65536);
  EXPECT_EQ(PbfBlockRenderer::Render(bytes, enough), (PbfCounts{1, 0, 0}));
  EXPECT_GT(enough.Length(), 40'000u);
}

TEST(PbfXmlBuffer, NumbersCoordinatesTimesEscapes) {
  // Values are in units of 1e-9 degrees, and trailing zeros are dropped along with a bare decimal
  // point. INT64_MIN is included because its magnitude does not fit in an int64_t.
  struct {
    int64_t nano;
    const char* text;
  } coords[] = {{51500000000, "51.5"}, {-120000000, "-0.12"}, {13000000000, "13"}, {1, "0.000000001"},
                {0, "0"},              {-1, "-0.000000001"},   {INT64_MIN, "-9223372036.854775808"}};
  for (const auto& c : coords) {
    PbfXmlBuffer b(4);
    b.WriteCoordinate(c.nano);
    EXPECT_EQ(b.View(), c.text);
  }
  PbfXmlBuffer b(1);
  b.WriteNumber(-42);
  b.Write(std::string_view(" "));
  b.WriteNumber(INT64_MIN);
  b.Write(std::string_view(" "));
  b.WriteTimestamp(0);
  b.Write(std::string_view(" "));
  // The first second of year 1. The upper end is tested below with 253402300800, the first second
  // of year 10000.
  b.WriteTimestamp(-62135596800LL);
  b.Write(std::string_view(" "));
  // The explicit size of 13 counts é as two bytes. Control characters below 0x20 become numeric
  // references, while 0x7F and the UTF-8 bytes pass unchanged.
  b.WriteEscaped(std::string_view("\"&'<>\t\n\r\x1F\x7F é", 13));
  EXPECT_EQ(b.View(),
            "-42 -9223372036854775808 1970-01-01T00:00:00Z 0001-01-01T00:00:00Z "
            "&quot;&amp;&apos;&lt;&gt;&#x9;&#xA;&#xD;&#x1F;\x7F \xC3\xA9");
  EXPECT_THROW(b.WriteTimestamp(253402300800LL), ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace tarnik::qor::pbf
