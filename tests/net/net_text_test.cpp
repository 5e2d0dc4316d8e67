// The diagnosis's pure pieces: host and port splitting, the URI-part check, tokens, the
// OPTIONS request and the reply's wire form.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "net/net_probe.h"

namespace quenby::net {
namespace {

// The cases show the rule. A trailing ":" followed by digits (leading zeros allowed, at most one
// '+' before them) whose value fits 0..65535 splits off a port, so "00080" gives 80. Anything
// else, and any string with more than one colon, stays whole with the default port.
TEST(SplitHostPort, SplitsOnlyAtAValidTrailingPort) {
    struct Case {
        std::string domain;
        std::uint16_t default_port;
        std::string host;
        std::uint16_t port;
    };
    const std::vector<Case> cases{
        {"sip.example.org", 5060, "sip.example.org", 5060},
        {"sip.example.org:5080", 5060, "sip.example.org", 5080},
        {"sip.example.org:+5080", 5060, "sip.example.org", 5080},
        {"sip.example.org:0", 5061, "sip.example.org", 0},
        {"sip.example.org:65535", 5060, "sip.example.org", 65535},
        {"sip.example.org:65536", 5060, "sip.example.org:65536", 5060},
        {"sip.example.org:", 5060, "sip.example.org:", 5060},
        {"sip.example.org:+", 5060, "sip.example.org:+", 5060},
        {"sip.example.org:++5", 5060, "sip.example.org:++5", 5060},
        {"sip.example.org:-5", 5060, "sip.example.org:-5", 5060},
        {"sip.example.org:50a", 5060, "sip.example.org:50a", 5060},
        {"sip.example.org:99999999999999999999", 5060, "sip.example.org:99999999999999999999", 5060},
        {"::1", 5060, "::1", 5060},
        {"[::1]:5070", 5061, "[::1]:5070", 5061},
        {"2001:db8::1", 5060, "2001:db8::1", 5060},
        {"", 5060, "", 5060},
        {"127.0.0.1:00080", 5060, "127.0.0.1", 80},
    };
    for (const Case& c : cases) {
        const auto [host, port] = split_host_port(c.domain, c.default_port);
        EXPECT_EQ(host, c.host) << c.domain;
        EXPECT_EQ(port, c.port) << c.domain;
    }
}

// The cases show what is refused: empty text, ASCII controls, DEL, spaces, Unicode white space and
// C1 controls, '<', '>', '"' and bytes that are not UTF-8. Other UTF-8 is allowed, as are ':',
// '+', '-' and '.'.
TEST(IsSafeUriPart, RefusesBlanksControlsAndDelimiters) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"alice", true},
        {"sip.example.org:5080", true},
        {"J\xC3\xBCrgen", true},  // ü
        {"+49-30-1234", true},
        {"", false},
        {"al ice", false},
        {"alice\t", false},
        {"alice\r\nVia: x", false},
        {std::string("al\0ice", 6), false},
        {"al\x7F" "ice", false},
        {"al\xC2\x85ice", false},      // U+0085
        {"al\xC2\xA0ice", false},      // U+00A0
        {"al\xC2\x9Fice", false},      // U+009F, a C1 control
        {"al\xE1\x9A\x80ice", false},  // U+1680
        {"al\xE2\x80\x8Aice", false},  // U+200A
        {"al\xE2\x80\xA8ice", false},  // U+2028
        {"al\xE2\x80\xAFice", false},  // U+202F
        {"al\xE2\x81\x9Fice", false},  // U+205F
        {"al\xE3\x80\x80ice", false},  // U+3000
        {"al\xE2\x80\x8Bice", true},   // U+200B is not white space
        {"<alice", false},
        {"alice>", false},
        {"al\"ice", false},
        {"al\xFFice", false},  // not UTF-8
    };
    for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_uri_part(text), safe) << text;
}

// The nanoseconds become eight lowercase hex digits (999,999,999 is 0x3b9ac9ff), followed by the
// counter in at least four hex digits. The counter grows as needed: 0x12345 gives 13 characters
// and 0xFFFFFFFF gives 16, so tokens are never shorter than 12.
TEST(ProbeToken, HexDigitsOfNanosecondsThenTheCounter) {
    EXPECT_EQ(format_probe_token(5, 0), "000000050000");
    EXPECT_EQ(format_probe_token(999'999'999, 0xABCD), "3b9ac9ffabcd");
    EXPECT_EQ(format_probe_token(0, 0x12345), "0000000012345");
    EXPECT_EQ(format_probe_token(0, 0xFFFFFFFF), "00000000ffffffff");

    const std::string token = probe_token();
    ASSERT_GE(token.size(), 12u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

// 8 threads each make 500 tokens. All 4,000 must be distinct even when calls overlap.
TEST(ProbeToken, OverlappingCallsGetDifferentTokens) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> tokens(kThreads);
    {
        // The jthreads join when this block ends, so every vector is complete before the set is
        // built. Each thread writes only its own vector.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&tokens, t] {
                for (int i = 0; i < kEach; ++i) tokens[t].push_back(probe_token());
            });
        }
    }
    std::set<std::string> unique;
    for (const auto& list : tokens) unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ElapsedMs, WholeMillisecondsAndNeverNegative) {
    const auto now = std::chrono::steady_clock::now();
    // A time in the future gives 0 rather than wrapping.
    EXPECT_EQ(elapsed_ms(now + std::chrono::hours(1)), 0u);
    const std::uint32_t ms = elapsed_ms(now - std::chrono::milliseconds(1500));
    EXPECT_GE(ms, 1500u);
    EXPECT_LT(ms, 60'000u);
    // 50 days do not fit 32 bits of milliseconds.
    EXPECT_EQ(elapsed_ms(now - std::chrono::hours(24 * 50)), 4294967295u);
}

TEST(OptionsRequest, TenLinesEndedByCrLf) {
    // The token appears in three places: after the branch prefix z9hG4bK, as the From tag and as
    // the Call-ID. The domain fills the Request-URI and both From and To. The local address fills
    // only the Via.
    const std::string request = options_request("sip.example.org:5080", "alice", "127.0.0.1:40000", "0000000500ab");
    EXPECT_EQ(request,
              "OPTIONS sip:sip.example.org:5080 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK0000000500ab;rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@sip.example.org:5080>;tag=0000000500ab\r\n"
              "To: <sip:alice@sip.example.org:5080>\r\n"
              "Call-ID: 0000000500ab\r\n"
              "CSeq: 1 OPTIONS\r\n"
              "User-Agent: Quenby\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// Only an IPv4 address, or an IPv6 address in brackets, followed by ":" and a decimal port up to
// 65535 is accepted, and to_string gives the same text back. Unlike split_host_port, a '+' before
// the port is refused.
TEST(SocketAddressText, NumericFormsOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"1.1.1.1:443", "1.1.1.1:443"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]:443", "[::1]:443"},
        {"[2001:db8::5]:5061", "[2001:db8::5]:5061"},
        {"::1:443", std::nullopt},
        {"[1.1.1.1]:443", std::nullopt},
        {"1.1.1.1", std::nullopt},
        {"1.1.1.1:", std::nullopt},
        {"1.1.1.1:65536", std::nullopt},
        {"1.1.1.1:+443", std::nullopt},
        {"one.one.one.one:443", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto address = parse_socket_address(text);
        // The ASSERT ends the loop on a mismatch, so *expected is never read when it is empty.
        ASSERT_EQ(address.has_value(), expected.has_value()) << text;
        if (address) {
            EXPECT_EQ(address->to_string(), *expected);
        }
    }
}

TEST(WireForm, CompactWithKeysInOrderAndNullMilliseconds) {
    NetProbeResult result;
    result.internet = {true, 0};
    // The fields are, in order: account, server, resolved, reachable, ms.
    result.services.push_back({"alice@sip.example.org:5080", "sip.example.org", true, true, 42});
    result.services.push_back({"bob@nowhere.invalid", "nowhere.invalid", false, false, std::nullopt});
    // No spaces appear, keys keep a fixed order, an empty ms is written as null, and 0 stays a
    // number.
    EXPECT_EQ(to_wire_json(result),
              R"({"internet":{"reachable":true,"ms":0},"services":[)"
              R"({"account":"alice@sip.example.org:5080","server":"sip.example.org","resolved":true,"reachable":true,"ms":42},)"
              R"({"account":"bob@nowhere.invalid","server":"nowhere.invalid","resolved":false,"reachable":false,"ms":null}]})");

    EXPECT_EQ(to_wire_json(NetProbeResult{}), R"({"internet":{"reachable":false,"ms":null},"services":[]})");
}

TEST(InternetTargets, TheBuildsThreePublicResolvers) {
    // The default build setting; a build may replace it, so only its form is fixed here.
    for (const std::string& target : internet_targets()) {
        EXPECT_TRUE(parse_socket_address(target).has_value()) << target;
    }
    EXPECT_FALSE(internet_targets().empty());
}

}  // namespace
}  // namespace quenby::net
