/*
 * Exercises metadata records end to end: most tests write a small temporary file, append a record
 * and read it back. A record comes either from AppendTo or from AppendRawRecord, which wraps
 * hand-written JSON in a valid frame so that odd documents get past the length and hash checks to
 * the JSON rules. The later part holds a second reader, SourcesReader, driven by the JSON
 * library's event parser. A random test then compares the records with that reader, and the
 * pattern, the "app" texts and the root with a parsed tree.
 */
#include "container/format/sidecar_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <random>

#include "container/format/memory_limit_test_support.h"
#include "container/format/sidecar_test_support.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {
namespace {

using core::test_files::ReadFile;
using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using Json = nlohmann::ordered_json;

using test_support::Src;

// Appends a metadata record around any JSON text, as a writer would.
void AppendRawRecord(const std::string& path, const std::string& json) {
  std::string bytes = ReadFile(path);
  // The offset where the record starts, counted from the beginning of the file. It is stored near
  // the end so that a reader going backwards from the footer can jump to the length field; after a
  // 36-byte body it is 36.
  int64_t e = static_cast<int64_t>(bytes.size());
  le::Append<uint32_t>(bytes, static_cast<uint32_t>(json.size()));
  bytes += json;
  // The hash covers the JSON text alone, not the length before it or the offset after it, so
  // damage to those two fields has to be caught by range checks.
  le::Append<uint64_t>(bytes, Xxh3(json));
  le::Append<int64_t>(bytes, e);
  bytes += "TNKZMETA";
  WriteFile(path, bytes);
}

// A source with every length 42 and both times set, so that equality after a round trip covers the
// optional times as well. Two samples differ in their name alone, which lets a test check the
// order of records.
SidecarSource Sample(const std::string& name) {
  return Src("plain", name, 42, "2024-05-01T12:34:56.1234567Z", "2024-05-01T12:00:00.0000000Z", 42, 0, 42);
}

// Pins the exact text, because key order is part of what is written: "pbf" appears as null when
// there is no extra data, while an absent pattern leaves no key at all.
TEST(SidecarMetadataTest, CreateWritesKeysInTheirOrder) {
  auto meta = SidecarMetadata::Create(Sample("a.log"), "1.2.3");
  // A copy, since Root() returns a const tree and the time stamp must be overwritten below.
  Json root = meta.Root();
  ASSERT_TRUE(root["app"]["createdAt"].is_string());
  std::string created_at = root["app"]["createdAt"].get<std::string>();
  // The stamp has the shape of 2024-05-01T12:34:56.1234567Z: 10 characters of date, the T, 8 of
  // time, a point, 7 fractional digits and the Z make 28.
  EXPECT_EQ(created_at.size(), 28u);
  EXPECT_EQ(created_at.back(), 'Z');
  // The creation time differs on each run, so it is replaced by a fixed text before the whole
  // document is compared.
  root["app"]["createdAt"] = "T";
  EXPECT_EQ(root.dump(),
            R"({"meta":1,"app":{"createdBy":"TarnikQor","appVersion":"1.2.3","createdAt":"T"},"sources":[)"
            R"({"kind":"plain","name":"a.log","compressedLength":42,"expandedLength":42,"logicalOffset":0,)"
            R"("logicalLength":42,"sourceMtime":"2024-05-01T12:34:56.1234567Z",)"
            R"("sourceCreatedTime":"2024-05-01T12:00:00.0000000Z"}],"pbf":null})");
  // An empty source list still writes an empty array, and PrimarySource then has nothing to
  // return.
  auto bundle = SidecarMetadata::Create({}, "9", "someone", std::string("logs/*.log"));
  EXPECT_EQ(bundle.Root()["sources"], Json::array());
  EXPECT_EQ(bundle.Pattern(), "logs/*.log");
  EXPECT_EQ(bundle.CreatedBy(), "someone");
  EXPECT_EQ(bundle.AppVersion(), "9");
  EXPECT_FALSE(bundle.PrimarySource().has_value());
  EXPECT_FALSE(meta.Pattern().has_value());
}

TEST(SidecarMetadataTest, AppendToWritesTheRecordLayoutAndReadFindsIt) {
  std::string body = "container body bytes";
  std::string path = WriteTempFile(body, "c.tnkz");
  auto meta = SidecarMetadata::Create({Sample("a.log"), Sample("b.log")}, "1.0", "TarnikQor", "*.log");
  meta.AppendTo(path);

  std::string bytes = ReadFile(path);
  std::string json = meta.Serialize();
  // The frame adds 28 bytes to the JSON: 4 for the length, 8 for the hash, 8 for the start offset
  // and 8 for the footer.
  ASSERT_EQ(bytes.size(), body.size() + 4 + json.size() + 8 + 8 + 8);
  EXPECT_EQ(bytes.substr(0, body.size()), body);
  const char* p = bytes.data() + body.size();
  EXPECT_EQ(le::U32(p), json.size());
  EXPECT_EQ(std::string(p + 4, json.size()), json);
  EXPECT_EQ(le::U64(p + 4 + json.size()), Xxh3(json));
  // The offset field lies behind the length, the JSON and the hash, hence 4 + 8 = 12 past the JSON
  // size; its value here is 20, the size of the body.
  EXPECT_EQ(le::I64(p + 12 + json.size()), static_cast<int64_t>(body.size()));
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "TNKZMETA");

  auto read = SidecarMetadata::Read(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Root(), meta.Root());
  ASSERT_EQ(read->Sources().size(), 2u);
  EXPECT_EQ(read->Sources()[1], Sample("b.log"));
  EXPECT_EQ(read->PrimarySource(), Sample("a.log"));
  EXPECT_EQ(read->Pattern(), "*.log");
  EXPECT_EQ(read->CreatedAt(), meta.CreatedAt());

  // Sections appended later copy the last 16 bytes to the new end.
  std::string with_sections = bytes + std::string(1000, 'x') + bytes.substr(bytes.size() - 16);
  // The copied 16 bytes are the start offset and the footer. The offset counts from the start of
  // the file, so it still leads to the record at byte 20 although 1000 other bytes now lie between
  // them.
  WriteFile(path, with_sections);
  auto again = SidecarMetadata::Read(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Root(), meta.Root());
}

// Damages one part of a good record at a time. Each case function gets the whole file, the body
// and the JSON, and returns the new file contents.
TEST(SidecarMetadataTest, ReadAnswersNothingForDamagedRecords) {
  std::string good_json = R"({"meta":1,"sources":[]})";
  struct Case {
    const char* what;
    std::string (*make)(const std::string& with_record, const std::string& body, const std::string& json);
  } cases[] = {
      {"no footer", [](const std::string&, const std::string& body, const std::string&) { return body; }},
      {"short file", [](const std::string&, const std::string&, const std::string&) { return std::string("TNKZMETA"); }},
      {"changed json byte",
       [](const std::string& f, const std::string& body, const std::string&) {
         std::string c = f;
         // Byte 6 of the record is the third JSON character, after 4 length bytes and the two
         // characters before it. The flip turns "meta" into "leta", which is still valid JSON, so
         // the hash is what must reveal the change.
         c[body.size() + 6] ^= 0x01;
         return c;
       }},
      {"end offset too far",
       [](const std::string& f, const std::string&, const std::string&) {
         std::string c = f;
         // An offset 27 bytes before the end leaves less than the 28 bytes that a frame needs even
         // without any JSON.
         le::Write<int64_t>(c.data() + c.size() - 16, static_cast<int64_t>(c.size()) - 27);
         return c;
       }},
      {"negative end offset",
       [](const std::string& f, const std::string&, const std::string&) {
         std::string c = f;
         le::Write<int64_t>(c.data() + c.size() - 16, -1);
         return c;
       }},
      {"zero length",
       [](const std::string& f, const std::string& body, const std::string&) {
         std::string c = f;
         le::Write<uint32_t>(c.data() + body.size(), 0);
         return c;
       }},
      {"length past the end",
       [](const std::string& f, const std::string& body, const std::string&) {
         std::string c = f;
         // The length claims far more JSON than the small file holds, so it must be checked
         // against the file size before the text is used.
         le::Write<uint32_t>(c.data() + body.size(), 1'000'000);
         return c;
       }},
  };
  std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (const auto& c : cases) {
    std::string path = WriteTempFile(body, "c.tnkz");
    AppendRawRecord(path, good_json);
    // Proves that the undamaged record is readable, so the refusal below can be put down to the
    // damage.
    ASSERT_TRUE(SidecarMetadata::Read(path).has_value());
    WriteFile(path, c.make(ReadFile(path), body, good_json));
    EXPECT_FALSE(SidecarMetadata::Read(path).has_value()) << c.what;
  }
  EXPECT_FALSE(SidecarMetadata::Read(WriteTempFile(body) + ".missing").has_value());
}

TEST(SidecarMetadataTest, ReadRequiresAnObjectRootAndBoundedNesting) {
  // Builds a document with exactly that many open levels: the root object is one and the arrays
  // are the rest. With 64 there are 63 arrays, which is the deepest nesting accepted.
  auto deep = [](int levels) {
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string json;
    bool accepted;
  } cases[] = {
      {"[1,2,3]", false}, {"42", false}, {R"("text")", false}, {"{\"a\":1,}", false}, {"{/*c*/}", false},
      {"{\"a\":\"\xff\"}", false}, {"{}", true}, {deep(64), true}, {deep(65), false},
      // Brackets and escaped quotes inside strings do not nest.
      {R"({"a":")" + std::string(100, '[') + R"(\"[[[","b":[[{}]]})", true},
  };
  for (const auto& c : cases) {
    std::string path = WriteTempFile("body", "c.tnkz");
    AppendRawRecord(path, c.json);
    EXPECT_EQ(SidecarMetadata::Read(path).has_value(), c.accepted) << c.json.substr(0, 20);
  }
}

// Millions of brackets behind a valid hash are refused at the depth limit,
// not first parsed into a tree of gigabytes.
TEST(SidecarMetadataTest, ADepthBombIsRefusedWithoutParsingIt) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  std::string path = WriteTempFile("body", "bomb.tnkz");
  // More than eight million open brackets. The text is never closed, so a full parse would refuse
  // it too, but only after building the nested values; the memory limit is what tells the two ways
  // apart.
  AppendRawRecord(path, "{\"a\":" + std::string(8u << 20, '['));
  // The answer is a string literal rather than the metadata, so the test compares a plain text for
  // both outcomes.
  EXPECT_EQ(test_support::WithMemoryLimit(256u << 20,
                                          [&] { return SidecarMetadata::Read(path) ? "metadata" : "absent"; }),
            "absent");
}

// A bundle's record lists thousands of sources and is read on every run:
// finding its pattern and maker must not turn the whole text into a tree,
// which takes several times the memory (and time) of the text itself.
TEST(SidecarMetadataTest, ThePatternOfALargeRecordIsReadWithoutATree) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  std::vector<SidecarSource> sources(50'000, Src("plain", "a", 1, "t", {}, 1, 0, 1, 0));
  const std::string path = WriteTempFile("body", "many.tnkz");
  // The record is written before the memory limit applies, because creating it does build a tree.
  SidecarMetadata::Create(sources, "1.0", "TarnikQor", std::string("logs/*.log")).AppendTo(path);
  const size_t text = ReadFile(path).size();
  // The limit follows the file size: it has room for the text once and a quarter more, so a second
  // copy of the text or a tree would exceed it.
  EXPECT_EQ(test_support::WithMemoryLimit(text + text / 4, [&] {
              const std::optional<SidecarMetadata> read = SidecarMetadata::Read(path);
              return read ? read->Pattern().value_or("?") + " " + read->CreatedBy() : "absent";
            }),
            "logs/*.log TarnikQor");
}

// Covers the choice of list and the defaults. A "sources" that is no array and one nested under
// another key are passed over, the first array at the root is used and the second ignored, and
// entries that are not objects are dropped, leaving three records.
TEST(SidecarMetadataTest, SourcesAreReadForwardWithTheDefaultRules) {
  std::string json =
      R"({"meta":1,"sources":"not a list","x":{"sources":[{"kind":"wrong"}]},"sources":[)"
      R"(7,[{"kind":"nested"}],{"kind":"gz","name":"a.gz","compressedLength":1.5,"firstLine":"3",)"
      R"("expandedLength":{"deep":[1,2]},"extra":[{"kind":"no"}],"encoding":{"name":"shift_jis","bom":0,)"
      R"("originalLength":99,"newline":"crlf","more":{"x":[1]}}},{"name":"b","encoding":{"name":""}},)"
      R"({"kind":"k","kind":"later","encoding":{"name":"utf-8","bom":3},"encoding":5}],)"
      R"("sources":[{"kind":"second list"}]})";
  std::string path = WriteTempFile("body", "c.tnkz");
  AppendRawRecord(path, json);
  auto meta = SidecarMetadata::Read(path);
  ASSERT_TRUE(meta.has_value());
  const auto& s = meta->Sources();
  ASSERT_EQ(s.size(), 3u);
  // A member of the wrong type counts as 0: the 1.5, the text "3" and the object all do. So
  // firstLine is 0 here, unlike the -1 of the next record, where the key is missing.
  EXPECT_EQ(s[0], (Src("gz", "a.gz", 0, {}, {}, 0, 0, 0, 0, SourceEncoding{"shift_jis", 0, 99, "crlf"})));
  // An encoding with an empty name counts as no encoding.
  EXPECT_EQ(s[1], (Src("", "b", 0, {}, {}, 0, 0, 0, -1)));
  // The last "kind" wins, yet the later "encoding":5 does not erase the earlier one, since only an
  // object replaces an encoding.
  EXPECT_EQ(s[2], (Src("later", "", 0, {}, {}, 0, 0, 0, -1, SourceEncoding{"utf-8", 3, 0, {}})));
}

TEST(SidecarMetadataTest, TakenSourcesAreTheRecordsAndLeaveCopiesIntact) {
  const std::string path = WriteTempFile("body", "c.tnkz");
  SidecarMetadata::Create({Sample("a.log"), Sample("b.log")}, "1", "TarnikQor", std::nullopt).AppendTo(path);
  std::optional<SidecarMetadata> read = SidecarMetadata::Read(path);
  ASSERT_TRUE(read);
  const std::vector<SidecarSource> expected{Sample("a.log"), Sample("b.log")};
  // The copy shares the cached list with the original, so taking the sources from the original
  // must copy them; moving them out would empty this copy. The metadata read again below has no
  // sharer, which exercises the move.
  const SidecarMetadata copy = *read;
  EXPECT_EQ(std::move(*read).TakeSources(), expected);
  EXPECT_EQ(copy.Sources(), expected);
  std::optional<SidecarMetadata> alone = SidecarMetadata::Read(path);
  EXPECT_EQ(std::move(*alone).TakeSources(), expected);
}

TEST(SidecarMetadataTest, WithSourcesKeepsUnknownKeysAndAddsCreatedByLast) {
  std::string path = WriteTempFile("body", "c.tnkz");
  AppendRawRecord(path, R"({"meta":7,"custom":{"k":1},"app":{"appVersion":"0.1","createdAt":"old"},)"
                        R"("sources":[],"pbf":{"nodes":3},"pattern":"p"})");
  auto meta = SidecarMetadata::Read(path);
  ASSERT_TRUE(meta.has_value());
  auto updated = meta->WithExpandedLength(5, "2.0");  // no sources: nothing to stretch
  EXPECT_EQ(updated.Root()["sources"], Json::array());
  // Replacing the sources must not lose or reorder keys that this code does not know, such as
  // "custom".
  auto with = meta->WithSources({Sample("z")}, "2.0");
  const Json& root = with.Root();
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "custom", "app", "sources", "pbf", "pattern"}));
  // The stored 7 becomes 1: the new record states the version it is written in, not the one it was
  // read with.
  EXPECT_EQ(root["meta"], 1);
  EXPECT_EQ(root["pbf"], Json::parse(R"({"nodes":3})"));
  std::vector<std::string> app_keys;
  for (auto it = root["app"].begin(); it != root["app"].end(); ++it) app_keys.push_back(it.key());
  // Existing keys of "app" are updated where they stand. The old record had no "createdBy", so it
  // is added behind them.
  EXPECT_EQ(app_keys, (std::vector<std::string>{"appVersion", "createdAt", "createdBy"}));
  EXPECT_EQ(with.CreatedBy(), "TarnikQor");
  EXPECT_EQ(with.AppVersion(), "2.0");
  EXPECT_NE(with.CreatedAt(), "old");
  EXPECT_EQ(with.Sources(), std::vector<SidecarSource>{Sample("z")});
}

TEST(SidecarMetadataTest, WithExpandedLengthFillsLogicalLengthOnlyWhereZero) {
  SidecarSource a = Src("plain", "a", 1), b = Src("plain", "b", 1);
  // One source already has a logical length and the other has 0, so the two show that 100 fills
  // the empty one and leaves the 7 alone.
  b.LogicalLength = 7;
  auto meta = SidecarMetadata::Create({a, b}, "1", "TarnikQor", std::nullopt).WithExpandedLength(100, "1");
  ASSERT_EQ(meta.Sources().size(), 2u);
  EXPECT_EQ(meta.Sources()[0].ExpandedLength, 100);
  EXPECT_EQ(meta.Sources()[0].LogicalLength, 100);
  EXPECT_EQ(meta.Sources()[1].ExpandedLength, 100);
  EXPECT_EQ(meta.Sources()[1].LogicalLength, 7);
  auto pbf = meta.WithPbf(Json::parse(R"({"ways":2})"));
  EXPECT_EQ(pbf.Root()["pbf"]["ways"], 2);
  EXPECT_TRUE(meta.WithPbf(std::nullopt).Root()["pbf"].is_null());
}

TEST(SidecarMetadataTest, TooLargeRecordIsRefusedWithoutWriting) {
  // The limit is 1,048,576 bytes plus 1,024 for each source, capped at kMaxJsonBytes. A negative
  // count is taken as 0, the cap is met exactly at 261,120 sources, and INT64_MAX must reach the
  // cap without its product overflowing.
  EXPECT_EQ(SidecarMetadata::LimitFor(1000), 2'072'576);
  EXPECT_EQ(SidecarMetadata::LimitFor(-5), 1'048'576);
  EXPECT_EQ(SidecarMetadata::LimitFor(261'119), 1'048'576 + 1'024LL * 261'119);
  EXPECT_EQ(SidecarMetadata::LimitFor(261'120), 268'435'456);
  EXPECT_EQ(SidecarMetadata::LimitFor(INT64_MAX), 268'435'456);

  // The name alone is longer than the 1,049,600 bytes allowed for one source.
  SidecarSource big = Src("plain", std::string(1'100'000, 'n'), 1);
  auto meta = SidecarMetadata::Create(big, "1");
  std::string path = WriteTempFile("body", "c.tnkz");
  try {
    meta.AppendTo(path);
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    std::string length = std::to_string(meta.Serialize().size());
    // Puts the thousands separators into the length as the message does; this works for lengths of
    // seven to nine digits.
    std::string grouped = length.substr(0, length.size() - 6) + "," + length.substr(length.size() - 6, 3) + "," +
                          length.substr(length.size() - 3);
    EXPECT_EQ(std::string(e.what()), "tnkz metadata too large: " + grouped +
                                         " bytes for 1 file(s) (limit 1,049,600). Too many files to bundle into one "
                                         ".tnkz; narrow the file pattern.");
  }
  // The size is checked before the first byte is written, so the refused file is unchanged.
  EXPECT_EQ(ReadFile(path), "body");
  EXPECT_THROW(SidecarMetadata::Create(Sample("a"), "1").AppendTo(path + ".missing"), IoError);
}

// The byte 0xff cannot occur in UTF-8 and would make the library's default serialization throw. It
// is written as the replacement character, bytes EF BF BD; left as it was, Read would refuse the
// record.
TEST(SidecarMetadataTest, InvalidUtf8InANameIsReplacedNotFatal) {
  auto meta = SidecarMetadata::Create(Src("plain", "bad\xff.log", 1), "1");
  std::string path = WriteTempFile("body", "c.tnkz");
  meta.AppendTo(path);
  auto read = SidecarMetadata::Read(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Sources()[0].Name, "bad\xEF\xBF\xBD.log");
}

// The forward reader the records were read with before, kept as the
// reference of the rules: it walks the JSON once and assigns each member of
// each source object in turn.
class SourcesReader final : public nlohmann::json_sax<Json> {
 public:
  explicit SourcesReader(std::vector<SidecarSource>& out) : out_(out) {}

  bool null() override { return Scalar(Json(nullptr)); }
  bool boolean(bool v) override { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Json(v)); }
  bool string(string_t& v) override { return Scalar(Json(v)); }
  bool binary(binary_t&) override { return Scalar(Json()); }

  bool start_object(std::size_t) override { return Start(true); }
  bool start_array(std::size_t) override { return Start(false); }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  // While an encoding is captured, keys at any depth go to pending_key_. Otherwise a key matters
  // just at the root or directly in a record, and keys inside skipped values are ignored.
  bool key(string_t& k) override {
    if (capture_.empty() == false) {
      pending_key_ = k;
      return true;
    }
    if (skip_ > 0) return true;
    if (state_ == State::Root) root_key_ = k;
    else if (state_ == State::Record) member_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The position outside captured and skipped values. Those two are tested before the state in
  // each handler, because the state stays at the enclosing level while they run.
  enum class State { Start, Root, Sources, Record, Done };

  bool Scalar(Json v) {
    if (!capture_.empty()) {
      Put(std::move(v));
      return true;
    }
    if (skip_ > 0) return true;
    switch (state_) {
      case State::Start: return false;  // a root that is not an object has no sources
      case State::Record: Assign(v); return true;
      default: return true;
    }
  }

  // Opens an object or array. A false result from this or another handler makes the library stop
  // parsing.
  bool Start(bool object) {
    if (!capture_.empty()) {
      // The new container is attached to its parent at once, so a key read inside it may overwrite
      // pending_key_ without harm.
      Json* made = Put(object ? Json::object() : Json::array());
      capture_.push_back(made);
      return true;
    }
    if (skip_ > 0) {
      // Counts open levels inside a skipped value. For [1,{"kind":"x"}] it goes 1, 2, 1, 0, and
      // normal handling resumes at 0.
      ++skip_;
      return true;
    }
    switch (state_) {
      case State::Start:
        if (!object) return false;
        state_ = State::Root;
        return true;
      case State::Root:
        if (!object && root_key_ == "sources") {
          state_ = State::Sources;
        } else {
          skip_ = 1;
        }
        return true;
      case State::Sources:
        if (object) {
          // Starts from the defaults, since record_ still holds what the move of the previous
          // source left in it.
          record_ = SidecarSource{};
          state_ = State::Record;
        } else {
          skip_ = 1;
        }
        return true;
      case State::Record:
        if (object && member_ == "encoding") {
          encoding_ = Json::object();
          capture_.push_back(&encoding_);
        } else {
          // The null value resets the named field, so an earlier value of a repeated key does not
          // survive: a text becomes empty, an optional time absent and a number 0.
          Assign(Json());  // a container where a scalar was expected counts as the wrong type
          skip_ = 1;
        }
        return true;
      case State::Done: return false;
    }
    return true;
  }

  bool End() {
    if (!capture_.empty()) {
      capture_.pop_back();
      // The encoding is converted once its own object closes, with the last value of each repeated
      // member. A later encoding object in the same record replaces this result.
      if (capture_.empty()) record_.Encoding = SourceEncoding::FromJson(encoding_);
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (state_) {
      case State::Record:
        out_.push_back(std::move(record_));
        state_ = State::Sources;
        return true;
      case State::Sources:
        state_ = State::Done;
        return false;  // the first sources array is all we read
      default: return false;
    }
  }

  Json* Put(Json v) {
    Json* top = capture_.back();
    // An array takes the value at its end; an object stores it under the latest key and overwrites
    // an earlier value of the same name.
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    (*top)[pending_key_] = std::move(v);
    return &(*top)[pending_key_];
  }

  void Assign(const Json& v) {
    auto text = [&]() { return v.is_string() ? v.get<std::string>() : std::string(); };
    auto opt_text = [&]() { return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt; };
    auto integer = [&]() -> int64_t {
      // Must come before the signed test, which is true for unsigned values as well.
      // 9223372036854775808 is one above the int64_t maximum and yields 0 here instead of wrapping
      // to a negative number; still larger integers arrive as floating point and also give 0.
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
      }
      if (v.is_number_integer()) return v.get<int64_t>();
      return 0;
    };
    const std::string& m = member_;
    if (m == "kind") record_.Kind = text();
    else if (m == "name") record_.Name = text();
    else if (m == "sourceMtime") record_.SourceMtime = opt_text();
    else if (m == "sourceCreatedTime") record_.SourceCreatedTime = opt_text();
    else if (m == "compressedLength") record_.CompressedLength = integer();
    else if (m == "expandedLength") record_.ExpandedLength = integer();
    else if (m == "logicalOffset") record_.LogicalOffset = integer();
    else if (m == "logicalLength") record_.LogicalLength = integer();
    else if (m == "firstLine") record_.FirstLine = integer();
  }

  std::vector<SidecarSource>& out_;
  State state_ = State::Start;
  int skip_ = 0;
  std::string root_key_;
  std::string member_;
  SidecarSource record_;
  Json encoding_;
  // The open containers of the encoding, outermost first, starting with encoding_ itself. The
  // pointers stay valid because values are added only to the innermost container, so the storage
  // that holds an open one does not grow.
  std::vector<Json*> capture_;
  std::string pending_key_;
};

std::vector<SidecarSource> ReferenceSources(const std::string& json) {
  std::vector<SidecarSource> out;
  SourcesReader reader(out);
  // The result of the parse is not used: the reader stops it on purpose after the first list,
  // which the library reports as false, and the records are already in the output by then.
  Json::sax_parse(json, &reader, nlohmann::detail::input_format_t::json, /*strict=*/false);
  return out;
}

// Records, pattern and "app" texts come straight from the checked text; they
// must be what the reference reader and the tree say, whatever types and
// repeats the members have.
TEST(SidecarMetadataTest, ReadingWithoutATreeAgreesWithTheReferenceAndTheTree) {
  // The fixed seed makes a failing document come back on the next run.
  std::mt19937 rng(1218);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"kind", "name", "compressedLength", "expandedLength", "logicalOffset",
                                         "logicalLength", "sourceMtime", "sourceCreatedTime", "firstLine",
                                         "encoding", "other", "k\u0069nd"};
  // The numbers lie on both sides of the int64_t limits and beyond the unsigned range, next to
  // fractions, exponents and wrong types, because each kind takes its own path to a value or to 0.
  const std::vector<std::string> values = {
      "\"plain\"", "\"a\\u00e9\\\"b.log\"", "\"\"", "0", "-1", "42", "1.5", "1e3", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "null",
      "true", "[]", "[1,{\"kind\":\"x\"}]", "{}", "{\"name\":\"shift_jis\",\"bom\":2,\"originalLength\":7}",
      "{\"name\":\"utf-16le\",\"newline\":\"crlf\",\"name\":\"\"}", "{\"name\":\"euc-jp\",\"bom\":1.5}",
      "\"2024-05-01T12:34:56.1234567Z\""};
  auto object = [&] {
    std::string out = "{";
    // Up to seven members drawn with repetition, so the same key often occurs twice with values of
    // different types.
    for (size_t i = pick(8); i > 0; --i) {
      out += "\"" + keys[pick(keys.size())] + "\": " + values[pick(values.size())];
      if (i > 1) out += ", ";
    }
    return out + "}";
  };
  auto list = [&] {
    std::string out = "[";
    for (size_t i = pick(6); i > 0; --i) {
      // About one entry in five is a bare value instead of a generated object, to test that such
      // entries are dropped.
      out += pick(5) == 0 ? values[pick(values.size())] : object();
      if (i > 1) out += ",";
    }
    return out + "]";
  };
  // The escaped key decodes to "pattern", so it must be matched by its decoded name, and it wins
  // over a plain "pattern" standing before it.
  const std::vector<std::string> tops = {
      "\"meta\":1", "\"pbf\":null", "\"pattern\":\"logs/*.log\"", "\"pattern\":7", "\"p\\u0061ttern\":\"again\"",
      "\"app\":{\"createdBy\":\"TarnikQor\",\"appVersion\":\"1\",\"createdAt\":\"t\"}",
      "\"app\":{\"createdBy\":3,\"createdBy\":\"later\"}", "\"app\":[]", "\"sources\":\"no list\""};
  const std::string path = WriteTempFile("body", "c.tnkz");
  for (int round = 0; round < 1500; ++round) {
    std::string json = "{";
    for (size_t i = 1 + pick(5); i > 0; --i) {
      json += pick(3) == 0 ? tops[pick(tops.size())] : "\"sources\":" + list();
      if (i > 1) json += ",";
    }
    json += "}";
    // Back to the bare body, so that each round reads a file with a single record.
    WriteFile(path, "body");
    AppendRawRecord(path, json);
    const std::optional<SidecarMetadata> read = SidecarMetadata::Read(path);
    ASSERT_TRUE(read) << json;
    const Json tree = Json::parse(json);
    // The tree cannot serve as the reference here: with repeated "sources" keys it keeps the last
    // value, while the records come from the first array.
    EXPECT_EQ(read->Sources(), ReferenceSources(json)) << json;
    const auto pattern = tree.find("pattern");
    const bool has_pattern = pattern != tree.end() && pattern->is_string();
    EXPECT_EQ(read->Pattern(), has_pattern ? std::optional(pattern->get<std::string>()) : std::nullopt) << json;
    const auto app = tree.find("app");
    auto app_text = [&](const char* key) -> std::string {
      if (app == tree.end() || !app->is_object()) return {};
      const auto v = app->find(key);
      return v != app->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    EXPECT_EQ(read->CreatedBy(), app_text("createdBy")) << json;
    EXPECT_EQ(read->AppVersion(), app_text("appVersion")) << json;
    EXPECT_EQ(read->CreatedAt(), app_text("createdAt")) << json;
    // Compared last, because Root() is what builds the tree; the checks above have run on the text
    // alone.
    EXPECT_EQ(read->Root(), tree) << json;
  }
}

}  // namespace
}  // namespace tarnik::qor
