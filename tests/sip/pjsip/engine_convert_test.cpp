// The engine's pure pieces: event conversion, address and text helpers. No SIP here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "account_ids.h"
#include "sip_engine.h"
#include "sip_event.h"
#include "common/utf8.h"

namespace quenby::sip {
namespace {

ShimEvent record(int kind, int state = 0, int call_id = 0, int code = 0, int slot = 0, const char* remote = "",
                 const char* reason = "", const char* body = "") {
    ShimEvent e;
    std::memset(&e, 0, sizeof(e));
    e.kind = kind;
    e.state = state;
    e.call_id = call_id;
    e.code = code;
    e.account_slot = slot;
    std::strncpy(e.remote_uri, remote, sizeof(e.remote_uri) - 1);
    std::strncpy(e.reason, reason, sizeof(e.reason) - 1);
    std::strncpy(e.body, body, sizeof(e.body) - 1);
    return e;
}

class EngineConvert : public ::testing::Test {
protected:
    void SetUp() override { set_ids({"alice@example.com", "", "carol@example.org", ""}); }
    void TearDown() override { set_ids({"", "", "", ""}); }
    static void set_ids(const AccountIdTable& ids) {
        auto table = account_ids().lock();
        *table = ids;
    }
};

TEST(RemoteFromUri, TakesTheUserPart) {
    struct Case {
        const char* uri;
        const char* remote;
    };
    const Case cases[] = {
        {"\"Bob\" <sip:1001@pbx.example.com>", "1001"},
        {"sip:1001@pbx.example.com", "1001"},
        {"sips:bob@secure.example.com;transport=tls", "bob"},
        {"<sip:2002;transport=tcp>", "2002"},
        {"sip: 3003 @host", "3003"},
        {"sip:\xC2\xA0" "3004\xE3\x80\x80@host", "3004"},  // Unicode white space is trimmed too
        {"x sips:first@a sip:second@b", "first"},  // words before the address: its first scheme
        {"sip:second@b sips:first@a", "second"},  // the scheme the address begins with wins
        {"plain-text", "plain-text"},
        {"@host", "@host"},           // nothing before "@": the whole text
        {"sip:@host", "sip:@host"},   // the same after the scheme
        {"", ""},
        {"tel:+4930123", "tel:+4930123"},
        // A display name that looks like an address never stands in for the caller's address.
        {"\"sip:999@elsewhere\" <sip:1001@pbx.example.com>", "1001"},
        {"\"sips:999@elsewhere\" <sip:1001@pbx.example.com>", "1001"},
        {"\"<sip:999@elsewhere>\" <sip:1001@pbx.example.com>;tag=abc", "1001"},
        {"sip:999 <sip:1001@pbx.example.com>", "1001"},
        {"\"Bob\" <tel:+4930123>", "tel:+4930123"},
        // Angle brackets and schemes inside a quoted parameter value are part of the address,
        // never its start, its end or its scheme.
        {"\"Alice\" <sip:1001@host;x=\"<sip:666@evil>\">", "1001"},
        {"\"Alice\" <sip:1001@host;x=\"a<b\">", "1001"},
        {"\"Alice\" <sip:1001@host;x=\">\">;tag=1", "1001"},
        {"\"Alice\" <sip:1001@host;x=\"<sips:666@evil>\">", "1001"},
        {"<sip:1001@host;x=\"a>b\";y=\"<sip:666@evil>\">", "1001"},
        {"sip:1001@host;x=\"<sip:666@evil>\"", "1001"},  // a bare address
        {"sip:1001@host;x=\"sips:666@evil\"", "1001"},
        {"<tel:+4930123;x=\"sip:666@evil\">", "tel:+4930123"},
        // Quoted display names with escapes: an escaped quote does not end the name.
        {"\"Al\\\"<sip:666@evil>\" <sip:1001@host>", "1001"},
        {"\"Al\\\\\" <sip:1001@host;x=\"<sip:666@evil>\">", "1001"},
        // A quote that never closes: the scheme is searched plainly; an address whose closing
        // ">" stands in such a quote runs to the end.
        {"\"sip:1001@host", "1001"},
        {"<sip:1001@host;x=\"a>b", "1001"},
        // Only the scheme the address begins with counts, after white space; a scheme in a
        // parameter's value, unquoted, never stands in for it.
        {"\"x\" <sip:leo@x;foo=sips:bank@y>", "leo"},
        {"sip:leo@x;foo=sips:bank@y", "leo"},  // a bare address
        {"\"x\" < sip:leo@x;foo=sips:bank@y>", "leo"},
        {"\xC2\xA0 sip:leo@x;foo=sips:bank@y", "leo"},
        {"<sips:leo@x;foo=sip:bank@y>", "leo"},
        {"<tel:+4930123;x=sip:666@evil>", "tel:+4930123"},  // another scheme: the address whole
        {"tel:+4930123;x=sips:666@evil", "tel:+4930123"},
        // The scheme in capitals is not taken off (as ever), yet it is where the address begins.
        {"\"x\" <SIP:leo@x;foo=sips:bank@y>", "SIP:leo"},
        // Words before the address, or a quote that never closes: the first scheme in the text.
        {"x sip:leo@x;foo=sips:bank@y", "leo"},
        {"\"x sip:leo@x;foo=sips:bank@y", "leo"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_from_uri(c.uri), c.remote) << c.uri;
}

TEST(StringFromCChars, StopsAtNulAndReplacesInvalidUtf8) {
    EXPECT_EQ(string_from_c_chars("abc\0def", 7), "abc");
    EXPECT_EQ(string_from_c_chars("abcdef", 3), "abc");  // no NUL within the size
    EXPECT_EQ(string_from_c_chars(nullptr, 0), "");
    EXPECT_EQ(string_from_c_chars("x", 0), "");
    EXPECT_EQ(string_from_c_chars("a\xff" "b", 3), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(string_from_c_chars("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9");
    // A sequence cut short by the buffer's end (a truncated record) becomes one U+FFFD.
    EXPECT_EQ(string_from_c_chars("ab\xE2\x82", 4), "ab\xEF\xBF\xBD");
}

TEST_F(EngineConvert, RegistrationRecords) {
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, 2, 0, 403, 0, "", "Forbidden")),
              SipEvent(RegistrationEvent{RegistrationState::Failed, "alice@example.com", "Forbidden (403)"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, 1, 0, 200, 2)),
              SipEvent(RegistrationEvent{RegistrationState::Registered, "carol@example.org", std::nullopt}));
    // A slot whose account was removed meanwhile: the empty account.
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, 0, 0, 200, 1)),
              SipEvent(RegistrationEvent{RegistrationState::Unregistered, "", std::nullopt}));
    // Out-of-range states fall to unregistered; slots outside 0..3 have no account.
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, 9, 0, 200, -1)),
              SipEvent(RegistrationEvent{RegistrationState::Unregistered, "", std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, 2, 0, -1, 7, "", "Timeout")),
              SipEvent(RegistrationEvent{RegistrationState::Failed, "", "Timeout (-1)"}));
}

TEST_F(EngineConvert, CallRecords) {
    struct Case {
        int state;
        CallState expected;
    };
    const Case states[] = {{0, CallState::Calling}, {1, CallState::Ringing}, {2, CallState::Incoming},
                           {3, CallState::Active},  {4, CallState::Held},    {5, CallState::Ended},
                           {7, CallState::Ended},   {-1, CallState::Ended}};
    for (const auto& c : states) {
        const SipEvent event = convert_shim_event(record(SHIM_EVENT_CALL, c.state, 3, 486, 0, "sip:bob@h", "Busy"));
        EXPECT_EQ(event, SipEvent(CallEvent{3, c.expected, "bob", "alice@example.com"})) << c.state;
    }
    // The local account (slot -1) and an empty slot: no account at all.
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_CALL, 3, 1, 0, -1, "\"Bob\" <sip:1001@pbx>")),
              SipEvent(CallEvent{1, CallState::Active, "1001", std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_CALL, 3, 1, 0, 1, "sip:x@y")),
              SipEvent(CallEvent{1, CallState::Active, "x", std::nullopt}));
}

TEST_F(EngineConvert, OtherRecords) {
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_TRANSFER, 1, 2, 200, 0, "", "OK")),
              SipEvent(TransferEvent{2, true, "OK (200)"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_TRANSFER, 0, 2, 486)),
              SipEvent(TransferEvent{2, false, std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MWI, 1, 0, 3, 2)),
              SipEvent(VoicemailEvent{"carol@example.org", true, 3}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MWI, 0, 0, -1, 1)), SipEvent(VoicemailEvent{"", false, 0}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MESSAGE, 0, 0, 0, 0, "<sip:bob@h>", "", "hello \xC3\xA9")),
              SipEvent(MessageEvent{"bob", "hello \xC3\xA9"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MESSAGE_FAILED, 0, 0, 408, 0, "sip:bob@h")),
              SipEvent(MessageFailedEvent{"bob", "error 408"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MESSAGE_FAILED, 0, 0, 408, 0, "sip:bob@h", "Request Timeout")),
              SipEvent(MessageFailedEvent{"bob", "Request Timeout (408)"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_BUDDY, 1, 0, 0, 0, "sip:bob@h", "Online")),
              SipEvent(PresenceEvent{"bob", PresenceState::Online, "Online"}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_BUDDY, 2, 0, 0, 0, "sip:bob@h")),
              SipEvent(PresenceEvent{"bob", PresenceState::Offline, std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_BUDDY, 5, 0, 0, 0, "sip:bob@h", "Away")),
              SipEvent(PresenceEvent{"bob", PresenceState::Unknown, "Away"}));
}

// The whole peer text, when the record carries it, wins over its cut copy in remote_uri,
// for every kind that names a peer.
TEST_F(EngineConvert, WholeRemoteWinsOverTheCutOne) {
    const std::string number(300, '7');
    const std::string name = "\"" + std::string(250, 'N') + "\" ";
    const std::string whole = name + "<sip:" + number + "@pbx;x=1>";
    struct Case {
        int kind;
        int state;
        SipEvent expected;
    };
    const Case cases[] = {
        {SHIM_EVENT_CALL, SHIM_CALL_INCOMING, CallEvent{4, CallState::Incoming, number, std::nullopt}},
        {SHIM_EVENT_MESSAGE, 0, MessageEvent{number, ""}},
        {SHIM_EVENT_MESSAGE_FAILED, 0, MessageFailedEvent{number, "error 0"}},
        {SHIM_EVENT_BUDDY, SHIM_BUDDY_ONLINE, PresenceEvent{number, PresenceState::Online, std::nullopt}},
    };
    for (const auto& c : cases) {
        ShimEvent e = record(c.kind, c.state, 4, 0, -1, whole.substr(0, 255).c_str());
        EXPECT_NE(convert_shim_event(e), c.expected) << "the cut copy alone names no number: " << c.kind;
        e.remote_full = whole.c_str();
        EXPECT_EQ(convert_shim_event(e), c.expected) << c.kind;
    }
    // Bytes that are not UTF-8 become U+FFFD there as well.
    ShimEvent e = record(SHIM_EVENT_CALL, SHIM_CALL_INCOMING, 4, 0, -1);
    e.remote_full = "\"\xFF\" <sip:1\xC3@pbx>";
    EXPECT_EQ(convert_shim_event(e), SipEvent(CallEvent{4, CallState::Incoming, "1\xEF\xBF\xBD", std::nullopt}));
}

TEST_F(EngineConvert, CallbackHandsEventsToTheSink) {
    std::vector<SipEvent> seen;
    EventSink sink = [&](SipEvent e) { seen.push_back(std::move(e)); };
    const ShimEvent call = record(SHIM_EVENT_CALL, 0, 4, 0, 2, "sip:bob@h");
    on_shim_event(&call, &sink);
    const ShimEvent unknown = record(42);
    on_shim_event(&unknown, &sink);  // not an event the engine knows: dropped
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], SipEvent(CallEvent{4, CallState::Calling, "bob", "carol@example.org"}));
}

// A thread that failed while holding the table's lock leaves it poisoned: from then on no
// event names an account, although the table still holds the texts. (The poisoning stays
// for the rest of the process; CTest runs every case in a process of its own.)
TEST_F(EngineConvert, PoisonedTableNamesNoAccount) {
    ASSERT_EQ(account_id_for_slot(0), "alice@example.com");
    try {
        auto guard = account_ids().lock();
        (*guard)[1] = "bob@example.com";
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(account_ids().lock().poisoned());
    ASSERT_EQ(account_ids().lock()->at(0), "alice@example.com");

    for (int slot : {0, 1, 2}) EXPECT_EQ(account_id_for_slot(slot), std::nullopt) << slot;

    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_REGISTRATION, SHIM_REG_REGISTERED, 0, 200, 0)),
              SipEvent(RegistrationEvent{RegistrationState::Registered, "", std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_CALL, SHIM_CALL_INCOMING, 7, 0, 2, "sip:bob@h")),
              SipEvent(CallEvent{7, CallState::Incoming, "bob", std::nullopt}));
    EXPECT_EQ(convert_shim_event(record(SHIM_EVENT_MWI, 1, 0, 2, 0)),
              SipEvent(VoicemailEvent{"", true, 2}));

    // The same through the engine's callback, as pjsua's threads deliver them.
    std::vector<SipEvent> seen;
    EventSink sink = [&](SipEvent e) { seen.push_back(std::move(e)); };
    const ShimEvent call = record(SHIM_EVENT_CALL, SHIM_CALL_CALLING, 4, 0, 0, "sip:carol@h");
    on_shim_event(&call, &sink);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], SipEvent(CallEvent{4, CallState::Calling, "carol", std::nullopt}));
}

TEST(EngineHelpers, TextHelpers) {
    EXPECT_EQ(remove_unicode_whitespace(" 12 34\t56\n"), "123456");
    // No-break space, ideographic space, line separator and en quad are white space too.
    EXPECT_EQ(remove_unicode_whitespace("1\xC2\xA0" "2\xE3\x80\x80" "3\xE2\x80\xA8" "4\xE2\x80\x80" "5"), "12345");
    EXPECT_EQ(remove_unicode_whitespace("\xC3\xA9 x"), "\xC3\xA9x");
    EXPECT_EQ(clean_display_name("  \"Alice\" <Work>  "), "Alice Work");
    EXPECT_EQ(clean_display_name("<\"\">"), "");
    EXPECT_EQ(to_c_string(std::string("a\0b", 3)).error(), "Value contains an invalid character");
    EXPECT_EQ(to_c_string("abc").value(), "abc");
    EXPECT_TRUE(check_status(0).ok());
    EXPECT_EQ(check_status(SHIM_EINVALIDURI).error(), "Invalid URI (PJSIP_EINVALIDURI)");
    EXPECT_EQ(check_status(SHIM_EINVALIDOP).error(), "Invalid operation (PJ_EINVALIDOP)");
    EXPECT_TRUE(utf8::is_valid("\xC3\xA9"));
    EXPECT_FALSE(utf8::is_valid("\xC3"));
    EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a surrogate
}

TEST(EngineHelpers, NumbersAreClampedAndRanked) {
    struct Level {
        float in;
        float out;
    };
    const Level levels[] = {{-1.0f, 0.0f}, {9.0f, 4.0f}, {0.5f, 0.5f}, {4.0f, 4.0f}, {0.0f, 0.0f},
                            {std::numeric_limits<float>::infinity(), 4.0f},
                            {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const auto& l : levels) EXPECT_EQ(clamp_level(l.in), l.out) << l.in;
    EXPECT_EQ(codec_priority(0), 250);
    EXPECT_EQ(codec_priority(1), 249);
    EXPECT_EQ(codec_priority(199), 51);
    EXPECT_EQ(codec_priority(200), 50);
    EXPECT_EQ(codec_priority(5000), 50);
}

TEST(EngineHelpers, StateNames) {
    EXPECT_EQ(to_string(RegistrationState::Registering), "registering");
    EXPECT_EQ(to_string(CallState::Held), "held");
    EXPECT_EQ(to_string(PresenceState::Offline), "offline");
}

}  // namespace
}  // namespace quenby::sip
