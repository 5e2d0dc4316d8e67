// Account slots, the calling account, placing, holding and transferring calls, on the real
// stack against sipp peers on loopback.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "shim.h"
#include "shim_internal.h"
#include "shim_fixture.h"
#include "sip_peer.h"

using quenby::test::describe;
using quenby::test::EventLog;
using quenby::test::Sipp;
using quenby::test::without_repeats;
namespace shim = quenby::shim;

namespace {

using namespace std::chrono_literals;

class ShimCalls : public quenby::test::ShimTest {
protected:

    // Places a call to a peer that answers, and waits until the call is established.
    int establish(Sipp& peer, const std::vector<std::string>& extra = {}) {
        peer.serve(extra);
        int call = -1;
        EXPECT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call))
            << describe(log.events()) << peer.log() << peer.messages();
        EXPECT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE));
        return call;
    }

    std::vector<ShimEvent> transfer_events() const { return log.of_kind(SHIM_EVENT_TRANSFER); }
};

// The INVITE that a peer received, as its message trace shows it.
std::string first_invite(const Sipp& peer) {
    const std::string messages = peer.messages();
    const auto start = messages.find("INVITE sip:");
    if (start == std::string::npos) return "";
    return messages.substr(start, messages.find("\n\n", start) - start);
}

std::string from_line(const std::string& request) {
    const auto start = request.find("\nFrom:");
    if (start == std::string::npos) return "";
    return request.substr(start + 1, request.find('\n', start + 1) - start - 1);
}

TEST_F(ShimCalls, OutgoingCallReportsItsStatesInOrder) {
    Sipp peer("uas_answer.xml");
    peer.serve();
    int call = -1;
    ASSERT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
    ASSERT_GE(call, 0);
    // The first state comes from inside the call that placed it, on this thread.
    const auto first = log.call_states(call);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), SHIM_CALL_CALLING);

    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.log();
    ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE));
    EXPECT_EQ(shim::g_shim.ringback_tone.playing.load(), 0) << "the answer ends the ringback";

    // Active media is wired both ways to the sound device (bridge slot 0).
    pjsua_call_info info;
    ASSERT_EQ(pjsua_call_get_info(call, &info), PJ_SUCCESS);
    ASSERT_NE(info.conf_slot, PJSUA_INVALID_ID);
    pjsua_conf_port_info call_port, device_port;
    ASSERT_EQ(pjsua_conf_get_port_info(info.conf_slot, &call_port), PJ_SUCCESS);
    ASSERT_EQ(pjsua_conf_get_port_info(0, &device_port), PJ_SUCCESS);
    EXPECT_NE(std::find(call_port.listeners, call_port.listeners + call_port.listener_cnt, 0),
              call_port.listeners + call_port.listener_cnt);
    EXPECT_NE(std::find(device_port.listeners, device_port.listeners + device_port.listener_cnt, info.conf_slot),
              device_port.listeners + device_port.listener_cnt);

    // DTMF goes out as RFC 2833 events; a character that is no digit is refused.
    EXPECT_EQ(shim_send_dtmf(call, "12#*"), 0);
    EXPECT_NE(shim_send_dtmf(call, "1x"), 0);

    ASSERT_EQ(shim_set_hold(call, 1), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, call)) << describe(log.events());
    ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_LOCAL_HOLD));
    ASSERT_EQ(shim_set_hold(call, 0), 0);
    ASSERT_TRUE(log.wait_for([&](const std::vector<ShimEvent>& events) {
        return !events.empty() && events.back().kind == SHIM_EVENT_CALL && events.back().state == SHIM_CALL_ACTIVE;
    }, 5s)) << describe(log.events());

    ASSERT_EQ(shim_hangup(call), 0);
    // Hanging up an established call reports its end from inside the hang-up.
    EXPECT_EQ(log.call_states(call).back(), SHIM_CALL_ENDED);
    EXPECT_EQ(peer.wait(), 0) << peer.log() << peer.messages();

    EXPECT_EQ(without_repeats(log.call_states(call)),
              (std::vector<int>{SHIM_CALL_CALLING, SHIM_CALL_RINGING, SHIM_CALL_ACTIVE, SHIM_CALL_HELD,
                                SHIM_CALL_ACTIVE, SHIM_CALL_ENDED}))
        << describe(log.events());

    for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) {
        EXPECT_EQ(e.call_id, call);
        EXPECT_EQ(e.account_slot, -1) << "no account: the call is the local account's";
        EXPECT_NE(std::string(e.remote_uri).find("peer@127.0.0.1:" + std::to_string(peer.port())), std::string::npos)
            << describe(e);
        if (e.state != SHIM_CALL_ENDED) {
            EXPECT_EQ(e.code, 0) << describe(e);
            EXPECT_STREQ(e.reason, "") << describe(e);
        }
    }
    const ShimEvent ended = log.of_kind(SHIM_EVENT_CALL).back();
    EXPECT_EQ(ended.code, 200) << describe(ended);
    EXPECT_STRNE(ended.reason, "") << describe(ended);
}

// The slot and default rules, step by step. After every step the default slot is checked,
// and pjsua's own default account must be the calling account (the default slot's account,
// else the local account).
TEST_F(ShimCalls, AccountSlotsAndTheDefault) {
    auto set = [](int slot, const char* identity = nullptr) {
        const std::string uri = identity ? identity : "sip:slot" + std::to_string(slot) + "@127.0.0.1";
        return shim_account_set(slot, uri.c_str(), "", "user", "pw", 0, 0);
    };
    struct Step {
        const char* what;
        std::function<int()> run;
        int status;        // expected result
        int default_slot;  // shim's default slot afterwards
        int calling_slot;  // slot whose account calls, -1 for the local account
    };
    const Step steps[] = {
        {"default of an empty slot", [] { return shim_account_set_default(0); }, SHIM_EINVAL, -1, -1},
        {"set slot 4", [&] { return set(4); }, SHIM_EINVAL, -1, -1},
        {"set slot -1", [&] { return set(-1); }, SHIM_EINVAL, -1, -1},
        {"remove slot 7", [] { return shim_account_remove(7); }, SHIM_EINVAL, -1, -1},
        {"remove slot -1", [] { return shim_account_remove(-1); }, SHIM_EINVAL, -1, -1},
        {"default slot 4", [] { return shim_account_set_default(4); }, SHIM_EINVAL, -1, -1},
        {"default slot -1", [] { return shim_account_set_default(-1); }, SHIM_EINVAL, -1, -1},
        {"remove an empty slot", [] { return shim_account_remove(1); }, 0, -1, -1},
        {"first account becomes the default", [&] { return set(0); }, 0, 0, 0},
        {"second account does not", [&] { return set(2); }, 0, 0, 0},
        {"third account does not", [&] { return set(3); }, 0, 0, 0},
        {"removing default slot 0 moves it to slot 2", [] { return shim_account_remove(0); }, 0, 2, 2},
        {"default of empty slot 1", [] { return shim_account_set_default(1); }, SHIM_EINVAL, 2, 2},
        {"default slot 3", [] { return shim_account_set_default(3); }, 0, 3, 3},
        {"removing another slot keeps the default", [] { return shim_account_remove(2); }, 0, 3, 3},
        {"set slot 1 while slot 3 is the default", [&] { return set(1); }, 0, 3, 3},
        {"replacing the default slot's account keeps the default", [&] { return set(3); }, 0, 3, 3},
        {"a failed replacement empties the slot, the default stays", [&] { return set(3, "not a sip uri"); },
         PJSIP_EINVALIDURI, 3, -1},
        {"set_default of the emptied slot", [] { return shim_account_set_default(3); }, SHIM_EINVAL, 3, -1},
        {"setting a slot while the default names an empty slot makes it the default", [&] { return set(2); }, 0,
         2, 2},
        {"remove slot 2: slot 1 is the lowest occupied", [] { return shim_account_remove(2); }, 0, 1, 1},
        {"remove the last account", [] { return shim_account_remove(1); }, 0, -1, -1},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.run(), step.status) << step.what;
        EXPECT_EQ(shim::g_shim.default_slot.load(), step.default_slot) << step.what;
        const int expected = step.calling_slot >= 0 ? shim::g_shim.slot_accounts[step.calling_slot].load()
                                                    : shim::g_shim.local_account.load();
        EXPECT_NE(expected, PJSUA_INVALID_ID) << step.what;
        EXPECT_EQ(pjsua_acc_get_default(), expected) << step.what;
    }
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(shim::g_shim.slot_accounts[slot].load(), -1) << slot;
    }
}

// Calls go out from the default slot's account, else from the local account; the out
// pointer may be left out.
TEST_F(ShimCalls, CallsGoOutFromTheCallingAccount) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* from_user;  // user part of the INVITE's From, "" for the local account
        int slot;
    };
    const Case cases[] = {
        {"no account", [] {}, "", -1},
        {"one account",
         [] { ASSERT_EQ(shim_account_set(1, "sip:bob@127.0.0.1", "", "bob", "pw", 0, 0), 0); }, "bob", 1},
        {"a second account does not take over",
         [] { ASSERT_EQ(shim_account_set(0, "sip:carol@127.0.0.1", "", "carol", "pw", 0, 0), 0); }, "bob", 1},
        {"the chosen default", [] { ASSERT_EQ(shim_account_set_default(0), 0); }, "carol", 0},
        {"every account removed",
         [] {
             ASSERT_EQ(shim_account_remove(0), 0);
             ASSERT_EQ(shim_account_remove(1), 0);
         },
         "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        log.clear();
        Sipp peer("uas_answer.xml");
        peer.serve();
        ASSERT_EQ(shim_make_call(peer.uri().c_str(), nullptr), 0);
        const auto calls = log.of_kind(SHIM_EVENT_CALL);
        ASSERT_FALSE(calls.empty()) << "placing the call reports it";
        const int call = calls.front().call_id;
        EXPECT_EQ(calls.front().state, SHIM_CALL_CALLING);
        EXPECT_EQ(calls.front().account_slot, c.slot);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.log();
        end_call(call);
        EXPECT_EQ(peer.wait(), 0) << peer.log();

        const std::string from = from_line(first_invite(peer));
        ASSERT_FALSE(from.empty()) << peer.messages();
        if (*c.from_user) {
            EXPECT_NE(from.find(std::string("sip:") + c.from_user + "@"), std::string::npos) << from;
        } else {
            // The local account has no user part.
            EXPECT_NE(from.find("From: <sip:127.0.0.1"), std::string::npos) << from;
            EXPECT_EQ(from.find('@'), std::string::npos) << from;
        }
    }
}

// Placing a call puts the established call on hold first; a new call that pjsua refuses
// leaves it held.
TEST_F(ShimCalls, PlacingACallHoldsTheEstablishedCallEvenWhenTheNewCallFails) {
    Sipp peer("uas_answer.xml");
    const int first = establish(peer);
    shim::g_shim.conference_on = 1;

    // A well-formed address with a transport pjsua does not know: refused at once.
    const int status = shim_make_call("sip:nobody@127.0.0.1:5;transport=xyz", nullptr);
    EXPECT_EQ(status, PJSIP_EUNSUPTRANSPORT);
    EXPECT_EQ(shim::g_shim.conference_on.load(), 0) << "a new call ends conference mode";
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, first)) << describe(log.events());
    EXPECT_TRUE(wait_media(first, PJSUA_CALL_MEDIA_LOCAL_HOLD));
    for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) EXPECT_EQ(e.call_id, first) << describe(e);

    end_call(first);
    EXPECT_EQ(peer.wait(), 0) << peer.log();
}

TEST_F(ShimCalls, BareSchemeIsRefusedAndNothingIsHeld) {
    Sipp peer("uas_answer.xml");
    const int call = establish(peer);
    shim::g_shim.conference_on = 1;
    log.clear();

    int out = 12345;
    EXPECT_EQ(shim_make_call("sip:", &out), SHIM_EINVALIDURI);
    EXPECT_EQ(out, 12345);
    EXPECT_EQ(shim_transfer(call, "sip:"), SHIM_EINVALIDURI);
    EXPECT_EQ(shim_make_call("", nullptr), SHIM_EINVALIDURI);

    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(log.events().empty()) << describe(log.events());
    EXPECT_EQ(media_of(call), PJSUA_CALL_MEDIA_ACTIVE);
    EXPECT_EQ(shim::g_shim.conference_on.load(), 1);
    pjsua_call_id ids[4];
    unsigned count = 4;
    ASSERT_EQ(pjsua_enum_calls(ids, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 1u);

    end_call(call);
    EXPECT_EQ(peer.wait(), 0) << peer.log();
    const std::string messages = peer.messages();
    EXPECT_EQ(messages.find("REFER sip:"), std::string::npos);
    // One INVITE only: no re-INVITE for a hold.
    EXPECT_EQ(messages.find("INVITE sip:", messages.find("INVITE sip:") + 1), std::string::npos) << messages;
}

// Entry points given a call that does not exist pass pjsua's refusal on and report nothing.
TEST_F(ShimCalls, UnknownCallsAreRefused) {
    struct Case {
        const char* what;
        std::function<int(int)> run;
    };
    const Case cases[] = {
        {"answer", [](int id) { return shim_answer(id); }},
        {"hangup", [](int id) { return shim_hangup(id); }},
        {"hold", [](int id) { return shim_set_hold(id, 1); }},
        {"resume", [](int id) { return shim_set_hold(id, 0); }},
        {"dtmf", [](int id) { return shim_send_dtmf(id, "1"); }},
        {"transfer", [](int id) { return shim_transfer(id, "sip:x@127.0.0.1:5"); }},
        {"transfer to call", [](int id) { return shim_transfer_to_call(id, 0); }},
        {"transfer from call", [](int id) { return shim_transfer_to_call(0, id); }},
    };
    for (const auto& c : cases) {
        // Ids that cannot name a call are refused as invalid, never looked up.
        for (int id : {-1, 4, 1000, -2147483647 - 1}) {
            EXPECT_EQ(c.run(id), SHIM_EINVAL) << c.what << " " << id;
        }
        // Ids of no call in progress: pjsua's own refusal.
        for (int id : {0, 3}) {
            const int status = c.run(id);
            EXPECT_NE(status, 0) << c.what << " " << id;
            EXPECT_NE(status, SHIM_EINVALIDOP) << c.what << " " << id;
        }
    }
    EXPECT_TRUE(log.events().empty()) << describe(log.events());
}

// A blind transfer: the peer accepts the REFER and reports progress in NOTIFYs.
TEST_F(ShimCalls, BlindTransferOutcome) {
    struct Case {
        const char* scenario;
        std::vector<std::string> keys;
        int code;  // the one transfer status reported
        const char* reason;
        bool hung_up;  // the transferred call was ended by the shim
    };
    const Case cases[] = {
        {"uas_refer.xml", {"-key", "final_code", "200", "-key", "final_text", "OK"}, 200, "OK", true},
        {"uas_refer.xml", {"-key", "final_code", "486", "-key", "final_text", "Busy Here"}, 486, "Busy Here", false},
        // 486 while the subscription goes on: reported, and the shim stops listening, so the
        // 200 that follows is neither reported nor acted upon.
        {"uas_refer_fail_then_ok.xml", {}, 486, "Busy Here", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.code));
        log.clear();
        Sipp peer(c.scenario);
        const int call = establish(peer, c.keys);
        ASSERT_EQ(shim_transfer(call, "sip:target@127.0.0.1:5"), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_TRANSFER)) << describe(log.events()) << peer.log();

        if (c.hung_up) {
            EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events());
        } else {
            // Give the peer time to send everything it has; the call must stay up.
            std::this_thread::sleep_for(700ms);
            EXPECT_EQ(media_of(call), PJSUA_CALL_MEDIA_ACTIVE);
            EXPECT_FALSE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call, 10ms));
            end_call(call);
        }
        EXPECT_EQ(peer.wait(), 0) << peer.log() << peer.messages();

        const auto transfers = transfer_events();
        ASSERT_EQ(transfers.size(), 1u) << describe(log.events());
        EXPECT_EQ(transfers[0].call_id, call);
        EXPECT_EQ(transfers[0].code, c.code);
        EXPECT_EQ(transfers[0].state, c.code / 100 == 2 ? 1 : 0);
        EXPECT_STREQ(transfers[0].reason, c.reason);
        EXPECT_STREQ(transfers[0].remote_uri, "");
        EXPECT_EQ(transfers[0].account_slot, 0);

        const std::string messages = peer.messages();
        EXPECT_NE(messages.find("Refer-To: sip:target@127.0.0.1:5"), std::string::npos) << messages;
    }
}

// An attended transfer refers the first call's peer to the second call's peer, replacing
// the second call.
TEST_F(ShimCalls, AttendedTransferRefersWithReplaces) {
    Sipp first_peer("uas_refer.xml");
    const int first = establish(first_peer, {"-key", "final_code", "200", "-key", "final_text", "OK"});
    Sipp second_peer("uas_answer.xml");
    const int second = establish(second_peer);
    EXPECT_TRUE(wait_media(first, PJSUA_CALL_MEDIA_LOCAL_HOLD)) << "the second call held the first";

    ASSERT_EQ(shim_transfer_to_call(first, second), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_TRANSFER, 1, first)) << describe(log.events()) << first_peer.log();
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, first)) << describe(log.events());
    EXPECT_EQ(first_peer.wait(), 0) << first_peer.log() << first_peer.messages();

    const std::string messages = first_peer.messages();
    const auto refer = messages.find("REFER sip:");
    ASSERT_NE(refer, std::string::npos) << messages;
    const auto refer_to = messages.find("Refer-To:", refer);
    ASSERT_NE(refer_to, std::string::npos) << messages;
    const std::string line = messages.substr(refer_to, messages.find('\n', refer_to) - refer_to);
    EXPECT_NE(line.find("peer@127.0.0.1:" + std::to_string(second_peer.port())), std::string::npos) << line;
    EXPECT_NE(line.find("Replaces="), std::string::npos) << line;

    end_call(second);
    EXPECT_EQ(second_peer.wait(), 0) << second_peer.log();
}

}  // namespace
