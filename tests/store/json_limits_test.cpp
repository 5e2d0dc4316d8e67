// The bounds on outside JSON: nesting is counted outside strings only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/json_limits.h"

namespace store = quenby::store;

namespace {

TEST(JsonLimits, NestingDepthCountsOnlyStructure) {
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"1", 0},
        {"\"[[[[\"", 0},
        {"[]", 1},
        {"{\"a\":[1,{\"b\":[]}]}", 4},
        {"[\"\\\"[[[\", [1]]", 2},      // an escaped quote does not end the string
        {"[\"\\\\\", [[1]]]", 3},       // an escaped backslash does
        {"[[]][[[]]]", 3},
        {"]]]][", 1},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(store::json_nesting_depth(text, 100), depth) << text;
    EXPECT_EQ(store::json_nesting_depth(std::string(1000, '['), 10), 11u);
}

TEST(JsonLimits, BoundedParseRefusesLargeOrDeepTexts) {
    EXPECT_TRUE(store::parse_json_bounded("[[1]]", 5, 2).ok());
    EXPECT_FALSE(store::parse_json_bounded("[[1]] ", 5, 2).ok());
    EXPECT_FALSE(store::parse_json_bounded("[[[1]]]", 100, 2).ok());
    EXPECT_FALSE(store::parse_json_bounded("[[1]", 100, 2).ok());
    EXPECT_TRUE(store::parse_json_bounded("[\"[[[[[[\"]", 100, 1).ok());
}

}  // namespace
