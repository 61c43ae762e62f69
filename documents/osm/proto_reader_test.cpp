/*
 * Checks the protobuf wire reader on short hand-made byte strings: varints, zigzag values,
 * length-prefixed fields and skipping by wire type. Over passes a pointer to the vector's bytes,
 * so each vector is a named local that stays alive while its reader is in use. Malformed input has
 * to end in an error.
 */
#include "documents/osm/proto_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnik::qor::pbf {
namespace {

ProtoReader Over(const std::vector<uint8_t>& bytes) { return ProtoReader(bytes.data(), static_cast<int32_t>(bytes.size())); }

template <typename F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ProtoReader, Varints) {
  // The low seven bits of 0xAC give 44 and 0x02 adds 2 * 128: 44 + 256 = 300.
  std::vector<uint8_t> b300 = {0xAC, 0x02};
  auto r = Over(b300);
  EXPECT_EQ(r.Varint(), 300u);
  EXPECT_TRUE(r.AtEnd());
  // Nine bytes carry 63 bits and the tenth adds the last one, so ten bytes is the longest valid
  // form.
  std::vector<uint8_t> max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  r = Over(max);
  EXPECT_EQ(r.Varint(), UINT64_MAX);
  std::vector<uint8_t> eleven(10, 0xFF);
  eleven.push_back(0x01);
  r = Over(eleven);
  EXPECT_EQ(ErrorOf([&] { r.Varint(); }), "pbf: varint too long");
  std::vector<uint8_t> cut = {0x80, 0x80};
  r = Over(cut);
  EXPECT_THROW(r.Varint(), InvalidDataError);
}

TEST(ProtoReader, Zigzag) {
  std::vector<uint8_t> bytes = {1, 2, 3, 0};
  auto r = Over(bytes);
  EXPECT_EQ(r.Zigzag(), -1);
  EXPECT_EQ(r.Zigzag(), 1);
  EXPECT_EQ(r.Zigzag(), -2);
  EXPECT_EQ(r.Zigzag(), 0);
}

TEST(ProtoReader, BytesAndSkipAreBoundsChecked) {
  std::vector<uint8_t> ok = {3, 'a', 'b', 'c', 9};
  auto r = Over(ok);
  EXPECT_EQ(r.String(), "abc");
  EXPECT_EQ(r.Varint(), 9u);
  std::vector<uint8_t> beyond = {5, 'a'};
  r = Over(beyond);
  EXPECT_THROW(r.Bytes(), InvalidDataError);
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};  // length 2^32 - 1
  r = Over(huge);
  EXPECT_THROW(r.Bytes(), InvalidDataError);
  std::vector<uint8_t> short_fixed = {1, 2, 3};
  r = Over(short_fixed);
  EXPECT_THROW(r.Skip(1), InvalidDataError);
  r = Over(short_fixed);
  EXPECT_THROW(r.Skip(5), InvalidDataError);
  r = Over(ok);
  EXPECT_EQ(ErrorOf([&] { r.Skip(3); }), "pbf: unknown wire type 3");
  EXPECT_EQ(ErrorOf([&] { r.Skip(4); }), "pbf: unknown wire type 4");
  r = Over(ok);
  // Wire type 2 is a length and its bytes: 1 + 3 moves the position to 4, just before the 9.
  r.Skip(2);
  EXPECT_EQ(r.position, 4);
  auto [offset, length] = Over(ok).BytesSpan();
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(length, 3);
}

}  // namespace
}  // namespace tarnik::qor::pbf
