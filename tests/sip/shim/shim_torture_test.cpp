// A torture run against the shim: hand-written hostile SIP (bad and missing headers,
// lengths that lie, huge headers, many Vias, hostile SDP, illegal methods, multipart, NUL
// and non-UTF-8 bytes; in and out of dialogs) and seeded mutations of valid messages, over
// UDP and TCP. Afterwards the shim must still place and take calls, take a message, shut
// down and start again. The sanitizers turn any memory fault on the way into a failure.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "event_log.h"
#include "hostile_fixture.h"
#include "raw_call.h"
#include "raw_sip.h"
#include "shim.h"
#include "sip_peer.h"

using namespace quenby::test;
using namespace std::chrono_literals;

namespace {

// Selects the transport a hand-written message is sent over; `Both` sends it once over UDP and
// once over TCP, each time with freshly filled values.
enum class Path { Udp, Tcp, Both };

// One hand-written hostile message: `name` labels failures through SCOPED_TRACE, `path` chooses
// the transports, and `text` is a template whose {KEY} markers are filled just before sending.
struct Hostile {
    const char* name;
    Path path;
    std::string text;
};

// Concatenates `piece` `times` times; zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Replaces every "{KEY}" in a template.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    // Keys are handled in vector order, so a marker that a value inserts is still expanded if its
    // key comes later. in_call relies on this: the {PEER} inside its HEADERS survives until the
    // test's own fill.
    for (const auto& [key, value] : values) {
        const std::string marker = "{" + key + "}";
        // The next search starts after the inserted value, so a value that contains its own marker
        // is not expanded again and cannot loop forever. An empty value restarts the search at the
        // same spot, which is fine because the marker is gone.
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
    }
    return text;
}

// Replaces every occurrence of literal texts.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [from, to] : pairs) {
        // Pairs are applied one after another on the result of the previous pair. Replacing
        // "OPTIONS" with "NOTIFY" therefore changes both the start line and the CSeq method in one
        // step.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// Makes a message's Content-Length tell the truth (templates write {LEN}).
std::string with_length(std::string text) {
    // Only the first blank line separates headers from body. For "...\r\n\r\nabc" the body length
    // is size minus split minus 4, which is 3. With no blank line the length is 0.
    const auto split = text.find("\r\n\r\n");
    const size_t body = split == std::string::npos ? 0 : text.size() - split - 4;
    // Replaces every {LEN}; texts that state their own Content-Length have no {LEN} and come back
    // unchanged. Callers fill the other markers first, because bodies such as the PIDF {ENTITY} or
    // the summary {SHIM} change length when filled.
    return fill(std::move(text), {{"LEN", std::to_string(body)}});
}

// Used for TCP sends so that each Via names the transport the bytes actually travel over; UDP
// sends keep the text as it is.
std::string via_over(std::string text, bool tcp) {
    if (!tcp) return text;
    // Searching again from `at` is enough, because the replacement "SIP/2.0/TCP" no longer
    // matches, so the loop moves on to the next UDP Via.
    for (size_t at = text.find("SIP/2.0/UDP"); at != std::string::npos; at = text.find("SIP/2.0/UDP", at)) {
        text.replace(at, 11, "SIP/2.0/TCP");
    }
    return text;
}

// Extends the hostile fixture with a seeded generator and counters. The generator drives both the
// choice of template and every mutation, so one seed reproduces the whole run.
class ShimTorture : public HostileTest {
protected:
    void SetUp() override {
        HostileTest::SetUp();
        // If the base fixture already failed fatally, nothing here would be meaningful, so setup
        // stops early.
        if (HasFatalFailure()) return;
        const char* seed_text = std::getenv("QUENBY_TORTURE_SEED");
        // An unset or empty variable falls back to a fixed default seed. Text that strtoul cannot
        // read gives seed 0, and QUENBY_TORTURE_SEED=7 gives seed 7.
        seed = seed_text && *seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261214u;
        std::printf("torture seed %u (QUENBY_TORTURE_SEED repeats a run)\n", seed);
        random.seed(seed);
    }

    // The values the templates use; the call dialog is the established raw call.
    std::vector<std::pair<std::string, std::string>> values(const RawCall& call) {
        // Built from the fixture's current `port`, so after a restart the templates address the
        // new port.
        const std::string shim = "sip:alice@127.0.0.1:" + std::to_string(port);
        const int n = ++counter;
        return {
            {"SHIM", shim},
            {"PEER", peer.uri("raw")},
            {"PEERPORT", std::to_string(peer.port())},
            {"VIA", peer.via()},
            {"N", std::to_string(n)},
            {"CSEQ", std::to_string(peer.next_cseq())},
            {"PRES_TARGET", presence.contact},
            {"PRES_FROM", presence.notifier},
            {"PRES_TO", presence.subscriber},
            {"PRES_CALLID", presence.call_id},
            {"ENTITY", presence.entity},
            {"MWI_TARGET", summary.contact},
            {"MWI_FROM", summary.notifier},
            {"MWI_TO", summary.subscriber},
            {"MWI_CALLID", summary.call_id},
            {"CALL_TARGET", call.target},
            {"CALL_FROM", call.from},
            {"CALL_TO", call.to},
            {"CALL_CALLID", call.call_id},
            {"RTP", std::to_string(rtp_port)},
        };
    }

    // Sends one already filled message. Because it asserts, callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failed ping also stops the test, not only this function.
    void send(const std::string& text, bool tcp) {
        if (tcp) {
            // Each TCP message goes over its own exchange with a 20 ms wait, and its Vias are
            // rewritten to TCP first.
            tcp_exchange(tcp_port, via_over(text, true), 20ms);
        } else {
            peer.send(port, text);
        }
        ++sent;
        // The answer to a ping also paces the sending: the stack's queue never holds more
        // than a few dozen messages.
        if (sent % 40 == 0) {
            ASSERT_TRUE(answers_options()) << "the stack stopped answering after " << sent << " messages";
        }
    }

    // Shared by template picks and all of mutate's choices; seeded once in SetUp.
    std::mt19937 random;
    unsigned seed = 0;
    // Source of the {N} placeholder; it only grows, so tags and Call-IDs never repeat within a
    // run.
    int counter = 0;
    // Counts every message sent, including the TCP streams sent without `send`, for pacing and for
    // the final report.
    int sent = 0;
    // Taken from free_port() at the start of the test and offered as the RTP port in SDP through
    // {RTP}.
    int rtp_port = 0;
};

// ---- hand-written messages ----

const char* const kOptions =
    "OPTIONS {SHIM} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: <{PEER}>;tag=o{N}\r\nTo: <{SHIM}>\r\n"
    "Call-ID: opt{N}@127.0.0.1\r\nCSeq: {CSEQ} OPTIONS\r\nContent-Length: 0\r\n\r\n";

// The baseline out-of-dialog INVITE most hand-written cases edit. Its body is a valid audio offer,
// and {LEN} is filled with the true body length after the other markers.
const char* const kInvite =
    "INVITE {SHIM} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: \"Torture\" <{PEER}>;tag=i{N}\r\n"
    "To: <{SHIM}>\r\nCall-ID: inv{N}@127.0.0.1\r\nCSeq: {CSEQ} INVITE\r\nContact: <{PEER}>\r\n"
    "Content-Type: application/sdp\r\nContent-Length: {LEN}\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio {RTP} RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// The body is plain text, and several cases find it by its exact wording to swap in other bytes.
const char* const kMessage =
    "MESSAGE {SHIM} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: <{PEER}>;tag=m{N}\r\nTo: <{SHIM}>\r\n"
    "Call-ID: msg{N}@127.0.0.1\r\nCSeq: {CSEQ} MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: {LEN}\r\n\r\n"
    "hello from the torture test";

// A valid presence SUBSCRIBE; the SUBSCRIBE cases alter its Contact, Event or Expires.
const char* const kSubscribe =
    "SUBSCRIBE {SHIM} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: <{PEER}>;tag=s{N}\r\nTo: <{SHIM}>\r\n"
    "Call-ID: sub{N}@127.0.0.1\r\nCSeq: {CSEQ} SUBSCRIBE\r\nContact: <{PEER}>\r\nEvent: presence\r\n"
    "Expires: 60\r\nAccept: application/pidf+xml\r\nContent-Length: 0\r\n\r\n";

// Sent into the presence subscription the fixture holds: Request-URI, From, To and Call-ID come
// from that dialog, so the shim can match it to the existing subscription.
const char* const kPresenceNotify =
    "NOTIFY {PRES_TARGET} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: {PRES_FROM}\r\nTo: {PRES_TO}\r\n"
    "Call-ID: {PRES_CALLID}\r\nCSeq: {CSEQ} NOTIFY\r\nContact: <{PEER}>\r\nEvent: presence\r\n"
    "Subscription-State: active;expires=600\r\nContent-Type: application/pidf+xml\r\nContent-Length: {LEN}\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
    "entity=\"{ENTITY}\">\r\n<tuple id=\"t1\"><status><basic>open</basic></status><note>at work</note>"
    "</tuple>\r\n</presence>\r\n";

// Same as the presence NOTIFY, but inside the message-summary subscription and carrying a
// simple-message-summary body.
const char* const kSummaryNotify =
    "NOTIFY {MWI_TARGET} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: {MWI_FROM}\r\nTo: {MWI_TO}\r\n"
    "Call-ID: {MWI_CALLID}\r\nCSeq: {CSEQ} NOTIFY\r\nContact: <{PEER}>\r\nEvent: message-summary\r\n"
    "Subscription-State: active;expires=600\r\nContent-Type: application/simple-message-summary\r\n"
    "Content-Length: {LEN}\r\n\r\nMessages-Waiting: yes\r\nMessage-Account: {SHIM}\r\nVoice-Message: 2/8 (0/2)\r\n";

// {METHOD} appears twice, so the start line and the CSeq always agree. {HEADERS} must be empty or
// end in CRLF, since Content-Length follows it directly.
const char* const kInCall =
    "{METHOD} {CALL_TARGET} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: {CALL_FROM}\r\nTo: {CALL_TO}\r\n"
    "Call-ID: {CALL_CALLID}\r\nCSeq: {CSEQ} {METHOD}\r\nContact: <{PEER}>\r\n{HEADERS}Content-Length: {LEN}\r\n\r\n"
    "{BODY}";

// Fills only the method, headers and body; the dialog markers stay for the test's per-send fill.
std::string in_call(const std::string& method, const std::string& headers, const std::string& body) {
    return fill(kInCall, {{"METHOD", method}, {"HEADERS", headers}, {"BODY", body}});
}

// `headers` goes just before Content-Length. Passing "" leaves the NOTIFY with no Content-Type at
// all.
std::string pidf_notify_with(const std::string& headers, const std::string& body) {
    return "NOTIFY {PRES_TARGET} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: {PRES_FROM}\r\nTo: {PRES_TO}\r\n"
           "Call-ID: {PRES_CALLID}\r\nCSeq: {CSEQ} NOTIFY\r\nContact: <{PEER}>\r\nEvent: presence\r\n"
           "Subscription-State: active;expires=600\r\n" + headers + "Content-Length: {LEN}\r\n\r\n" + body;
}

// Same shape as pidf_notify_with, but inside the message-summary subscription.
std::string summary_notify_with(const std::string& headers, const std::string& body) {
    return "NOTIFY {MWI_TARGET} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: {MWI_FROM}\r\nTo: {MWI_TO}\r\n"
           "Call-ID: {MWI_CALLID}\r\nCSeq: {CSEQ} NOTIFY\r\nContact: <{PEER}>\r\nEvent: message-summary\r\n"
           "Subscription-State: active;expires=600\r\n" + headers + "Content-Length: {LEN}\r\n\r\n" + body;
}

// Every SDP variant travels in an otherwise valid INVITE with a true Content-Length, so only the
// body is hostile.
std::string sdp_invite(const std::string& sdp) {
    return "INVITE {SHIM} SIP/2.0\r\nVia: {VIA}\r\nMax-Forwards: 70\r\nFrom: <{PEER}>;tag=i{N}\r\nTo: <{SHIM}>\r\n"
           "Call-ID: sdp{N}@127.0.0.1\r\nCSeq: {CSEQ} INVITE\r\nContact: <{PEER}>\r\n"
           "Content-Type: application/sdp\r\nContent-Length: {LEN}\r\n\r\n" + sdp;
}

// Wraps tuples or other XML in a presence document whose entity is filled per send.
std::string pidf(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"{ENTITY}\">\r\n" +
           inner + "</presence>\r\n";
}

// Session-level lines shared by the SDP cases; each case adds its own m= and a= lines.
const std::string kSdpHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// Every hand-written hostile message. Texts keep {LEN} where the length should be true;
// those that lie about it write the number themselves.
std::vector<Hostile> hostile_messages() {
    // List order is send order; several cases depend on what the one before them did to the
    // dialog.
    std::vector<Hostile> list;
    // Every case becomes one entry; the name need not be unique, so looping cases share a label.
    auto add = [&](const char* name, Path path, std::string text) { list.push_back({name, path, std::move(text)}); };
    const std::string invite = kInvite;
    // Removes the first line of the named header together with the CRLF before it. The header is
    // found by "\r\nName:", so it never matches inside a longer header name. If the header is
    // absent, the text is returned as it is.
    auto without = [&](const std::string& text, const std::string& header) {
        std::string out = text;
        const auto at = out.find("\r\n" + header + ":");
        if (at != std::string::npos) out.erase(at, out.find("\r\n", at + 2) - at);
        return out;
    };

    // Missing and broken mandatory headers.
    for (const char* header : {"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards", "Contact", "Content-Type"}) {
        // Eight variants, one per header, all under the same trace name.
        add("INVITE without a header", Path::Both, without(invite, header));
    }
    // The CSeq method says BYE while the start line says INVITE.
    add("CSeq method mismatch", Path::Both, replaced(invite, {{"{CSEQ} INVITE", "{CSEQ} BYE"}}));
    // Only one {CSEQ} exists in the INVITE, so this changes just the CSeq number.
    add("CSeq not a number", Path::Udp, replaced(invite, {{"{CSEQ}", "x"}}));
    add("CSeq huge", Path::Udp, replaced(invite, {{"{CSEQ}", "99999999999999999999999"}}));
    // Replacing the whole "Max-Forwards: 70" line is also how later cases put other text where
    // that header was.
    add("Max-Forwards zero", Path::Udp, replaced(invite, {{"Max-Forwards: 70", "Max-Forwards: 0"}}));
    add("Max-Forwards huge", Path::Udp, replaced(invite, {{"Max-Forwards: 70", "Max-Forwards: 4294967296"}}));
    add("From without URI", Path::Udp, replaced(invite, {{"\"Torture\" <{PEER}>", "<>"}}));
    add("To with bad URI", Path::Udp, replaced(invite, {{"To: <{SHIM}>", "To: <sip:@:99999999>"}}));
    add("Request-URI unknown scheme", Path::Udp, replaced(invite, {{"INVITE {SHIM}", "INVITE xyz:alice"}}));
    add("Request-URI empty", Path::Udp, replaced(invite, {{"INVITE {SHIM}", "INVITE "}}));
    // Sent over both transports, so the long URI also exercises the stream parser.
    add("Request-URI of 3000 bytes", Path::Both,
        replaced(invite, {{"INVITE {SHIM}", "INVITE sip:" + std::string(3000, 'a') + "@127.0.0.1"}}));
    add("version SIP/3.0", Path::Udp, replaced(invite, {{"{SHIM} SIP/2.0", "{SHIM} SIP/3.0"}}));
    // {PEERPORT} is still filled, so the Via is well formed apart from the missing branch.
    add("Via without branch", Path::Udp, replaced(invite, {{"{VIA}", "SIP/2.0/UDP 127.0.0.1:{PEERPORT}"}}));
    add("Via with bad port", Path::Udp, replaced(invite, {{"{VIA}", "SIP/2.0/UDP 127.0.0.1:99999999;branch=z9hG4bKx{N}"}}));
    add("Via of an unknown transport", Path::Udp, replaced(invite, {{"{VIA}", "SIP/2.0/QQQ 127.0.0.1;branch=z9hG4bKq{N}"}}));
    add("Via received IPv6 garbage", Path::Udp,
        replaced(invite, {{"{VIA}", "SIP/2.0/UDP [::::1]:5060;received=[:::];rport=-1;branch=z9hG4bKv{N}"}}));
    // 200 extra Vias make a header block of several kilobytes; this case goes over TCP only, while
    // a UDP variant with 60 Vias follows.
    add("two hundred Vias", Path::Tcp,
        replaced(invite, {{"Via: {VIA}\r\n", "Via: {VIA}\r\n" + repeat("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKmany\r\n", 200)}}));
    add("sixty Vias", Path::Udp,
        replaced(invite, {{"Via: {VIA}\r\n", "Via: {VIA}\r\n" + repeat("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKm\r\n", 60)}}));
    // Since it replaces Max-Forwards, the folded-header message also lacks that header.
    add("header folded over lines", Path::Udp, replaced(invite, {{"Max-Forwards: 70", "Subject: a\r\n b\r\n\tc\r\n d"}}));
    add("header without colon", Path::Udp, replaced(invite, {{"Max-Forwards: 70", "Max-Forwards 70\r\nNonsense"}}));
    add("header name only colon", Path::Udp, replaced(invite, {{"Max-Forwards: 70", ": 70"}}));
    // 60000 bytes stays below the 65,507-byte payload limit of one IPv4 UDP datagram; the TCP
    // variant below goes well past it.
    add("huge Subject over UDP", Path::Udp, replaced(invite, {{"Max-Forwards: 70", "Subject: " + std::string(60000, 's')}}));
    add("huge Subject over TCP", Path::Tcp, replaced(invite, {{"Max-Forwards: 70", "Subject: " + std::string(200000, 's')}}));
    // The 2000 junk lines are inserted ahead of the real Max-Forwards, which is kept.
    add("many unknown headers", Path::Tcp, replaced(invite, {{"Max-Forwards: 70", repeat("X-Junk: 1\r\n", 2000) + "Max-Forwards: 70"}}));
    // These cases overwrite {LEN}, so with_length leaves the false number in place. Over TCP a
    // length of 4000 leaves the stack waiting for bytes that never come.
    add("Content-Length larger than body", Path::Both, replaced(invite, {{"{LEN}", "4000"}}));
    add("Content-Length smaller than body", Path::Both, replaced(invite, {{"{LEN}", "3"}}));
    add("Content-Length negative", Path::Both, replaced(invite, {{"{LEN}", "-20"}}));
    add("Content-Length huge", Path::Both, replaced(invite, {{"{LEN}", "99999999999999999999"}}));
    // The first header says 5, and the second keeps {LEN} and gets the true length.
    add("Content-Length twice", Path::Both, replaced(invite, {{"Content-Length: {LEN}", "Content-Length: 5\r\nContent-Length: {LEN}"}}));
    add("Content-Length missing", Path::Both, without(invite, "Content-Length"));
    add("Content-Type without subtype", Path::Udp, replaced(invite, {{"application/sdp", "application"}}));
    add("Content-Type of params only", Path::Udp, replaced(invite, {{"application/sdp", ";;;=;"}}));

    // Illegal and odd methods and start lines.
    for (const char* line : {"INV@ITE {SHIM} SIP/2.0", "invite {SHIM} SIP/2.0", " INVITE {SHIM} SIP/2.0",
                             "INVITE  {SHIM}  SIP/2.0", "INVITE {SHIM}", "INVITE", "SIP/2.0 200 OK",
                             "SIP/2.0 999 Whatever", "SIP/2.0 -1 Minus", "SIP/2.0 20000000000 Big",
                             "HTTP/1.1 200 OK", "\x01\x02\x03 {SHIM} SIP/2.0"}) {
        add("odd start line", Path::Both, replaced(invite, {{"INVITE {SHIM} SIP/2.0", line}}));
    }
    // The same 300 letters go into the start line and the CSeq, so the only fault is the method's
    // length.
    add("method of 300 letters", Path::Both,
        replaced(kOptions, {{"OPTIONS {SHIM}", std::string(300, 'X') + " {SHIM}"}, {"{CSEQ} OPTIONS", "{CSEQ} " + std::string(300, 'X')}}));
    add("unknown method", Path::Both, replaced(kOptions, {{"OPTIONS", "FROBNICATE"}}));
    add("ACK out of nowhere", Path::Both, replaced(kOptions, {{"OPTIONS", "ACK"}}));
    add("BYE out of dialog", Path::Both, replaced(kOptions, {{"OPTIONS", "BYE"}}));
    add("CANCEL of nothing", Path::Both, replaced(kOptions, {{"OPTIONS", "CANCEL"}}));
    // Adds an RAck that refers to a transaction that never existed.
    add("PRACK out of dialog", Path::Udp, replaced(kOptions, {{"OPTIONS", "PRACK"}, {"Content-Length: 0", "RAck: 1 1 INVITE\r\nContent-Length: 0"}}));
    add("OPTIONS with Require", Path::Udp, replaced(kOptions, {{"Content-Length: 0", "Require: nothing-at-all\r\nContent-Length: 0"}}));
    // An out-of-dialog REFER with a tel URI; the next case drops Refer-To entirely.
    add("REFER out of dialog", Path::Both, replaced(kOptions, {{"OPTIONS", "REFER"}, {"Content-Length: 0", "Refer-To: <tel:123>\r\nContent-Length: 0"}}));
    add("REFER without Refer-To", Path::Udp, replaced(kOptions, {{"OPTIONS", "REFER"}}));

    // Hostile SDP.
    const std::vector<std::string> sdps = {
        "",
        "\r\n",
        "\n\n\n",
        "garbage",
        "v=0\r\n",
        kSdpHead,
        kSdpHead + "m=audio 99999999999 RTP/AVP 0\r\n",
        kSdpHead + "m=audio -1 RTP/AVP 0\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 256 -1 99999999999\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP\r\n",
        kSdpHead + "m=audio 4000/99999 RTP/AVP 0\r\n",
        kSdpHead + "m=video 4000 RTP/AVP 96\r\nm=image 4001 udptl t38\r\nm=audio 0 RTP/AVP 0\r\n",
        kSdpHead + repeat("m=audio 4000 RTP/AVP 0\r\n", 60),
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\n" + repeat("a=rtpmap:0 PCMU/8000\r\n", 100),
        kSdpHead + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/0/0\r\na=fmtp:96 \r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96\r\na=rtpmap:\r\na=fmtp\r\na=\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\na=rtcp:99999999 IN IP4 ::::\r\na=rtcp-mux\r\n",
        kSdpHead + "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%%%%\r\n"
                   "a=crypto:x\r\na=crypto:99999999999 NULL inline:\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\na=candidate:1 1 UDP 2130706431 ::::: 4000 typ host\r\n"
                   "a=ice-ufrag:\r\na=ice-pwd:\r\na=candidate:\r\n",
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP6 ::::::::::\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
        "v=0\r\no=\r\ns=\r\nc=\r\nt=\r\nm=\r\n",
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 300.300.300.300\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
        kSdpHead + "b=AS:99999999999999\r\nm=audio 4000 RTP/AVP 0\r\nb=TIAS:-5\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\na=sendonly\r\na=recvonly\r\na=inactive\r\na=sendrecv\r\n",
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\n" + std::string("a=\0\xff\xfe\r\n", 7),
        kSdpHead + "m=audio 4000 RTP/AVP 0\r\na=" + std::string(3000, 'x') + "\r\n",
    };
    // Every SDP is sent over both transports inside an INVITE with a true length.
    for (const auto& sdp : sdps) add("hostile SDP", Path::Both, sdp_invite(sdp));
    // The blank line is kept and two more bytes follow. The declared length of 1 covers only the
    // carriage return, leaving a lone line feed after the message.
    add("lone CR SDP over TCP", Path::Tcp,
        replaced(sdp_invite(""), {{"Content-Length: {LEN}\r\n\r\n", "Content-Length: 1\r\n\r\n\r\n"}}));
    add("lone CR SDP over UDP", Path::Udp,
        replaced(sdp_invite(""), {{"Content-Length: {LEN}\r\n\r\n", "Content-Length: 1\r\n\r\n\r\n"}}));

    // Multipart bodies.
    const std::string part_pidf = pidf("<tuple><status><basic>closed</basic></status></tuple>\r\n");
    // The boundary BB matches the body, so this multipart is well formed; only the tuple inside
    // lacks an id.
    add("multipart presence, tuple without id", Path::Udp,
        pidf_notify_with("Content-Type: multipart/related;boundary=BB;type=\"application/pidf+xml\"\r\n",
                         "--BB\r\nContent-Type: application/pidf+xml\r\n\r\n" + part_pidf + "\r\n--BB--\r\n"));
    add("multipart without boundary", Path::Udp,
        pidf_notify_with("Content-Type: multipart/related\r\n", "--BB\r\nContent-Type: application/pidf+xml\r\n\r\nx\r\n--BB--\r\n"));
    add("multipart never closed", Path::Udp,
        pidf_notify_with("Content-Type: multipart/mixed;boundary=Z\r\n", "--Z\r\nContent-Type: text/plain\r\n\r\nabc"));
    add("multipart with empty parts", Path::Udp,
        pidf_notify_with("Content-Type: multipart/mixed;boundary=Z\r\n", "--Z\r\n--Z\r\n\r\n--Z\r\n\r\n\r\n--Z--"));
    // The quoted boundary is empty.
    add("multipart MESSAGE", Path::Both,
        replaced(kMessage, {{"text/plain", "multipart/mixed;boundary=\"\""}}));
    add("multipart INVITE with nested parts", Path::Udp,
        sdp_invite("--a\r\nContent-Type: multipart/mixed;boundary=b\r\n\r\n--b\r\n--b--\r\n--a--\r\n") );
    // Turns the Content-Type of a well-formed single-part SDP body into multipart/mixed, so the
    // body must be read as a part.
    add("INVITE with multipart type", Path::Udp,
        replaced(sdp_invite("--q\r\nContent-Type: application/sdp\r\n\r\n" + kSdpHead + "m=audio 4000 RTP/AVP 0\r\n--q--\r\n"),
             {{"application/sdp\r\nContent-Length", "multipart/mixed;boundary=q\r\nContent-Length"}}));

    // NUL and non-UTF-8 bytes.
    add("NUL in a header", Path::Both, replaced(kMessage, {{"Max-Forwards: 70", std::string("Subject: a\0b", 12)}}));
    add("NUL in the body", Path::Both, replaced(kMessage, {{"hello from the torture test", std::string("he\0llo\0", 7)}}));
    // 4 bytes, the NUL, then "AGE {SHIM}" makes 15, so the whole start-line prefix keeps its NUL.
    add("NUL in the start line", Path::Both, replaced(kMessage, {{"MESSAGE {SHIM}", std::string("MESS\0AGE {SHIM}", 15)}}));
    add("non-UTF-8 display name", Path::Both, replaced(kMessage, {{"From: <{PEER}>", "From: \"\xff\xfe\xc0\x80\" <{PEER}>"}}));
    add("non-UTF-8 text", Path::Both, replaced(kMessage, {{"hello from the torture test", "\xff\xfe\xfd\xc3\x28\xa0\xa1\xe2\x28\xa1"}}));
    add("unterminated quote", Path::Udp, replaced(kMessage, {{"From: <{PEER}>", "From: \"never ends <{PEER}>"}}));
    add("From of 2000 bytes", Path::Both, replaced(kMessage, {{"From: <{PEER}>", "From: <sip:" + std::string(2000, 'f') + "@127.0.0.1>"}}));
    add("MESSAGE without body", Path::Both, replaced(kMessage, {{"hello from the torture test", ""}}));
    add("MESSAGE of 60000 bytes over TCP", Path::Tcp, replaced(kMessage, {{"hello from the torture test", std::string(60000, 'm')}}));
    // Explicit length 10 keeps the leading and trailing NULs, followed by 2000 filler bytes. There
    // are no markers, so filling changes nothing.
    add("binary garbage", Path::Both, std::string("\x00\xff\x13\x37\r\n\r\n\x00\x00", 10) + std::string(2000, '\xee'));
    add("only line ends", Path::Both, std::string(500, '\n'));
    // Just a blank line with nothing else: with_length sees a 0-byte body, and nothing is filled.
    add("keep-alive blanks", Path::Both, "\r\n\r\n");

    // SUBSCRIBE and out-of-dialog NOTIFY.
    const std::string subscribe = kSubscribe;
    // A sips Contact arriving over a plain UDP subscription request.
    add("SUBSCRIBE from a sips contact", Path::Udp, replaced(subscribe, {{"Contact: <{PEER}>", "Contact: <sips:w@127.0.0.1:{PEERPORT}>"}}));
    add("SUBSCRIBE asking for TLS", Path::Udp,
        replaced(subscribe, {{"Contact: <{PEER}>", "Contact: <sip:w@127.0.0.1:{PEERPORT};transport=tls>"}}));
    add("SUBSCRIBE without Event", Path::Both, without(subscribe, "Event"));
    add("SUBSCRIBE unknown package", Path::Both, replaced(subscribe, {{"Event: presence", "Event: nonsense.package"}}));
    add("SUBSCRIBE expires negative", Path::Both, replaced(subscribe, {{"Expires: 60", "Expires: -1"}}));
    add("SUBSCRIBE expires huge", Path::Both, replaced(subscribe, {{"Expires: 60", "Expires: 99999999999999"}}));
    add("SUBSCRIBE message-summary", Path::Udp, replaced(subscribe, {{"Event: presence", "Event: message-summary"}}));
    add("SUBSCRIBE refer", Path::Udp, replaced(subscribe, {{"Event: presence", "Event: refer"}}));
    // Both "OPTIONS" occurrences become NOTIFY. The inserted block brings its own {LEN}, which
    // with_length later sets to the body's true size, while the voice count inside overflows any
    // fixed-width integer.
    add("unsolicited summary NOTIFY", Path::Both,
        replaced(kOptions, {{"OPTIONS", "NOTIFY"},
                        {"Content-Length: 0\r\n\r\n", "Event: message-summary\r\nSubscription-State: active\r\n"
                                                      "Content-Type: application/simple-message-summary\r\n"
                                                      "Content-Length: {LEN}\r\n\r\nMessages-Waiting: yes\r\n"
                                                      "Voice-Message: 99999999999999999999/1\r\n"}}));
    add("unsolicited presence NOTIFY", Path::Udp,
        replaced(kOptions, {{"OPTIONS", "NOTIFY"},
                        {"Content-Length: 0\r\n\r\n", "Event: presence\r\nSubscription-State: active\r\n"
                                                      "Content-Type: application/pidf+xml\r\nContent-Length: {LEN}\r\n\r\n" +
                                                          part_pidf}}));

    // Inside the presence subscription.
    const std::string pidf_type = "Content-Type: application/pidf+xml\r\n";
    // The PIDF tuple has no id attribute.
    add("tuple without id", Path::Udp, pidf_notify_with(pidf_type, part_pidf));
    add("no Content-Type", Path::Udp, pidf_notify_with("", ""));
    add("empty PIDF body", Path::Udp, pidf_notify_with(pidf_type, ""));
    // The NOTIFY with a note is followed at once by an empty, untyped NOTIFY in the same dialog,
    // so the move from a note to nothing is exercised.
    add("note then empty", Path::Udp, kPresenceNotify);
    add("no Content-Type again", Path::Udp, pidf_notify_with("", ""));
    add("not XML", Path::Udp, pidf_notify_with(pidf_type, "<<<<>>>>&&&;;"));
    add("unclosed XML", Path::Udp, pidf_notify_with(pidf_type, "<?xml version=\"1.0\"?><presence><tuple id=\"a\"><status>"));
    // 600 nested elements, opened then closed, inside a well-formed presence document.
    add("deeply nested XML", Path::Udp, pidf_notify_with(pidf_type, pidf(repeat("<x>", 600) + repeat("</x>", 600))));
    add("attributes without values", Path::Udp, pidf_notify_with(pidf_type, pidf("<tuple id id= id=\"\" =\"\"><status/></tuple>")));
    add("xpidf garbage", Path::Udp, pidf_notify_with("Content-Type: application/xpidf+xml\r\n", "<presence><atom><address>"));
    add("xpidf without address", Path::Udp,
        pidf_notify_with("Content-Type: application/xpidf+xml\r\n", "<?xml version=\"1.0\"?><presence><presentity uri=\"x\"/><atom id=\"1\"></atom></presence>"));
    add("rpid person without note", Path::Udp,
        pidf_notify_with(pidf_type, pidf("<tuple id=\"a\"><status><basic>open</basic></status></tuple>"
                                         "<dm:person xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
                                         "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"><rpid:activities><rpid:/>"
                                         "</rpid:activities><dm:note/></dm:person>")));
    add("note of 3000 bytes", Path::Udp,
        pidf_notify_with(pidf_type, pidf("<tuple id=\"a\"><status><basic>open</basic></status><note>" +
                                         std::string(3000, 'n') + "</note></tuple>")));
    add("twenty tuples", Path::Udp,
        pidf_notify_with(pidf_type, pidf(repeat("<tuple><status><basic>open</basic></status></tuple>", 20))));
    // Only the Subscription-State value changes; with no headers or body passed, the rest stays a
    // normal in-dialog NOTIFY.
    add("subscription terminated oddly", Path::Udp,
        replaced(pidf_notify_with("", ""), {{"active;expires=600", "terminated;retry-after=-1;reason=probation"}}));
    add("subscription state garbage", Path::Udp, replaced(pidf_notify_with("", ""), {{"active;expires=600", ";;;="}}));
    // The presence dialog receives a NOTIFY that claims the message-summary event.
    add("wrong Event in dialog", Path::Udp, replaced(kPresenceNotify, {{"Event: presence", "Event: message-summary"}}));

    // Inside the message-summary subscription.
    const std::string summary_type = "Content-Type: application/simple-message-summary\r\n";
    // The count overflows any fixed-width integer while the rest of the summary stays well formed.
    add("summary count overflow", Path::Udp,
        summary_notify_with(summary_type, "Messages-Waiting: yes\r\nVoice-Message: 99999999999999999999/9 (9/9)\r\n"));
    add("summary without type", Path::Udp, summary_notify_with("", "Messages-Waiting: yes\r\n"));
    add("summary empty", Path::Udp, summary_notify_with(summary_type, ""));
    add("summary NUL", Path::Udp, summary_notify_with(summary_type, std::string("Messages-Waiting: y\0es\r\nVoice-Message: \0", 38)));
    // 130 lines of 23 bytes make a body of 2990 bytes.
    add("summary of 3000 bytes", Path::Udp, summary_notify_with(summary_type, repeat("Messages-Waiting: yes\r\n", 130)));
    add("summary without line ends", Path::Udp, summary_notify_with(summary_type, "Voice-Message:"));
    // A well-formed summary sent after the broken ones.
    add("summary in proper form", Path::Udp, kSummaryNotify);

    // Inside the established call.
    add("re-INVITE with hostile SDP", Path::Udp,
        in_call("INVITE", "Content-Type: application/sdp\r\n", kSdpHead + "m=audio 0 RTP/AVP\r\n"));
    add("INFO dtmf garbage", Path::Udp,
        in_call("INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=\xff\r\nDuration=-99999999999\r\n"));
    add("INFO dtmf empty", Path::Udp, in_call("INFO", "Content-Type: application/dtmf-relay\r\n", ""));
    add("INFO media control", Path::Udp,
        in_call("INFO", "Content-Type: application/media_control+xml\r\n", "<media_control><vc_primitive><to_encoder>"));
    add("INFO without type", Path::Udp, in_call("INFO", "", "x"));
    add("REFER to tel", Path::Udp, in_call("REFER", "Refer-To: <tel:+4912345>\r\n", ""));
    // The Refer-To lacks angle brackets, and its URI is not SIP.
    add("REFER to mailto", Path::Udp, in_call("REFER", "Refer-To: mailto:x@example.com\r\n", ""));
    add("REFER to empty sip", Path::Udp, in_call("REFER", "Refer-To: <sip:>\r\n", ""));
    // Replaces names a dialog that does not exist.
    add("REFER with bogus Replaces", Path::Udp,
        in_call("REFER", "Refer-To: <{PEER}?Replaces=nonexistent%40x%3Bto-tag%3Da%3Bfrom-tag%3Db>\r\n", ""));
    add("REFER with header garbage", Path::Udp, in_call("REFER", "Refer-To: <{PEER}?%00%ff=%%%>\r\n", ""));
    add("REFER without Refer-To", Path::Udp, in_call("REFER", "", ""));
    add("two Refer-To", Path::Udp, in_call("REFER", "Refer-To: <tel:1>\r\nRefer-To: <tel:2>\r\n", ""));
    add("UPDATE with bad SDP", Path::Udp, in_call("UPDATE", "Content-Type: application/sdp\r\n", "v=0\r\n"));
    add("PRACK with bad RAck", Path::Udp, in_call("PRACK", "RAck: x y z\r\n", ""));
    add("MESSAGE in call with NUL", Path::Udp, in_call("MESSAGE", "Content-Type: text/plain\r\n", std::string("a\0b", 3)));
    add("NOTIFY refer in call", Path::Udp,
        in_call("NOTIFY", "Event: refer\r\nSubscription-State: active\r\nContent-Type: message/sipfrag\r\n", "SIP/2.0 xyz\r\n"));
    add("OPTIONS in call", Path::Udp, in_call("OPTIONS", "", ""));
    add("CANCEL in call", Path::Udp, in_call("CANCEL", "", ""));
    // A BYE whose CSeq names INVITE, inside the live call; it may end the call, which is why the
    // test sets up a new one afterwards.
    add("BYE in call with wrong CSeq", Path::Udp, replaced(in_call("BYE", "", ""), {{"{CSEQ} BYE", "{CSEQ} INVITE"}}));

    // Streams only TCP has.
    add("two messages in one stream", Path::Tcp, with_length(kOptions) + with_length(kMessage));
    // Claims 100000 bytes of body; the stream ends long before, so the parser holds a partial
    // message when the connection closes.
    add("body longer than the stream", Path::Tcp, replaced(kMessage, {{"{LEN}", "100000"}}));
    return list;
}

// ---- mutation ----

std::string mutate(std::string text, std::mt19937& random) {
    // 21 delimiter, whitespace and high bytes that SIP parsers split on.
    static const char kSpecial[] = {'\0', '\r', '\n', ':', ';', '<', '>', '"', '=', ',', '@', ' ', '\t', '%',
                                    '\xff', '\xc0', '/', '?', '&', '[', ']'};
    // Values just past 32-bit limits and 16-bit port range, a negative, and exponent notation.
    static const char* const kNumbers[] = {"0", "-1", "4294967296", "99999999999999999999", "2147483648", "65536",
                                           "-2147483649", "1e9"};
    // Uniform in [0, n-1]; n of 0 yields 0 instead of an invalid distribution.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    // One to four edits per message. The loop stops early once an edit empties the text.
    const int count = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < count && !text.empty(); ++i) {
        // Chosen anew for each edit from the current length, so it is always a valid index.
        const size_t at = pick(text.size());
        // pick(9) gives 0 to 8; cases 0 to 7 are explicit and 8 falls to the swap.
        switch (pick(9)) {
        case 0:  // a random byte
            text[at] = static_cast<char>(pick(256));
            break;
        case 1:  // a special character
            text.insert(at, 1, kSpecial[pick(sizeof(kSpecial))]);
            break;
        case 2:  // cut out a piece
            // erase clamps at the end, so a cut near the end simply shortens the text.
            text.erase(at, 1 + pick(64));
            break;
        case 3: {  // repeat a line
            // Finds the line that contains `at`. If `at` sits on a '\n', `from` is at+1 and `end`
            // is at, so the line is empty and nothing is inserted.
            const size_t start = text.rfind('\n', at);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            const size_t end = text.find('\n', at);
            // A last line with no '\n' is copied to the end of the text. Repeats go in ahead of
            // the original, duplicating headers such as Via or CSeq.
            const std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
            text.insert(from, repeat(line, 1 + static_cast<int>(pick(20))));
            break;
        }
        case 4: {  // drop a line
            const size_t start = text.rfind('\n', at);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            const size_t end = text.find('\n', at);
            // Same line bounds as the repeat case, so a whole header line, its line feed included,
            // disappears.
            text.erase(from, end == std::string::npos ? std::string::npos : end - from + 1);
            break;
        }
        case 5: {  // a number becomes another
            // Takes the first digit run at or after `at`; "CSeq: 12 INVITE" may become "CSeq: -1
            // INVITE".
            const size_t digit = text.find_first_of("0123456789", at);
            if (digit == std::string::npos) break;
            const size_t end = text.find_first_not_of("0123456789", digit);
            text.replace(digit, end == std::string::npos ? std::string::npos : end - digit,
                         kNumbers[pick(sizeof(kNumbers) / sizeof(kNumbers[0]))]);
            break;
        }
        case 6:  // the message ends early
            // Drops everything from `at`. At 0 the text becomes empty and no further edits run.
            text.resize(at);
            break;
        case 7:  // a long run of one byte
            // Repeats the byte already at `at` 1 to 1500 times.
            text.insert(at, std::string(1 + pick(1500), text[at]));
            break;
        default: {  // two pieces change places
            const size_t other = pick(text.size());
            const size_t length = 1 + pick(32);
            // The swap only happens when both ranges lie inside the text; otherwise this edit does
            // nothing.
            if (at + length < text.size() && other + length < text.size()) {
                const std::string a = text.substr(at, length);
                text.replace(at, length, text.substr(other, length));
                text.replace(other, length, a);
            }
            break;
        }
        }
    }
    return text;
}

// The valid messages that the mutations start from.
std::vector<std::string> mutation_templates() {
    // All start valid and length-filled, so any fault comes from mutate. The in_call ones target
    // the call passed to values.
    return {
        kInvite,
        kMessage,
        kOptions,
        kSubscribe,
        kPresenceNotify,
        kSummaryNotify,
        in_call("REFER", "Refer-To: <{PEER}>\r\nReferred-By: <{PEER}>\r\n", ""),
        in_call("INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n"),
        in_call("INVITE", "Content-Type: application/sdp\r\n",
                kSdpHead + "m=audio {RTP} RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendonly\r\n"),
        in_call("MESSAGE", "Content-Type: text/plain;charset=utf-8\r\n", "in the call"),
        in_call("UPDATE", "", ""),
    };
}

// Hand-written messages first, then seeded mutations over UDP and TCP, then a check that calls,
// messages and a restart still work.
TEST_F(ShimTorture, HostileAndMutatedMessagesLeaveThePhoneWorking) {
    constexpr int kUdpMutations = 2000;
    constexpr int kTcpMutations = 300;
    // 300 TCP mutations are sent as 60 connections of five messages each.
    constexpr int kPerConnection = 5;
    // Must be set before the first values() call, because the call setup and the templates use it.
    rtp_port = free_port();

    // A call to send in-dialog requests into; auto-answer only for it, so that the INVITEs
    // that follow ring (or are turned away) instead of piling up established calls.
    auto answered_call = [&] {
        // Auto-answer is on only around this one raw call; it is switched off again before the
        // call is returned.
        shim_set_auto_answer(1);
        auto call = raw_call_in(peer, port, rtp_port);
        shim_set_auto_answer(0);
        return call;
    };
    auto no_calls_left = [&] {
        // The wait allows up to 30 s for the call count to reach zero after hanging up.
        pjsua_call_hangup_all();
        return eventually([] { return pjsua_call_get_count() == 0; }, 30s);
    };
    auto call = answered_call();
    // The in-dialog cases need a live dialog, so the test cannot go on without this answered call.
    ASSERT_TRUE(call);
    ASSERT_EQ(call->final_status, 200);

    // Hand-written messages, each over the paths it names.
    const auto list = hostile_messages();
    for (const auto& hostile : list) {
        SCOPED_TRACE(hostile.name);
        if (hostile.path != Path::Tcp) {
            // Each transport fills the template separately, so the copies differ in {N} and CSeq.
            // with_length runs after filling so the length matches the final body.
            ASSERT_NO_FATAL_FAILURE(send(with_length(fill(hostile.text, values(*call))), false));
        }
        if (hostile.path != Path::Udp) {
            ASSERT_NO_FATAL_FAILURE(send(with_length(fill(hostile.text, values(*call))), true));
        }
    }
    // A final ping after the last hand-written message, which may have fallen between two paced
    // pings.
    ASSERT_TRUE(answers_options()) << "after the hand-written messages";

    // Fresh dialogs for the mutations: the hostile messages may have ended the call and the
    // presence subscription.
    ASSERT_TRUE(no_calls_left()) << pjsua_call_get_count();
    // The count is taken before the buddy list changes, and is handed to wait_subscription
    // together with the new buddy.
    const size_t subscriptions = peer.subscription_count("presence");
    shim_buddies_clear();
    ASSERT_EQ(shim_buddy_add(peer.uri("buddy2").c_str()), 0);
    auto renewed = peer.wait_subscription("presence", 10s, subscriptions);
    ASSERT_TRUE(renewed);
    // Only the presence values are refreshed. The {MWI_*} values still name the summary
    // subscription the fixture held before.
    presence = *renewed;
    call = answered_call();
    ASSERT_TRUE(call);
    ASSERT_EQ(call->final_status, 200);

    const auto templates = mutation_templates();
    auto pick_template = [&] {
        // Uses the same seeded generator as mutate, so the sequence of templates and edits repeats
        // for a given seed.
        return templates[std::uniform_int_distribution<size_t>(0, templates.size() - 1)(random)];
    };
    // On a slow machine the runs stop early rather than outlast the test's time limit; the
    // messages they send are the same as far as they get.
    const auto udp_end = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < kUdpMutations && std::chrono::steady_clock::now() < udp_end; ++i) {
        // Mutation runs after the length is filled, so many messages end up with a Content-Length
        // that no longer matches.
        const std::string text = mutate(with_length(fill(pick_template(), values(*call))), random);
        ASSERT_NO_FATAL_FAILURE(send(text, false)) << "mutation " << i;
    }
    const auto tcp_end = std::chrono::steady_clock::now() + 15s;
    // 300 divided by 5 gives at most 60 connections.
    for (int i = 0; i < kTcpMutations / kPerConnection && std::chrono::steady_clock::now() < tcp_end; ++i) {
        std::string stream;
        for (int k = 0; k < kPerConnection; ++k) {
            // Vias are rewritten to TCP before mutating, so an edit may still break the transport
            // token.
            stream += mutate(via_over(with_length(fill(pick_template(), values(*call))), true), random);
        }
        tcp_exchange(tcp_port, stream, 20ms);
        // These bypass `send`, so the counter and pacing are kept here: a ping after every tenth
        // connection (i = 9, 19, ...).
        sent += kPerConnection;
        if (i % 10 == 9) {
            ASSERT_TRUE(answers_options()) << "after TCP stream " << i;
        }
    }
    ASSERT_TRUE(answers_options()) << "after the mutations";
    std::printf("sent %d hostile messages (%zu hand-written kinds)\n", sent, list.size());

    // The phone still works: calls out and in, a message in and out.
    ASSERT_TRUE(no_calls_left()) << pjsua_call_get_count();
    // Cleared so that the waits below only see events from this check.
    log.clear();
    Sipp callee("uas_answer.xml");
    callee.serve();
    // shim_make_call reports success as 0 and fills `id`; any failure becomes -1, which the
    // assertion below rejects.
    const int out = returns_in_time("shim_make_call", [&] {
        int id = -1;
        return shim_make_call(callee.uri().c_str(), &id) == 0 ? id : -1;
    });
    ASSERT_GE(out, 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, out)) << describe(log.events()) << callee.log();
    end_call(out);
    EXPECT_EQ(callee.wait(), 0) << callee.log();

    log.clear();
    Sipp caller("uac_answered.xml");
    caller.call(port, {"-s", "quenby"});
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING)) << describe(log.events()) << caller.log();
    // The first call event after the clear belongs to the incoming call that the wait above saw.
    const int in = log.of_kind(SHIM_EVENT_CALL).front().call_id;
    ASSERT_EQ(shim_answer(in), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, in)) << describe(log.events());
    end_call(in);
    EXPECT_EQ(caller.wait(), 0) << caller.log();

    log.clear();
    Sipp sender("uac_message.xml");
    sender.call(port, {"-s", "quenby", "-key", "type_line", "Content-Type: text/plain", "-key", "text",
                       "still here", "-key", "from_user", "sender"});
    EXPECT_EQ(sender.wait(), 0) << sender.log();
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MESSAGE)) << describe(log.events());
    // rfind with position 0 checks that the body starts with the sent text.
    EXPECT_EQ(std::string(log.of_kind(SHIM_EVENT_MESSAGE).front().body).rfind("still here", 0), 0u);
    EXPECT_TRUE(message_goes_out("after the torture"));

    // Shut down and start again.
    returns_in_time("shim_shutdown", [] {
        shim_shutdown();
        return 0;
    });
    // The event log and its receive callback are passed again, so events from the restarted stack
    // reach the same log.
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    // The port is read back from the restarted stack instead of reusing the old one, and must be
    // positive.
    port = shim_udp_port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(answers_options()) << "the restarted stack answers";
}

}  // namespace
