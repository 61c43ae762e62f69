#include "core/compression/isal_gzip_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/compression/compression_test_support.h"
#include "core/compression/gzip_decoder.h"
#include "core/compression/system_zlib_stream.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

// What a decoder gives: all its output, then its failure text if it failed.
struct Outcome {
  std::string output;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome Drain(InputStream& stream, size_t chunk) {
  Outcome o;
  std::string buf(chunk, '\0');
  try {
    for (;;) {
      const size_t n = stream.Read({reinterpret_cast<std::byte*>(buf.data()), buf.size()});
      if (n == 0) break;
      o.output.append(buf.data(), n);
    }
  } catch (const InvalidDataError& e) {
    o.error = e.what();
  }
  return o;
}

using testing::TrickleStream;

const ZlibApi& Zlib() {
  const ZlibApi* api = NativeCompression::SystemZlib();
  if (!api) throw std::runtime_error("no system zlib");
  return *api;
}

Outcome ByZlib(const std::string& compressed, size_t chunk) {
  std::unique_ptr<InputStream> in = std::make_unique<MemoryInputStream>(compressed);
  auto zlib = SystemZlibStream::Create(Zlib(), in);
  return Drain(*zlib, chunk);
}

Outcome ByIsal(const std::string& compressed, size_t chunk, size_t piece, bool* handed_over = nullptr) {
  IsalGzipStream stream(std::make_unique<TrickleStream>(compressed, piece), Zlib(), [compressed](int64_t offset) {
    return std::make_unique<MemoryInputStream>(compressed.substr(static_cast<size_t>(offset)));
  });
  Outcome o = Drain(stream, chunk);
  if (handed_over) *handed_over = stream.HandedToZlib();
  return o;
}

// Members of varied sizes and levels made by the gzip tool, some with a name.
std::string GzipMembers(const std::filesystem::path& dir, int count, uint32_t seed, std::string* text) {
  std::mt19937 rng(seed);
  std::string compressed;
  for (int i = 0; i < count; ++i) {
    const size_t size = rng() % 3 == 0 ? rng() % 64 : rng() % 300000;
    const std::string part = testing::SampleText(size, seed * 31 + static_cast<uint32_t>(i));
    testing::WriteFile(dir / "part", part);
    const std::string level = std::to_string(1 + rng() % 9);
    const char* name = rng() % 2 ? " -N" : " -n";
    EXPECT_TRUE(testing::Shell("gzip -" + level + name + " -c " + (dir / "part").string() + " > " +
                               (dir / "part.gz").string()));
    compressed += testing::ReadFile(dir / "part.gz");
    *text += part;
  }
  return compressed;
}

TEST(IsalGzipStream, DecodesWhatZlibDecodesWithoutHandingOver) {
  const auto dir = testing::ScratchDir("isal-members");
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::string text;
    const std::string compressed = GzipMembers(dir, 1 + static_cast<int>(seed) * 2, seed, &text);
    for (size_t piece : {size_t{1} << 20, size_t{4093}, size_t{7}}) {
      for (size_t chunk : {size_t{1} << 20, size_t{65536}, size_t{1000}}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " piece " + std::to_string(piece) + " chunk " +
                     std::to_string(chunk));
        bool handed_over = true;
        const Outcome isal = ByIsal(compressed, chunk, piece, &handed_over);
        EXPECT_TRUE(isal.output == text);
        EXPECT_EQ(isal.error, "");
        EXPECT_FALSE(handed_over);
      }
    }
  }
}

TEST(IsalGzipStream, DamagedInputGivesZlibsOutputAndWords) {
  const auto dir = testing::ScratchDir("isal-damage");
  std::string text;
  const std::string compressed = GzipMembers(dir, 5, 11, &text);
  std::mt19937 rng(99);
  std::vector<std::string> damaged;
  for (int i = 0; i < 60; ++i) {
    std::string d = compressed;
    const size_t at = rng() % d.size();
    switch (i % 4) {
      case 0: d[at] = static_cast<char>(d[at] ^ (1 << (rng() % 8))); break;  // one flipped bit
      case 1: d.resize(at); break;                                          // cut short
      case 2: d.erase(at, 1 + rng() % 40); break;                           // bytes missing
      case 3: d += std::string(1 + rng() % 12, static_cast<char>(rng())); break;  // trailing bytes
    }
    damaged.push_back(std::move(d));
  }
  // Near the ends of a member, where the trailer and the next header lie.
  for (size_t back : {1, 4, 5, 8, 9}) {
    std::string d = compressed;
    d[d.size() - back] ^= 0x10;
    damaged.push_back(std::move(d));
  }
  for (size_t i = 0; i < damaged.size(); ++i) {
    for (size_t piece : {size_t{1} << 20, size_t{333}}) {
      SCOPED_TRACE("case " + std::to_string(i) + " piece " + std::to_string(piece));
      const Outcome zlib = ByZlib(damaged[i], 65536);
      const Outcome isal = ByIsal(damaged[i], 65536, piece);
      EXPECT_EQ(isal.error, zlib.error);
      if (zlib.error.empty()) {
        EXPECT_TRUE(isal.output == zlib.output);
      } else {
        // How much comes out before a failure depends on the pieces each
        // decoder works in; what came out agrees.
        const size_t common = std::min(isal.output.size(), zlib.output.size());
        EXPECT_TRUE(isal.output.compare(0, common, zlib.output, 0, common) == 0);
      }
    }
  }
}

std::string Hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A member with an empty name whose deflate data is one final dynamic block
// holding only its end, and a trailer of zeros (an empty member's CRC and
// length). The block's literal/length code gives the end-of-block symbol
// alone a code of `eob_bits` bits: one bit is a code zlib takes, two bits
// leave the code incomplete, which zlib refuses and ISA-L decodes.
std::string EmptyDynamicMember(int eob_bits) {
  const std::string header = Hex("1f8b0808000000000003") + std::string(1, '\0');
  const std::string block = eob_bits == 1 ? Hex("05c0810800000000207feb03") : Hex("0580810800000080fcad0f");
  return header + block + std::string(8, '\0');
}

// A member that decodes to nothing passes any trailer of zeros: zlib judges
// it, and the fast road goes on only when zlib takes it.
TEST(IsalGzipStream, AMemberThatDecodesToNothingIsJudgedByZlib) {
  const auto dir = testing::ScratchDir("isal-empty");
  std::string text;
  const std::string members = GzipMembers(dir, 3, 21, &text);
  const std::string first = GzipMembers(dir, 1, 22, &text);
  const std::string empty = [&] {
    testing::WriteFile(dir / "empty", "");
    EXPECT_TRUE(testing::Shell("gzip -c " + (dir / "empty").string() + " > " + (dir / "empty.gz").string()));
    return testing::ReadFile(dir / "empty.gz");
  }();
  struct Case {
    const char* name;
    std::string compressed;
    bool fast;  // ISA-L decodes it all
  } cases[] = {
      {"refused code after a member", members + EmptyDynamicMember(2), false},
      {"refused code between members", members + EmptyDynamicMember(2) + first, false},
      {"refused code first", EmptyDynamicMember(2) + members, false},
      {"taken code between members", members + EmptyDynamicMember(1) + first, true},
      {"empty members around", empty + members + empty + first + empty, true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      const Outcome zlib = ByZlib(c.compressed, 65536);
      bool handed_over = false;
      const Outcome isal = ByIsal(c.compressed, 65536, piece, &handed_over);
      EXPECT_EQ(isal.error, zlib.error);
      EXPECT_TRUE(isal.output == zlib.output);
      EXPECT_EQ(handed_over, !c.fast);
      if (!c.fast) {
        EXPECT_EQ(zlib.error, "could not read as gzip: invalid literal/lengths set");
      }
    }
  }
}

TEST(IsalGzipStream, OnlyWhereTheSystemZlibWouldDecode) {
  const std::string compressed = [] {
    const auto dir = testing::ScratchDir("isal-choice");
    std::string text;
    return GzipMembers(dir, 1, 5, &text);
  }();
  auto reopen = [compressed](int64_t offset) -> std::unique_ptr<InputStream> {
    return std::make_unique<MemoryInputStream>(compressed.substr(static_cast<size_t>(offset)));
  };
  {
    auto choice = GzipDecoder::Open(std::make_unique<MemoryInputStream>(compressed), reopen);
    EXPECT_NE(dynamic_cast<IsalGzipStream*>(choice.stream.get()), nullptr);
    EXPECT_TRUE(choice.checks_trailers);
  }
  {
    auto choice = GzipDecoder::Open(std::make_unique<MemoryInputStream>(compressed), reopen,
                                    CodecLibraries{.System = true, .SystemZlib = false});
    EXPECT_EQ(dynamic_cast<IsalGzipStream*>(choice.stream.get()), nullptr);
    EXPECT_FALSE(choice.checks_trailers);
  }
}

TEST(IsalGzipStream, ReopenFileStartsAtTheOffset) {
  const auto path = testing::ScratchDir("isal-reopen") / "f";
  const std::string data = testing::RandomBytes(3 << 20, 3);
  testing::WriteFile(path, data);
  for (int64_t offset : {int64_t{0}, int64_t{5}, int64_t{(2 << 20) + 17}}) {
    auto stream = GzipDecoder::ReopenFile(path.string())(offset);
    EXPECT_TRUE(ReadToEnd(*stream) == data.substr(static_cast<size_t>(offset)));
  }
}

}  // namespace
}  // namespace tarnik::core
