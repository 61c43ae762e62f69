// A small OSM PBF writer for the tests and the benchmark generator:
// protocol-buffer fields, blobs (raw, zlib or zstd) and whole files.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor::pbf::testing {

// Builds one protobuf message by appending to s; the writers return the object so that calls can
// be chained. A nested message is built on its own first, because its length precedes its bytes.
// Fields keep the order of the calls and may repeat, which lets tests produce unusual layouts.
struct Pb {
  std::string s;
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC
  // 02.
  Pb& Varint(uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Pb& Key(int field, int wire) { return Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  Pb& U(int field, uint64_t v) { return Key(field, 0).Varint(v); }
  // Zigzag keeps small negative numbers short: 1 becomes 2, -1 becomes 1 and -7 becomes 13. The
  // right shift spreads the sign over the whole word.
  static uint64_t Zz(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  Pb& S(int field, int64_t v) { return U(field, Zz(v)); }
  Pb& Bytes(int field, std::string_view b) {
    Key(field, 2).Varint(b.size());
    s.append(b);
    return *this;
  }
  Pb& Msg(int field, const Pb& m) { return Bytes(field, m.s); }
  Pb& Packed(int field, const std::vector<uint64_t>& values) {
    Pb p;
    for (uint64_t v : values) p.Varint(v);
    return Bytes(field, p.s);
  }
  // Applies zigzag but takes no differences, so delta columns must be passed as deltas.
  Pb& PackedS(int field, const std::vector<int64_t>& values) {
    Pb p;
    for (int64_t v : values) p.Varint(Zz(v));
    return Bytes(field, p.s);
  }
};

inline std::string Zlib(const std::string& raw) {
  // n goes in as the capacity and comes back as the compressed size, hence the resize below.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

inline std::string Zstd(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  out.resize(n);
  return out;
}

enum class Packing { Raw, Zlib, Zstd };

// A Blob message holding block.
inline std::string BlobOf(const std::string& block, Packing packing = Packing::Zlib) {
  Pb blob;
  switch (packing) {
    // Raw data carries no raw_size field; the compressed forms state the size before compression.
    case Packing::Raw: blob.Bytes(1, block); break;
    case Packing::Zlib: blob.U(2, block.size()).Bytes(3, Zlib(block)); break;
    case Packing::Zstd: blob.U(2, block.size()).Bytes(7, Zstd(block)); break;
  }
  return blob.s;
}

// Length, BlobHeader and the Blob bytes.
inline std::string Framed(std::string_view type, const std::string& blob) {
  Pb header;
  header.Bytes(1, type).U(3, blob.size());
  std::string out;
  uint32_t n = static_cast<uint32_t>(header.s.size());
  // The header length is big-endian, unlike the varints inside the messages: 11 is written as 00
  // 00 00 0B.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + header.s + blob;
}

inline std::string HeaderBlock(const std::vector<std::string>& features = {"OsmSchema-V0.6", "DenseNodes"}) {
  Pb h;
  // Field 4 marks the features as required, so a reader must refuse names it does not handle.
  for (const auto& f : features) h.Bytes(4, f);
  return h.s;
}

// A PrimitiveBlock from a string table and groups (each a PrimitiveGroup).
inline std::string PrimitiveBlock(const std::vector<std::string>& strings, const std::vector<Pb>& groups) {
  // String 0 should be empty, as in the tests: index 0 ends a dense node's tags and stands for a
  // missing role or value.
  Pb table;
  for (const auto& s : strings) table.Bytes(1, s);
  Pb block;
  block.Msg(1, table);
  for (const auto& g : groups) block.Msg(2, g);
  return block.s;
}

}  // namespace tarnik::qor::pbf::testing
