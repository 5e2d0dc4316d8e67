// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata
// after "+") and their order of precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty: a release
    std::string build;                    // kept, but never part of the order
};

// No real version is longer; a longer text is not a version.
inline constexpr std::size_t kMaxVersionLength = 128;

// Reads a version strictly, at most kMaxVersionLength characters: numbers without leading zeros that fit 64 bits, identifiers of
// ASCII letters, digits and "-", numeric pre-release identifiers without leading zeros. A single
// leading "v" ("v1.2.0"), as release tags are often written, is accepted.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: the three numbers in turn; a pre-release below its release; pre-release
// identifiers compared one by one (numbers by value and below texts, texts by ASCII order, a
// shorter list below a longer one that it begins). Build metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True when `candidate` is a semantic version of higher precedence than `current`; false when
// either is not a semantic version.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace quenby::update
