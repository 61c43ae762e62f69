/*
 * Checks JsonScanner by running the same text through it and through the nlohmann library, so that
 * many expected results come from the library instead of being written by hand. ExpectAgreement is
 * the shared comparison: one test feeds it a fixed table of edge cases, another feeds it generated
 * documents and damaged copies of them. The remaining tests look at what agreement on whole texts
 * leaves open: the nesting limit, decoded strings and integers, and the order and bounds of
 * members. RootMembers yields spans, and a scanner built over the same text turns them back into
 * bytes or values.
 */
#include "container/format/json_scanner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarnik::qor {
namespace {

using Json = nlohmann::ordered_json;

// What the JSON library's strict parser makes of a text: its tree, or
// nothing for a text it refuses.
std::optional<Json> LibraryParse(const std::string& text) {
  // With exceptions off, a failed parse comes back as a discarded value. That differs from a valid
  // null: the text "null" gives a tree that is not discarded, so it is returned as a value.
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::nullopt;
  return root;
}

// The scanner must accept exactly the texts the library parses to an
// object, and its root members must be the library's: every member's bytes
// parse to the value the tree holds for the last member of that key.
void ExpectAgreement(const std::string& text) {
  const std::optional<Json> library = LibraryParse(text);
  const std::optional<std::vector<JsonScanner::Member>> members = JsonScanner::RootMembers(text);
  // "[]", "1" and "null" are valid JSON but no objects, so for them the scanner is expected to
  // refuse although the library parses them.
  const bool object = library && library->is_object();
  // A failed ASSERT leaves only this function, so the caller's loop still goes on to its next
  // text.
  ASSERT_EQ(members.has_value(), object) << "text: " << text;
  if (!members) return;
  const JsonScanner scan(text);
  Json rebuilt = Json::object();
  for (const JsonScanner::Member& member : *members) {
    const std::optional<Json> value = LibraryParse(std::string(scan.Text(member.Value)));
    ASSERT_TRUE(value) << "member " << member.Key << " of " << text;
    // Assigning by key lets a later duplicate replace an earlier one: {"a":1,"a":2} sets "a" to 1
    // and then to 2, which is what the library's tree holds.
    rebuilt[member.Key] = *value;
  }
  // ordered_json compares members in sequence, so this checks the order of the keys as well as
  // their values.
  EXPECT_EQ(rebuilt, *library) << text;
}

TEST(JsonScanner, AcceptsWhatTheLibraryParsesToAnObject) {
  // The mark counts only when it is whole and stands first. The table therefore also tries its
  // first one and two bytes alone, and the full mark after a space.
  const std::string bom = "\xEF\xBB\xBF";
  // Texts with a NUL inside are built with an explicit length, since a bare literal would end at
  // the NUL. The long runs of nines sit on either side of the range of a double: 300 nines stay
  // below about 1.8e308, while 309 nines are close to 1e309 and overflow.
  const std::vector<std::string> texts = {
      "{}", " {} ", "\t\r\n{}\n", bom + "{}", bom + " {\"a\":1}", "\xEF\xBB{}", "\xEF{}", " " + bom + "{}",
      "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":[1,2,{\"c\":null}]},\"d\":true,\"e\":false}", "[]", "\"x\"", "1", "null",
      "", " ", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1 \"b\":2}", "{\"a\":[1,]}",
      "{\"a\":[,1]}", "{\"a\":1}}", "{\"a\":1} x", "{\"a\":1}\f", "\f{}", "{\"a\":1}\v", "{} {}",
      // The library takes a NUL byte for the end of the text.
      std::string("{}\0", 3), std::string("{} \0 x", 6), std::string("{\0}", 3),
      // Numbers.
      "{\"n\":0}", "{\"n\":-0}", "{\"n\":01}", "{\"n\":-}", "{\"n\":1.}", "{\"n\":.5}", "{\"n\":1e}", "{\"n\":1e+}",
      "{\"n\":1E-2}", "{\"n\":+1}", "{\"n\":1e309}", "{\"n\":-1e309}", "{\"n\":1e-400}",
      "{\"n\":1.7976931348623157e308}", "{\"n\":1.7976931348623159e308}", "{\"n\":18446744073709551615}",
      "{\"n\":18446744073709551616}",
      "{\"n\":-9223372036854775808}", "{\"n\":-9223372036854775809}", "{\"n\":" + std::string(300, '9') + "}",
      "{\"n\":" + std::string(309, '9') + "}", "{\"n\":-" + std::string(400, '9') + "}", "{\"n\":0x10}",
      "{\"n\":1.5e3x}", "{\"n\":Infinity}", "{\"n\":NaN}",
      // Literals.
      "{\"t\":true}", "{\"t\":tru}", "{\"t\":truex}", "{\"t\":nul}", "{\"t\":True}", "{\"t\":falsey}",
      // Strings.
      "{\"s\":\"\"}", "{\"s\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"}", "{\"s\":\"\\x\"}", "{\"s\":\"\\u00e9\"}",
      "{\"s\":\"\\u00E9\\u0000\"}", "{\"s\":\"\\u00g9\"}", "{\"s\":\"\\u12\"}", "{\"s\":\"\\ud83d\\ude00\"}",
      "{\"s\":\"\\ud83d\"}", "{\"s\":\"\\ude00\"}", "{\"s\":\"\\ud83d\\u0041\"}", "{\"s\":\"\\ud83dx\"}",
      "{\"s\":\"\\ud83d\\\"}", "{\"s\":\"tab\there\"}", "{\"s\":\"nl\nhere\"}", std::string("{\"s\":\"nul\0\"}", 11),
      "{\"s\":\"\x7F\"}", "{\"s\":\"unterminated}", "{\"s\":\"a\\\"}", "{\"\\u0061\":1}",
      // UTF-8.
      "{\"s\":\"\xC3\xA9\"}", "{\"s\":\"\xC0\x80\"}", "{\"s\":\"\xC1\xBF\"}", "{\"s\":\"\xC2\"}",
      "{\"s\":\"\xE0\x80\x80\"}",
      "{\"s\":\"\xE0\xA0\x80\"}", "{\"s\":\"\xED\x9F\xBF\"}", "{\"s\":\"\xED\xA0\x80\"}", "{\"s\":\"\xEF\xBF\xBF\"}",
      "{\"s\":\"\xF0\x8F\xBF\xBF\"}", "{\"s\":\"\xF0\x90\x80\x80\"}", "{\"s\":\"\xF4\x8F\xBF\xBF\"}",
      "{\"s\":\"\xF4\x90\x80\x80\"}", "{\"s\":\"\xF5\x80\x80\x80\"}", "{\"s\":\"\x80\"}", "{\"s\":\"\xFF\"}",
      "{\"s\":\"\xE3\x81\"}", "{\"s\":\"\xE3\x81\x82\"}", "{\xC3\xA9:1}", "{\"a\":1,\"\xC3\xA9\":2}",
  };
  for (const std::string& text : texts) ExpectAgreement(text);
}

// Random documents, then random damage to them: whatever the bytes, the
// scanner and the library agree.
TEST(JsonScanner, AgreesWithTheLibraryOnRandomAndDamagedTexts) {
  // The seed is fixed and the numbers are reduced with a plain remainder, so a failing round comes
  // back on the next run.
  std::mt19937 rng(20261218);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> scalars = {"0", "-1", "12.5", "1e3", "-0.0e-5", "9223372036854775808",
                                            "true", "false", "null", "\"\"", "\"x\\u00e9y\"", "\"\\ud83d\\ude00\"",
                                            "\"\xE6\x97\xA5\xE6\x9C\xAC\"", "\"a\\nb\\\"\""};
  const std::vector<std::string> keys = {"\"sources\"", "\"pattern\"", "\"app\"", "\"k\"", "\"\\u0070attern\"", "\"\""};
  const std::vector<std::string> spaces = {"", " ", "\n", "\t", "\r\n  "};
  // A std::function, because the lambda has to call itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3 only scalars are chosen, which is what ends the recursion.
    const size_t kind = depth > 3 ? 2 : pick(3);
    if (kind == 2) return scalars[pick(scalars.size())];
    std::string out = kind == 0 ? "{" : "[";
    // Zero is among the choices, so empty arrays and objects turn up too.
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += "," + spaces[pick(spaces.size())];
      if (kind == 0) out += keys[pick(keys.size())] + spaces[pick(spaces.size())] + ":";
      out += spaces[pick(spaces.size())] + value(depth + 1);
    }
    return out + (kind == 0 ? "}" : "]");
  };
  // Characters that carry meaning in JSON, together with control bytes and pieces of UTF-8
  // sequences. The length 40 brings the closing NUL into the pool.
  const std::string damage = std::string("{}[],:\"\\ -+.0123456789eEtrufalsn\x01\x7F\x80\xC3\xA9\xED\xF4\0", 40);
  // A round compares one intact text and three damaged ones, 16,000 comparisons in total.
  for (int round = 0; round < 4000; ++round) {
    std::string text = spaces[pick(spaces.size())] + "{" + keys[pick(keys.size())] + ":" + value(0);
    for (size_t i = pick(4); i > 0; --i) text += "," + keys[pick(keys.size())] + ":" + value(1);
    text += "}" + spaces[pick(spaces.size())];
    ExpectAgreement(text);
    for (int hit = 0; hit < 3; ++hit) {
      std::string damaged = text;
      // The position may be one past the last byte. An insertion then appends, while erasing and
      // overwriting leave the text as it was.
      const size_t at = pick(damaged.size() + 1);
      switch (pick(3)) {
        case 0: damaged.insert(at, 1, damage[pick(damage.size())]); break;
        case 1: if (at < damaged.size()) damaged.erase(at, 1); break;
        default: if (at < damaged.size()) damaged[at] = damage[pick(damage.size())]; break;
      }
      ExpectAgreement(damaged);
    }
  }
}

// Nesting is counted in arrays and objects, not in brackets inside strings;
// a text past the limit is refused however it goes on.
TEST(JsonScanner, RefusesNestingPastTheLimit) {
  // The root object is the first level and the arrays add depth - 1 more. nested(4) is
  // {"a":[[["[[{"]]]}, which has four levels; counting the quoted brackets would make it seven.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[') + "\"[[{\"" +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(JsonScanner::RootMembers(nested(4), 4));
  EXPECT_FALSE(JsonScanner::RootMembers(nested(5), 4));
  EXPECT_TRUE(JsonScanner::RootMembers(nested(5)));
  // An empty array or object is a level too.
  EXPECT_TRUE(JsonScanner::RootMembers("{\"a\":[[[]]]}", 4));
  // The root, three arrays and the empty object make five levels, one more than allowed.
  EXPECT_FALSE(JsonScanner::RootMembers("{\"a\":[[[{}]]]}", 4));
  EXPECT_FALSE(JsonScanner::RootMembers("{}", 0));
  // The brackets are never closed, so a refusal is right at any limit. A scan that used stack for
  // each of the 1,048,576 brackets could crash here instead of returning.
  EXPECT_FALSE(JsonScanner::RootMembers("{\"a\":" + std::string(1u << 20, '['), 64));
}

TEST(JsonScanner, ReadsStringsAndIntegersAsTheLibraryDoes) {
  const std::string text =
      R"({"s":["", "plain", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u3042\ud83d\ude00", "mixed \u0041 and \\u0041"],)"
      R"("n":[0, -0, 42, -42, 9223372036854775807, 9223372036854775808, -9223372036854775808,)"
      R"( -9223372036854775809, 18446744073709551615, 18446744073709551616, 1.0, 1e2, -5E-1, "7", null, true,)"
      R"( [1], {}]})";
  const std::optional<std::vector<JsonScanner::Member>> members = JsonScanner::RootMembers(text);
  ASSERT_TRUE(members);
  const Json library = Json::parse(text);
  const JsonScanner scan(text);
  size_t i = 0;
  scan.ForEachElement((*members)[0].Value, [&](JsonScanner::Span s) {
    EXPECT_EQ(scan.String(s), library["s"][i].get<std::string>()) << i;
    ++i;
  });
  // Without this count, a walk that stopped early or made no calls would pass unnoticed.
  EXPECT_EQ(i, library["s"].size());
  i = 0;
  scan.ForEachElement((*members)[1].Value, [&](JsonScanner::Span n) {
    const Json& v = library["n"][i];
    // Stays empty for whatever is no 64-bit signed integer: 1.0 and 1e2, "7", null, and
    // -9223372036854775809, which the library holds as a double.
    std::optional<int64_t> expected;
    // Unsigned has to be tested first, because is_number_integer is true for unsigned values as
    // well. Read as int64_t, 18446744073709551615 would turn into -1 instead of counting as out of
    // range.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) expected = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      expected = v.get<int64_t>();
    }
    EXPECT_EQ(scan.Int64(n), expected) << scan.Text(n);
    ++i;
  });
  EXPECT_EQ(i, library["n"].size());
}

TEST(JsonScanner, WalksMembersWithDecodedKeysInTextOrder) {
  const std::string text = R"({"a" : 1 , "\u0062" :{"x":[{"y":"}"}]}, "a":"two"})";
  const auto members = JsonScanner::RootMembers(text);
  ASSERT_TRUE(members);
  // Both members named "a" are listed; RootMembers leaves the choice between duplicates to its
  // caller.
  ASSERT_EQ(members->size(), 3u);
  const JsonScanner scan(text);
  EXPECT_EQ((*members)[0].Key, "a");
  EXPECT_EQ(scan.Text((*members)[0].Value), "1");
  EXPECT_EQ((*members)[1].Key, "b");
  // The span leaves out the space around the value, and the brace inside the string "}" does not
  // end the object.
  EXPECT_EQ(scan.Text((*members)[1].Value), R"({"x":[{"y":"}"}]})");
  EXPECT_EQ(scan.Text((*members)[2].Value), R"("two")");
  std::vector<std::string> seen;
  scan.ForEachMember((*members)[1].Value, [&](std::string_view key, JsonScanner::Span v) {
    seen.push_back(std::string(key) + "=" + std::string(scan.Text(v)));
  });
  EXPECT_EQ(seen, std::vector<std::string>{R"(x=[{"y":"}"}])"});
  // The space between the brackets must not be taken for a member or an element.
  const std::string empty = R"({"o":{ },"a":[ ]})";
  const auto none = JsonScanner::RootMembers(empty);
  ASSERT_TRUE(none);
  const JsonScanner scan_empty(empty);
  int calls = 0;
  scan_empty.ForEachMember((*none)[0].Value, [&](std::string_view, JsonScanner::Span) { ++calls; });
  scan_empty.ForEachElement((*none)[1].Value, [&](JsonScanner::Span) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarnik::qor
