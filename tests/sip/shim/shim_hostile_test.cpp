// Single hostile SIP messages that once hung or crashed the stack, each against a shim with
// an account registered and its subscriptions up, and the message-waiting count of a
// summary whose number does not fit.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <chrono>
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

class HostileSip : public HostileTest {
protected:
    std::string pidf(const std::string& tuples) const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + presence.entity + "\">\r\n" +
               tuples + "</presence>\r\n";
    }

    // Sends a NOTIFY inside the presence subscription and waits for the answer.
    std::optional<std::string> notify_presence(const std::string& extra_headers, const std::string& body) {
        int cseq = 0;
        const std::string text = peer.notify(presence, "Subscription-State: active;expires=600\r\n" + extra_headers,
                                             body, &cseq);
        return exchange(text, presence.call_id, cseq);
    }

    // The last buddy record, once there are more than `before` of them.
    std::optional<ShimEvent> next_buddy_event(size_t before) {
        std::optional<ShimEvent> last;
        log.wait_for([&](const std::vector<ShimEvent>& events) {
            size_t n = 0;
            for (const auto& e : events) {
                if (e.kind != SHIM_EVENT_BUDDY) continue;
                if (++n > before) last = e;
            }
            return last.has_value();
        });
        return last;
    }
};

// A subscriber whose Contact asks for TLS makes the stack send its NOTIFY over TLS, which
// it cannot do without a connection of its own; that failure must leave the transport
// manager usable for everything sent afterwards.
TEST_F(HostileSip, SecureContactOfASubscriberLeavesTheStackUsable) {
    const std::vector<std::string> contacts = {
        "<sips:watcher@127.0.0.1:" + std::to_string(peer.port()) + ">",
        "<sip:watcher@127.0.0.1:" + std::to_string(peer.port()) + ";transport=tls>",
    };
    int round = 0;
    for (const auto& contact : contacts) {
        SCOPED_TRACE(contact);
        const int cseq = peer.next_cseq();
        const std::string call_id = "secure-sub-" + std::to_string(++round) + "@127.0.0.1";
        const std::string shim = "sip:alice@127.0.0.1:" + std::to_string(port);
        const std::string subscribe = "SUBSCRIBE " + shim + " SIP/2.0\r\nVia: " + peer.via() +
                                      "\r\nMax-Forwards: 70\r\nFrom: <" + peer.uri("watcher") + ">;tag=w" +
                                      std::to_string(round) + "\r\nTo: <" + shim + ">\r\nCall-ID: " + call_id +
                                      "\r\nCSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\nContact: " + contact +
                                      "\r\nEvent: presence\r\nExpires: 600\r\nAccept: application/pidf+xml\r\n"
                                      "Content-Length: 0\r\n\r\n";
        const auto answer = exchange(subscribe, call_id, cseq);
        ASSERT_TRUE(answer) << "the SUBSCRIBE is answered";
        EXPECT_EQ(sip_status(*answer) / 100, 2) << *answer;

        EXPECT_TRUE(message_goes_out("after secure contact " + std::to_string(round)));
        EXPECT_TRUE(answers_options());
    }
    // A call goes out too.
    Sipp callee("uas_answer.xml");
    callee.serve();
    const int call = returns_in_time("shim_make_call", [&] {
        int id = -1;
        return shim_make_call(callee.uri().c_str(), &id) == 0 ? id : -1;
    });
    ASSERT_GE(call, 0);
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << callee.log();
    end_call(call);
}

// A PIDF tuple without its mandatory id is read like any other tuple.
TEST_F(HostileSip, PresenceTupleWithoutIdIsRead) {
    struct Case {
        const char* what;
        std::string tuples;
        int state;
    };
    const std::vector<Case> cases = {
        {"closed, no id", "<tuple><status><basic>closed</basic></status></tuple>\r\n", SHIM_BUDDY_OFFLINE},
        {"open, no id, with a note", "<tuple><status><basic>open</basic></status><note>hi</note></tuple>\r\n",
         SHIM_BUDDY_ONLINE},
        {"second tuple without id", "<tuple id=\"a\"><status><basic>closed</basic></status></tuple>\r\n"
                                    "<tuple><status><basic>open</basic></status></tuple>\r\n",
         SHIM_BUDDY_OFFLINE},
        {"no id and no status", "<tuple><contact>sip:x@127.0.0.1</contact></tuple>\r\n", SHIM_BUDDY_OFFLINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = log.of_kind(SHIM_EVENT_BUDDY).size();
        const auto answer = notify_presence("Content-Type: application/pidf+xml\r\n", pidf(c.tuples));
        ASSERT_TRUE(answer) << "the NOTIFY is answered";
        EXPECT_EQ(sip_status(*answer), 200) << *answer;
        const auto event = next_buddy_event(before);
        ASSERT_TRUE(event) << describe(log.events());
        EXPECT_EQ(event->state, c.state) << describe(*event);
    }
    EXPECT_TRUE(answers_options());
}

// A NOTIFY without a body keeps the buddy's last state and note: the note stays readable.
TEST_F(HostileSip, NotifyWithoutBodyKeepsTheBuddyNote) {
    // Enough tuples that the note lands beyond the first block of the parser's pool.
    std::string padding;
    for (int i = 0; i < 12; ++i) {
        padding += "<tuple id=\"pad" + std::to_string(i) + "\"><status><basic>closed</basic></status>"
                   "<contact>sip:padding" + std::to_string(i) + "@127.0.0.1</contact></tuple>\r\n";
    }
    const std::string note = "Gone fishing until the evening";
    const std::string with_note = pidf("<tuple id=\"t1\"><status><basic>open</basic></status><note>" + note +
                                       "</note></tuple>\r\n" + padding);
    const std::vector<std::pair<const char*, std::string>> empties = {
        {"no content type", ""},
        {"empty body", "Content-Type: application/pidf+xml\r\n"},
        {"no content type again", ""},
    };
    for (const auto& [what, headers] : empties) {
        SCOPED_TRACE(what);
        size_t before = log.of_kind(SHIM_EVENT_BUDDY).size();
        auto answer = notify_presence("Content-Type: application/pidf+xml\r\n", with_note);
        ASSERT_TRUE(answer);
        ASSERT_EQ(sip_status(*answer), 200) << *answer;
        auto event = next_buddy_event(before);
        ASSERT_TRUE(event) << describe(log.events());
        EXPECT_EQ(event->state, SHIM_BUDDY_ONLINE);
        EXPECT_EQ(std::string(event->reason), note);

        before = log.of_kind(SHIM_EVENT_BUDDY).size();
        answer = notify_presence(headers, "");
        ASSERT_TRUE(answer);
        EXPECT_EQ(sip_status(*answer), 200) << *answer;
        event = next_buddy_event(before);
        ASSERT_TRUE(event) << describe(log.events());
        EXPECT_EQ(event->state, SHIM_BUDDY_ONLINE) << "an empty NOTIFY changes nothing";
        EXPECT_EQ(std::string(event->reason), note);
        // Something else that allocates, then the note is read once more.
        EXPECT_TRUE(answers_options());
        EXPECT_TRUE(message_goes_out(std::string("between notifies: ") + what));
        pjsua_buddy_id ids[4];
        unsigned count = 4;
        ASSERT_EQ(pjsua_enum_buddies(ids, &count), PJ_SUCCESS);
        ASSERT_EQ(count, 1u);
        pjsua_buddy_info info;
        ASSERT_EQ(pjsua_buddy_get_info(ids[0], &info), PJ_SUCCESS);
        EXPECT_EQ(std::string(info.status_text.ptr, static_cast<size_t>(info.status_text.slen)), note);
    }
}

// An SDP body of one carriage return, with a line feed right after it in the stream: the
// offer is refused and the stack carries on.
TEST_F(HostileSip, SdpOfALoneCarriageReturnIsRefused) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        const std::string call_id = std::string("lone-cr-") + (tcp ? "tcp" : "udp") + "@127.0.0.1";
        std::string invite = raw_invite(peer, port, call_id, 1, "");
        // Replace the empty body by a one-byte SDP body followed by a stray line feed.
        const auto length = invite.find("Content-Length: 0\r\n\r\n");
        ASSERT_NE(length, std::string::npos);
        invite.replace(length, std::string::npos, "Content-Type: application/sdp\r\nContent-Length: 1\r\n\r\n\r\n");
        if (tcp) {
            // The Via must name TCP for the answer to come back on the connection.
            const auto via = invite.find("SIP/2.0/UDP");
            invite.replace(via, 11, "SIP/2.0/TCP");
            const std::string answer = tcp_exchange(tcp_port, invite, 1500ms);
            EXPECT_NE(answer.find("SIP/2.0 4"), std::string::npos) << "answer: " << answer;
        } else {
            const auto answer = exchange(invite, call_id, 1);
            ASSERT_TRUE(answer);
            EXPECT_GE(sip_status(*answer), 400) << *answer;
        }
        EXPECT_TRUE(answers_options());
    }
    EXPECT_TRUE(log.of_kind(SHIM_EVENT_CALL).empty()) << describe(log.events());
    EXPECT_EQ(pjsua_call_get_count(), 0u);
}

// A transfer to an address the stack cannot call fails without leaving a call counted that
// does not exist: later calls are still taken.
TEST_F(HostileSip, TransferToAnUncallableSchemeLeavesNoPhantomCall) {
    shim_set_auto_answer(1);
    const int rtp = free_port();
    auto call = raw_call_in(peer, port, rtp);
    ASSERT_TRUE(call);
    ASSERT_EQ(call->final_status, 200);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE)) << describe(log.events());

    int refers = 0;
    for (const char* target : {"<tel:+15551234567>", "<mailto:someone@example.com>", "<tel:+15557654321>"}) {
        SCOPED_TRACE(target);
        const std::string refer =
            raw_in_dialog(peer, *call, "REFER", std::string("Refer-To: ") + target + "\r\nReferred-By: <" +
                                                    peer.uri("raw") + ">\r\n");
        const auto answer = exchange(refer, call->call_id, call->cseq);
        ASSERT_TRUE(answer);
        EXPECT_LT(sip_status(*answer), 500) << *answer;
        // The transfer's end is reported to the peer in a final NOTIFY.
        ++refers;
        const bool ended = peer.wait_count(
            [&](const std::string& m) {
                return m.rfind("NOTIFY ", 0) == 0 && sip_header(m, "Call-ID").value_or("") == call->call_id &&
                       sip_header(m, "Subscription-State").value_or("").rfind("terminated", 0) == 0;
            },
            static_cast<size_t>(refers));
        EXPECT_TRUE(ended) << "no final NOTIFY for the transfer";
        EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 1; }))
            << "calls counted: " << pjsua_call_get_count();
    }
    const int first = log.of_kind(SHIM_EVENT_CALL).front().call_id;
    end_call(first);
    EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 0; })) << pjsua_call_get_count();

    // The next call is answered, and one more beside it rings as a waiting call.
    log.clear();
    auto second = raw_call_in(peer, port, rtp);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->final_status, 200);
    const std::string third = "third-after-refer@127.0.0.1";
    peer.send(port, raw_invite(peer, port, third, 1, raw_sdp_offer(rtp)));
    const auto ringing = peer.wait_message([&](const std::string& m) {
        const int status = sip_status(m);
        return sip_header(m, "Call-ID").value_or("") == third && (status == 180 || status >= 300);
    });
    ASSERT_TRUE(ringing);
    EXPECT_EQ(sip_status(*ringing), 180) << *ringing;
    EXPECT_TRUE(log.wait_for([](const std::vector<ShimEvent>& events) {
        int incoming = 0;
        for (const auto& e : events) {
            if (e.kind == SHIM_EVENT_CALL && e.state == SHIM_CALL_INCOMING) ++incoming;
        }
        return incoming == 2;
    })) << describe(log.events());
    pjsua_call_hangup_all();
    EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 0; }));
}

// The new-message count of a summary is a number in range whatever the server writes.
TEST_F(HostileSip, MessageWaitingCountOutOfRange) {
    struct Case {
        const char* voice;
        int count;
    };
    const Case cases[] = {
        {"Voice-Message: 7/9", 7},
        {"Voice-Message: 99999999999999999999/1", 9999},
        {"Voice-Message: 4294967297/0", 9999},
        {"Voice-Message: 2147483648/0", 9999},
        {"Voice-Message: 12345/0", 9999},
        {"Voice-Message: -5/2", 0},
        {"Voice-Message: +3/2", 3},
        {"Voice-Message: x3/2", 0},
        {"Voice-Message: 0009/0", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        log.clear();
        int cseq = 0;
        const std::string body = std::string("Messages-Waiting: yes\r\n") + c.voice + "\r\n";
        const std::string text = peer.notify(summary,
                                             "Subscription-State: active;expires=600\r\n"
                                             "Content-Type: application/simple-message-summary\r\n",
                                             body, &cseq);
        const auto answer = exchange(text, summary.call_id, cseq);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MWI)) << describe(log.events());
        const auto events = log.of_kind(SHIM_EVENT_MWI);
        EXPECT_EQ(events.back().state, 1);
        EXPECT_EQ(events.back().code, c.count);
    }
}

}  // namespace
