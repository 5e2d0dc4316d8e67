// The JSON writer and the strict reader that every data file goes through.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "store/json_text.h"
#include "store/settings.h"

using quenby::store::float_to_json;
using quenby::store::Json;
using quenby::store::JsonStyle;
using quenby::store::parse_json_text;
using quenby::store::write_json;

namespace {

// One row of the writer table: a label that is streamed into failure messages, the value to write,
// and the exact text expected from each of the two styles.
struct WriteCase {
    const char* name;
    Json value;
    std::string indented;
    std::string compact;
};

// Keys are added in the order name, list, empty, inner, which is not sorted, so the expected texts
// show that the writer keeps insertion order.
TEST(JsonWriter, WritesTheIndentedAndCompactForms) {
    Json nested = Json::object();
    nested["name"] = "x";
    nested["list"] = Json::array({1, Json::array({true, nullptr}), Json::object()});
    nested["empty"] = Json::array();
    nested["inner"] = Json::object({{"a", false}});

    // The indented form uses two spaces per level and ": " after a key, while an empty array or
    // object stays "[]" or "{}" on one line in both styles. Every float keeps a fraction or an
    // exponent, so 2.0 is written "2.0" and never reads back as the integer 2. The largest uint64
    // value is written in full.
    const WriteCase cases[] = {
        {"empty array", Json::array(), "[]", "[]"},
        {"empty object", Json::object(), "{}", "{}"},
        {"scalars", Json::array({true, false, nullptr, "s"}),
         "[\n  true,\n  false,\n  null,\n  \"s\"\n]", "[true,false,null,\"s\"]"},
        {"nested, in insertion order", nested,
         "{\n"
         "  \"name\": \"x\",\n"
         "  \"list\": [\n"
         "    1,\n"
         "    [\n"
         "      true,\n"
         "      null\n"
         "    ],\n"
         "    {}\n"
         "  ],\n"
         "  \"empty\": [],\n"
         "  \"inner\": {\n"
         "    \"a\": false\n"
         "  }\n"
         "}",
         R"({"name":"x","list":[1,[true,null],{}],"empty":[],"inner":{"a":false}})"},
        {"integers", Json::array({std::uint64_t{18446744073709551615u}, std::int64_t{-42}, 0}),
         "[\n  18446744073709551615,\n  -42,\n  0\n]", "[18446744073709551615,-42,0]"},
        {"floats keep a fraction", Json::array({0.5, 2.0, -0.0, 1e20, 1e-7}),
         "[\n  0.5,\n  2.0,\n  -0.0,\n  1e+20,\n  1e-07\n]", "[0.5,2.0,-0.0,1e+20,1e-07]"},
    };
    // Each case is checked in both styles.
    for (const WriteCase& c : cases) {
        EXPECT_EQ(write_json(c.value, JsonStyle::Indented), c.indented) << c.name;
        EXPECT_EQ(write_json(c.value, JsonStyle::Compact), c.compact) << c.name;
    }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"Zoë 日本 😀", "\"Zoë 日本 😀\""},  // raw UTF-8, never \u escapes
    };
    for (const Case& c : cases) EXPECT_EQ(write_json(Json(c.in), JsonStyle::Compact), c.out) << c.in;
}

TEST(JsonWriter, RepairsBytesThatAreNotUtf8SoTheFileReadsBack) {
    // A lone continuation byte, a cut-off sequence, an overlong form, an encoded surrogate.
    const std::string broken = "a\x80" "b\xE6\x97" "c\xC0\xAF" "d\xED\xA0\x80";
    // The string is written, then read back through the strict reader. The reader refuses strings
    // that are not UTF-8, so this round trip only succeeds if the writer replaced every bad
    // sequence.
    const std::string text = write_json(Json::array({broken}), JsonStyle::Indented);
    const auto back = parse_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // One U+FFFD replaces each offending byte: one for the lone 0x80, two for the cut-off pair,
    // two for the overlong pair and three for the encoded surrogate.
    EXPECT_EQ((*back)[0].get<std::string>(),
              "a\uFFFD" "b\uFFFD\uFFFD" "c\uFFFD\uFFFD" "d\uFFFD\uFFFD\uFFFD");
}

TEST(FloatToJson, WritesTheShortestFormOfTheFloat) {
    struct Case {
        float value;
        const char* text;
    };
    // Each expected text is the shortest one that reads back to the same float. So 0.1f prints as
    // "0.1" and not as its longer exact expansion, 1/3 needs eight digits, and a whole value gains
    // ".0". The float with bit pattern 1 is the smallest subnormal.
    const Case cases[] = {
        {1.0f, "1.0"},           {0.5f, "0.5"},
        {0.1f, "0.1"},           {2.0f, "2.0"},
        {0.0f, "0.0"},           {1.0f / 3.0f, "0.33333334"},
        {0.7f, "0.7"},           {16777216.0f, "16777216.0"},
        {FLT_MAX, "3.4028235e+38"}, {std::bit_cast<float>(1u), "1e-45"},
    };
    for (const Case& c : cases) {
        // float_to_json only builds the Json value, and the compact writer produces the text, so
        // each case covers both steps.
        EXPECT_EQ(write_json(float_to_json(c.value), JsonStyle::Compact), c.text) << c.text;
    }
}

TEST(FloatToJson, EveryFloatReadsBackToItselfAndIsNoLongerThanItsShortestForm) {
    // A fixed seed makes every run draw the same 100000 bit patterns, so any failure can be
    // reproduced.
    std::mt19937 random(20240501);
    for (int i = 0; i < 100000; ++i) {
        // Reinterpreting random 32-bit words reaches subnormals, both zeros and every exponent,
        // not only values in a narrow range.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        // NaN and the infinities are skipped, since JSON has no text for them.
        if (!std::isfinite(value)) continue;
        const std::string text = write_json(float_to_json(value), JsonStyle::Compact);
        const float back = std::strtof(text.c_str(), nullptr);
        // Bit patterns are compared rather than float values, so a -0.0 that came back as 0.0
        // would fail.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
        char shortest[32];
        // std::to_chars with no precision gives the shortest round-trip text. The writer may
        // exceed it by at most two characters: 16777216.0f gives "16777216" (8 characters) from
        // to_chars and "16777216.0" (10 characters) from the writer.
        const auto end = std::to_chars(shortest, shortest + sizeof(shortest), value).ptr;
        ASSERT_LE(text.size(), static_cast<std::size_t>(end - shortest) + 2) << text;
    }
}

TEST(JsonReader, ReadsOneValueStrictly) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // The reader accepts exactly one value with only white space around it. A key repeated within
    // one object is refused at any depth, while equal keys in separate objects are allowed. A
    // byte-order mark, comments, trailing commas, numbers beyond double range, lone surrogate
    // escapes and any NUL byte are all refused.
    const Case cases[] = {
        {"array", "[]", true},
        {"white space around", " \r\n\t[1] \n\t\r ", true},
        {"equal keys in different objects", R"([{"a":1},{"a":2}])", true},
        {"equal keys at different levels", R"({"a":{"a":1},"b":{"a":2}})", true},
        {"empty text", "", false},
        {"only white space", " \n ", false},
        {"text after the value", "[] x", false},
        {"a second value", "{} {}", false},
        {"duplicate key", R"({"a":1,"a":1})", false},
        {"duplicate key nested", R"([{"b":{"c":1,"c":2}}])", false},
        {"byte-order mark", "\xEF\xBB\xBF[]", false},
        {"comment", "[] // note", false},
        {"trailing comma", "[1,]", false},
        {"not JSON", "settings", false},
        {"string not UTF-8", "[\"\xFF\"]", false},
        {"number beyond double", "[1e400]", false},
        {"lone surrogate escape", R"(["\ud800"])", false},
        {"NUL after the value", std::string("{\"ice\":true}\0", 13), false},
        {"NUL and text after the value", std::string("{\"ice\":true}\0garbage", 20), false},
        {"NUL before white space", std::string("[]\0 ", 4), false},
        {"NUL inside a string", std::string("[\"a\0\"]", 6), false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_json_text(c.text).ok(), c.readable) << c.name;
}

TEST(JsonReader, NamesTheRepeatedKey) {
    // The error text must contain the repeated key, so the user can find it in the file.
    const auto result = parse_json_text(R"({"micVolume":1,"micVolume":2})");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("micVolume"), std::string::npos) << result.error();
}

// With key rules, only the listed keys of the objects the rules describe must not repeat.
TEST(JsonReader, KeyRulesCheckOnlyTheKeysTheyList) {
    using quenby::store::KeyRules;
    // item lists only "id". rules lists "name", and also "items" and "one", whose values are read
    // under item.
    const KeyRules item{{{"id"}}};
    const KeyRules rules{{{"name"}, {"items", &item}, {"one", &item}}};
    struct Case {
        const char* text;
        bool readable;
    };
    // The rules act only where they reach. A repeated unlisted "x" passes, and a "name" inside an
    // unlisted member goes unchecked. The item rules reach through the arrays under "items", even
    // nested ones, and into the object under "one", but not one level below it.
    const Case cases[] = {
        {R"({"name":1,"name":2})", false},
        {R"({"x":1,"x":2,"name":1})", true},
        {R"({"x":{"name":1,"name":2}})", true},
        {R"({"name":{"x":1,"x":2}})", true},
        {R"({"items":[{"id":1,"x":1,"x":1},{"id":2}]})", true},
        {R"({"items":[{"id":1},{"id":2,"id":3}]})", false},
        {R"({"items":[[{"id":2,"id":3}]]})", false},
        {R"({"one":{"id":1,"id":1}})", false},
        {R"({"one":{"x":{"id":1,"id":1}}})", true},
        {R"([{"name":1,"name":2}])", false},  // an array hands the rules to its elements
        {R"({"x":1,"x":2} x)", false},
    };
    // Text after the value is still refused under rules, as the last case shows.
    for (const Case& c : cases) EXPECT_EQ(parse_json_text(c.text, rules).ok(), c.readable) << c.text;
    // Without rules every key of every object is checked.
    EXPECT_FALSE(parse_json_text(R"({"x":{"a":1,"a":2}})").ok());
    // The settings rules do not reach into "x", which they do not list, so its repeated "a"
    // passes, while a repeated top-level "ice" is refused.
    EXPECT_TRUE(parse_json_text(R"({"x":{"a":1,"a":2}})", quenby::store::settings_key_rules()).ok());
    EXPECT_FALSE(parse_json_text(R"({"ice":true,"ice":true})", quenby::store::settings_key_rules()).ok());
}

// The value read with rules holds what the rules read, in the text's order, and leaves out the
// members they skip; the depth limit counts only what is read.
TEST(JsonReader, KeyRulesLeaveSkippedMembersOut) {
    using quenby::store::KeyRules;
    const KeyRules item{{{"id"}}};
    // every has no listed keys and its flag set. The "all" cases show that its object is kept
    // whole and that a duplicate key nested anywhere inside it is refused.
    const KeyRules every{{}, true};
    // "free" is listed with no rules of its own. Its value is kept whole and unchecked, and for a
    // repeated key the later value wins, as in "a":2.
    const KeyRules rules{{{"name"}, {"items", &item}, {"free"}, {"all", &every}}};
    struct Case {
        std::string text;
        std::size_t depth;
        const char* read;  // compact, or nullptr when refused
    };
    // These are 1000 nested arrays. Inside the skipped member "x" they do not count against a
    // depth limit of 2, but at the top level they are refused.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    // Skipped members are dropped from the result: "x" and "y" in the first case, and "x" in each
    // item, even the one holding a duplicate. {"items":[[[1]]]} has depth 4 (the object plus three
    // arrays), so it passes at 4 and is refused at 3. {"name":[[]]} has depth 3 and is refused at
    // 2.
    const Case cases[] = {
        {R"({"x":1,"name":"n","y":{"a":[1]}})", 5, R"({"name":"n"})"},
        {R"({"items":[{"x":1,"id":2},{"id":3,"x":{"x":1,"x":2}}],"name":0})", 5,
         R"({"items":[{"id":2},{"id":3}],"name":0})"},
        {R"({"free":{"a":1,"a":2,"b":[true,null]}})", 5, R"({"free":{"a":2,"b":[true,null]}})"},
        {R"({"all":{"a":1,"b":[1.5,"s"]}})", 5, R"({"all":{"a":1,"b":[1.5,"s"]}})"},
        {R"({"all":{"a":{"x":1,"x":1}}})", 5, nullptr},
        {R"({"x":)" + deep + R"(,"name":1})", 2, R"({"name":1})"},
        {R"({"items":[[[1]]]})", 4, R"({"items":[[[1]]]})"},
        {R"({"items":[[[1]]]})", 3, nullptr},
        {R"({"name":[[]]})", 2, nullptr},
        {"[" + deep + "]", 2, nullptr},
    };
    for (const Case& c : cases) {
        const auto read = parse_json_text(c.text, rules, c.depth);
        // A null expected text marks a case that must be refused.
        if (!c.read) {
            EXPECT_FALSE(read.ok()) << c.text.substr(0, 80);
            continue;
        }
        // The test uses ASSERT here so that *read is never dereferenced after a failed read.
        ASSERT_TRUE(read.ok()) << c.text.substr(0, 80) << ": " << read.error();
        // Comparing the compact text checks member order and the dropped members exactly.
        EXPECT_EQ(write_json(*read, JsonStyle::Compact), c.read) << c.text.substr(0, 80);
    }
}

// Without rules the depth limit counts every array and object, and a text nested deeper is
// refused however long it is.
TEST(JsonReader, TheDepthLimitCountsEveryLevel) {
    struct Case {
        std::string text;
        std::size_t depth;
        bool readable;
    };
    // Depth counts every array and object. "1" has depth 0 and passes at 0, while "[]" has depth 1
    // and is refused at 0. [[1],{"a":[]}] reaches 3 and is refused at 2, and brackets inside
    // strings do not count. The limit is inclusive: 32 levels pass at 32, and 33 are refused.
    const Case cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[[1],{\"a\":1}]", 2, true},
        {"[[1],{\"a\":[]}]", 2, false},
        {"[{\"a\":[1]}]", 2, false},
        {"[\"[[[[\"]", 1, true},
        {std::string(1 << 20, '['), 32, false},
        {std::string(32, '[') + std::string(32, ']'), 32, true},
        {std::string(33, '[') + std::string(33, ']'), 32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json_text(c.text, c.depth).ok(), c.readable) << c.text.substr(0, 40) << " " << c.depth;
    }
    const auto deep = parse_json_text(std::string(40, '[') + std::string(40, ']'), 32);
    ASSERT_FALSE(deep.ok());
    // The error message names the limit that was crossed.
    EXPECT_NE(deep.error().find("deeper than 32"), std::string::npos) << deep.error();
}

}  // namespace
