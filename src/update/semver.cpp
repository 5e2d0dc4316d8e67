/*
 * Reads semantic version text into SemVer and orders two versions by precedence. parse_semver
 * drops one leading "v", cuts build metadata at the first "+", then the pre-release at the first
 * "-" of what is left, and needs exactly three numbers to remain. Any broken rule answers nullopt,
 * never a partial version. is_newer_version parses both texts and says true only when both parse
 * and compare ranks the candidate strictly higher.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace quenby::update {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits only, no leading zero unless it is "0", fitting 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
    // Leading zeros are refused before parsing: "0" passes, while "01" and "007" do not.
    // from_chars reports out of range above 18446744073709551615, so "18446744073709551616" gives
    // nullopt.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Always yields at least one part and keeps empty ones: "1..2" gives "1", "" and "2", and "" gives
// one empty part. The callers' checks then refuse the empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.size() > kMaxVersionLength) return std::nullopt;
    if (text.starts_with('v')) text.remove_prefix(1);
    SemVer version;
    // Build metadata is cut off first, so a "-" inside it, as in "1.0.0+build-5", is not read as
    // the start of a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (std::string_view part : split(build, '.')) {
            if (!is_identifier(part)) return std::nullopt;
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return std::nullopt;
            // An all-digit identifier must also be a valid number, so "01" fails. A mixed one such
            // as "0a" only has to be an identifier.
            if (is_digits(part) && !read_number(part)) return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const std::vector<std::string_view> core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = read_number(core[0]);
    const auto minor = read_number(core[1]);
    const auto patch = read_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // With "1.0.0-rc.1" against "1.0.0", false <=> true is less, so the pre-release ranks lower.
    // Two releases with the same numbers compare equal.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above every pre-release of the same numbers.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        const bool x_number = is_digits(x);
        const bool y_number = is_digits(y);
        if (x_number && y_number) {
            // Without leading zeros, a longer number is a larger one.
            if (auto order = x.size() <=> y.size(); order != 0) return order;
            // Here both have equal length, so text order is number order. "10" against "9" was
            // already decided by length; "12" against "19" is decided here.
            if (auto order = x.compare(y) <=> 0; order != 0) return order;
        } else if (x_number != y_number) {
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = x.compare(y) <=> 0; order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so "alpha" against "alpha.1" is less: one identifier
    // against two.
    return a.prerelease.size() <=> b.prerelease.size();
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto a = parse_semver(candidate);
    const auto b = parse_semver(current);
    // Build metadata plays no part, so "1.0.0+a" is not newer than "1.0.0+b".
    return a && b && compare(*a, *b) == std::strong_ordering::greater;
}

}  // namespace quenby::update
