// Semantic-version order: what counts as a newer release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.h"
#include "update/semver.h"

namespace quenby::update {
namespace {

// Every pair is compared both ways: is_newer_version(a, b) must hold exactly when a comes later in
// the list, so equal versions are never newer. The list includes numeric identifiers compared as
// numbers (beta.2 before beta.11), uppercase before lowercase, and 2^64−1 as a major.
TEST(SemVer, PrecedenceFollowsTheRules) {
    // Each is lower than the next.
    const std::vector<std::string> ascending{
        "0.0.1",         "0.1.2",         "0.1.3-alpha",  "0.1.3-alpha.1", "0.1.3-alpha.beta", "0.1.3-beta",
        "0.1.3-beta.2",  "0.1.3-beta.11", "0.1.3-rc.1",   "0.1.3",         "0.1.4",            "0.1.10",
        "0.2.0",         "0.10.0",        "1.0.0-0",      "1.0.0-0.a",     "1.0.0-1",          "1.0.0-10",
        "1.0.0-A",       "1.0.0-a",       "1.0.0",        "2.0.0",         "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(is_newer_version(ascending[i], ascending[j]), i > j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

// The first argument is the candidate; build metadata counts for neither side and a leading "v" is
// dropped.
TEST(SemVer, BuildMetadataAndTheTagPrefixDoNotCount) {
    EXPECT_FALSE(is_newer_version("0.1.3+build.7", "0.1.3"));
    EXPECT_FALSE(is_newer_version("0.1.3", "0.1.3+build.7"));
    EXPECT_FALSE(is_newer_version("v0.1.3", "0.1.3"));
    EXPECT_TRUE(is_newer_version("v0.1.4", "0.1.3"));
    EXPECT_TRUE(is_newer_version("0.1.4-rc.1+exp.sha.5114f85", "0.1.3"));
}

// One past 2^64−1, leading zeros, empty identifiers and stray spaces are all refused, and a
// refused candidate is not newer even than 0.0.0.
TEST(SemVer, MalformedVersionsAreNeverNewer) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                             "1.2.3-a..b", "1.2.3+", "1.2.3-a b", "1.2.3-é", " 1.2.3", "1.2.3 ", "-1.2.3",
                             "1.2.x", "18446744073709551616.0.0", "V1.2.3", "vv1.2.3"}) {
        EXPECT_FALSE(parse_semver(text).has_value()) << text;
        EXPECT_FALSE(is_newer_version(text, "0.0.0")) << text;
    }
    // Hyphens inside identifiers are allowed, and "01" is accepted in build metadata though
    // refused in a prerelease.
    EXPECT_TRUE(parse_semver("1.2.3-x-y.0.z--1+a-b.01").has_value());
}

TEST(SemVer, TheRunningVersionIsASemanticVersion) {
    // The running version is fixed at "0.1.3", the same version the network tests expect in the
    // user agent.
    EXPECT_STREQ(config::kVersion, "0.1.3");
    EXPECT_TRUE(parse_semver(config::kVersion).has_value());
}

}  // namespace
}  // namespace quenby::update
