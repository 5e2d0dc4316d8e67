// The shim's pjsua callbacks and the records they report: incoming calls (busy, ringing,
// call waiting, auto-answer), registration, message waiting, messages and presence, on the
// real stack against sipp peers on loopback.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "long_party.h"
#include "shim.h"
#include "shim_internal.h"
#include "shim_fixture.h"
#include "sip_peer.h"

using quenby::test::describe;
using quenby::test::EventLog;
using quenby::test::eventually;
using quenby::test::Sipp;
using quenby::test::without_repeats;
namespace shim = quenby::shim;

namespace {

using namespace std::chrono_literals;

class ShimEvents : public quenby::test::ShimTest {
protected:

    // The ids of the calls reported incoming, in order, once there are `count` of them.
    std::vector<int> incoming_calls(size_t count, std::chrono::milliseconds timeout = 5s) {
        // ids is captured by reference and rebuilt on each pass of the predicate, so it ends up
        // holding the incoming ids from the last event list examined. On timeout it may hold fewer
        // than count, and callers check its size or emptiness for that.
        std::vector<int> ids;
        log.wait_for(
            [&](const std::vector<ShimEvent>& events) {
                // Cleared first in case the predicate is called more than once; without it, ids
                // would collect each incoming call again on every pass.
                ids.clear();
                for (const auto& e : events) {
                    if (e.kind == SHIM_EVENT_CALL && e.state == SHIM_CALL_INCOMING) ids.push_back(e.call_id);
                }
                // At least, not exactly: extra incoming calls do not make the wait fail. For
                // example, count 2 with three incoming records returns all three ids.
                return ids.size() >= count;
            },
            timeout);
        return ids;
    }

    // The id of the first call reported incoming, -1 when none is reported in time.
    int incoming_call() {
        const auto ids = incoming_calls(1);
        // -1 stands for no call, and callers turn it into a failure with ASSERT_GE(call, 0).
        return ids.empty() ? -1 : ids.front();
    }

    // Places a call to the sipp peer and waits until the call is reported active and its media is
    // active. It uses EXPECT rather than ASSERT, so the test goes on, and the caller gets whatever
    // id shim_make_call wrote (-1 if it wrote none).
    int establish_outgoing(Sipp& peer) {
        // The peer must already be listening when the shim's INVITE arrives.
        peer.serve();
        int call = -1;
        EXPECT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.log();
        // The call state and the media state are separate. Tests that hold or add calls afterwards
        // need both before going on.
        EXPECT_TRUE(eventually([&] { return media_of(call) == PJSUA_CALL_MEDIA_ACTIVE; }));
        return call;
    }

    // The tone flags are atomics read straight from the shim's global state; any non-zero value
    // means that tone is playing.
    static bool ringing() { return shim::g_shim.ring_tone.playing.load() != 0; }
    static bool waiting_tone() { return shim::g_shim.waiting_tone.playing.load() != 0; }

};

// ---- incoming calls ----

TEST_F(ShimEvents, IncomingCallReportsIncomingActiveEnded) {
    Sipp caller("uac_answered.xml");
    // sipp's -s sets the user part of the request URI. port is the fixture's SIP port for the
    // shim.
    caller.call(port, {"-s", "quenby"});
    const int call = incoming_call();
    ASSERT_GE(call, 0) << describe(log.events()) << caller.log();
    // Polled rather than checked once, since the ring tone starts after the incoming record and
    // need not have started yet.
    EXPECT_TRUE(eventually([] { return ringing(); })) << "an incoming call rings";
    // With no other call in progress, the waiting tone must stay off.
    EXPECT_FALSE(waiting_tone());

    ASSERT_EQ(shim_answer(call), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events());
    EXPECT_FALSE(ringing()) << "answering stops the ringing";
    end_call(call);
    EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();

    // Compared with consecutive repeats dropped, so a state reported twice in a row still matches
    // the three-state sequence.
    EXPECT_EQ(without_repeats(log.call_states(call)),
              (std::vector<int>{SHIM_CALL_INCOMING, SHIM_CALL_ACTIVE, SHIM_CALL_ENDED}))
        << describe(log.events());
    const auto events = log.of_kind(SHIM_EVENT_CALL);
    for (const auto& e : events) {
        // These calls reach the shim's port directly and not through a configured account, so
        // every call record carries slot -1.
        EXPECT_EQ(e.account_slot, -1) << describe(e);
        EXPECT_NE(std::string(e.remote_uri).find("\"Caller\" <sip:caller@127.0.0.1"), std::string::npos)
            << describe(e);
    }
    // The final call record, the ENDED one here, carries status 200.
    EXPECT_EQ(events.back().code, 200) << describe(events.back());
    // The caller saw 180 before 200.
    const std::string messages = caller.messages();
    // The order is judged by where each status line first appears in sipp's message trace.
    const auto ring = messages.find("SIP/2.0 180 Ringing");
    ASSERT_NE(ring, std::string::npos) << messages;
    EXPECT_LT(ring, messages.find("SIP/2.0 200 OK")) << messages;
}

// A caller turned away before pjsua made a call of it is no call: nothing is reported.
TEST_F(ShimEvents, DoNotDisturbRefusesWithBusyAndReportsNothing) {
    // Do-not-disturb and auto-answer are both switched on, so the refusal shows which of the two
    // takes precedence.
    shim_set_dnd(1);
    shim_set_auto_answer(1);  // do-not-disturb wins
    Sipp caller("uac_expect_busy.xml");
    caller.call(port, {"-s", "quenby"});
    EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();

    // The call is refused before pjsua creates a call for it, so not even an ENDED record appears.
    EXPECT_TRUE(log.of_kind(SHIM_EVENT_CALL).empty()) << describe(log.events());
    EXPECT_FALSE(ringing());
    EXPECT_FALSE(waiting_tone());
    EXPECT_EQ(caller.messages().find("SIP/2.0 180"), std::string::npos) << "a refused call never rings";
}

// With one established call, a second incoming call rings with the call-waiting tone (and
// is not auto-answered), a third is refused with 486, and answering the second holds the
// first.
TEST_F(ShimEvents, CallWaitingAndTheThirdCallIsBusy) {
    // Auto-answer is on so the test can show that a call arriving during an established call is
    // still left ringing.
    shim_set_auto_answer(1);
    Sipp callee("uas_answer.xml");
    // The first call is outgoing and active with media before any caller arrives.
    const int first = establish_outgoing(callee);

    Sipp second_caller("uac_answered.xml");
    second_caller.call(port, {"-s", "quenby"});
    const int second = incoming_call();
    ASSERT_GE(second, 0) << describe(log.events()) << second_caller.log();
    EXPECT_TRUE(eventually([] { return waiting_tone(); })) << "the second call sounds the call-waiting tone";
    EXPECT_FALSE(ringing()) << "and not the ring tone";

    Sipp third_caller("uac_expect_busy.xml");
    third_caller.call(port, {"-s", "quenby"});
    EXPECT_EQ(third_caller.wait(), 0) << third_caller.log() << third_caller.messages();
    // Call records may only name the two calls pjsua created; the third INVITE must leave no trace
    // in the log.
    for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) {
        EXPECT_TRUE(e.call_id == first || e.call_id == second)
            << "the third caller, turned away before it became a call, is not reported: " << describe(e);
    }
    EXPECT_EQ(third_caller.messages().find("SIP/2.0 180"), std::string::npos);
    // Checked once the third caller has finished, so refusing it must not stop the tone of the
    // call still waiting.
    EXPECT_TRUE(waiting_tone()) << "the refused third call leaves the second one waiting";
    // Exactly one record for the second call, which shows that auto-answer did not apply while the
    // first call was up.
    EXPECT_EQ(log.call_states(second), std::vector<int>{SHIM_CALL_INCOMING}) << "not auto-answered";

    ASSERT_EQ(shim_answer(second), 0);
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, second)) << describe(log.events());
    // Answering the second call holds the first. Both its call record and its media state show the
    // local hold.
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_HELD, first)) << describe(log.events());
    EXPECT_TRUE(eventually([&] { return media_of(first) == PJSUA_CALL_MEDIA_LOCAL_HOLD; }));
    EXPECT_FALSE(waiting_tone());

    // The active call is ended before the held one.
    end_call(second);
    end_call(first);
    EXPECT_EQ(second_caller.wait(), 0) << second_caller.log();
    EXPECT_EQ(callee.wait(), 0) << callee.log();
}

// A flood of callers: the two calls that may be in progress at once ring (none with
// do-not-disturb on), and every other caller is turned away with 486 (none with 500 for want
// of media sockets, which the calls turned away used to hold); every call event names a call
// of pjsua's, none a caller turned away before it became one; afterwards calls in and out work
// as before.
TEST_F(ShimEvents, FloodOfCallersIsTurnedAwayBusy) {
    // Fifty callers are enough to exceed the two calls that may be in progress at once, many times
    // over.
    constexpr int kCallers = 50;
    struct Case {
        const char* what;
        int dnd;
        // kept is how many callers should become ringing calls: two normally, none with
        // do-not-disturb.
        size_t kept;
    };
    for (const Case c : {Case{"two calls kept", 0, 2}, Case{"do-not-disturb", 1, 0}}) {
        SCOPED_TRACE(c.what);
        // The log is cleared for each case, so the counts and the incoming ids belong to this pass
        // only.
        log.clear();
        shim_set_dnd(c.dnd);
        Sipp storm("uac_storm.xml");
        // sipp's -m caps the total number of calls and -r/-rp set the rate: 100 calls per 1000 ms,
        // so the 50 callers arrive in about half a second.
        storm.call(port, {"-s", "quenby", "-m", std::to_string(kCallers), "-r", "100", "-rp", "1000"});
        const auto count = [&](const std::string& status_line) {
            const std::string messages = storm.messages();
            int n = 0;
            // Each search starts one byte past the last hit, so every occurrence in the trace is
            // counted. For example, three "486 Busy Here" lines give 3.
            for (auto at = messages.find(status_line); at != std::string::npos; at = messages.find(status_line, at + 1)) ++n;
            return n;
        };
        // 50 - 2 = 48 callers are refused in the first case, and all 50 with do-not-disturb.
        const int refused = kCallers - static_cast<int>(c.kept);
        // Every caller but the kept ones has its answer, one way or the other.
        EXPECT_TRUE(eventually([&] { return count("SIP/2.0 486 Busy Here") + count("SIP/2.0 500") >= refused; }, 60s))
            << storm.log();
        const auto kept = incoming_calls(c.kept, 30s);
        ASSERT_EQ(kept.size(), c.kept) << describe(log.events()) << storm.log();
        // The kept callers stay up until they are ended here, and sipp cannot finish until they
        // are.
        for (int call : kept) end_call(call);
        EXPECT_EQ(storm.wait(60s), 0) << storm.log();
        EXPECT_EQ(count("SIP/2.0 500"), 0) << "callers answered 500 instead of 486";
        EXPECT_GE(count("SIP/2.0 486 Busy Here"), refused);
        // incoming_calls returns every incoming id it sees, so a size above kept means an extra
        // caller was reported incoming.
        EXPECT_EQ(incoming_calls(c.kept).size(), c.kept) << "only the kept calls ring: " << describe(log.events());
        const auto calls = log.of_kind(SHIM_EVENT_CALL);
        for (const auto& e : calls) {
            // Each call id must lie within the shim's call table, 0 to kMaxCalls - 1.
            EXPECT_TRUE(e.call_id >= 0 && e.call_id < shim::kMaxCalls) << "a call event names no call: " << describe(e);
            // The kept calls are skipped; any other call id must belong to a call that pjsua
            // created and then refused itself.
            if (std::find(kept.begin(), kept.end(), e.call_id) != kept.end()) continue;
            // Two callers let through at once: pjsua itself turns the later one away.
            EXPECT_EQ(e.state, SHIM_CALL_ENDED) << "a caller turned away is only reported ended: " << describe(e);
            EXPECT_EQ(e.code, 486) << describe(e);
        }
        // With do-not-disturb on, even the calls pjsua would have refused are turned away before
        // they become calls.
        if (c.dnd) {
            EXPECT_TRUE(calls.empty()) << "with do-not-disturb no caller is reported: " << describe(calls);
        }
    }

    // A call in and a call out, as ever.
    shim_set_dnd(0);
    // After the flood the shim must still take an incoming call and place an outgoing one as
    // usual.
    log.clear();
    Sipp caller("uac_answered.xml");
    caller.call(port, {"-s", "quenby"});
    const int in = incoming_call();
    ASSERT_GE(in, 0) << describe(log.events()) << caller.log();
    ASSERT_EQ(shim_answer(in), 0);
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, in)) << describe(log.events());
    end_call(in);
    EXPECT_EQ(caller.wait(), 0) << caller.log();
    Sipp callee("uas_answer.xml");
    const int out = establish_outgoing(callee);
    end_call(out);
    EXPECT_EQ(callee.wait(), 0) << callee.log();
}

// Callers whose From does not fit pjsip's fixed URI buffers: each record names the caller
// whole in remote_full, and remote_uri holds the same text cut to 255 bytes.
TEST_F(ShimEvents, LongCallerTextsComeOutWhole) {
    // Each case supplies sipp keys for a caller whose From is too long for pjsip's fixed buffers,
    // along with the text the shim should print for it.
    for (const auto& c : quenby::test::long_party_cases()) {
        SCOPED_TRACE(c.what);
        log.clear();
        Sipp caller("uac_party.xml");
        caller.call(port, c.sipp_keys());
        const int call = incoming_call();
        ASSERT_GE(call, 0) << describe(log.events()) << caller.log();
        // The call is never answered: ending it from the INCOMING state must still carry the long
        // caller text.
        end_call(call);
        EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();
        const std::string printed = c.printed();
        const auto events = log.of_kind(SHIM_EVENT_CALL);
        // Only INCOMING and ENDED appear, since the call is never answered.
        ASSERT_EQ(without_repeats(log.call_states(call)), (std::vector<int>{SHIM_CALL_INCOMING, SHIM_CALL_ENDED}));
        for (const auto& e : events) {
            ASSERT_NE(e.remote_full, nullptr) << describe(e);
            EXPECT_EQ(std::string(e.remote_full), printed) << describe(e);
            // remote_uri is the same text cut to 255 bytes. For example, a 300-byte caller text
            // keeps only its first 255 bytes.
            EXPECT_EQ(std::string(e.remote_uri), printed.substr(0, 255)) << describe(e);
        }

        log.clear();
        // The same long caller is then sent as the From of a MESSAGE, to check the message record
        // the same way.
        Sipp sender("uac_message_party.xml");
        sender.call(port, c.sipp_keys());
        EXPECT_EQ(sender.wait(), 0) << sender.log() << sender.messages();
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MESSAGE)) << sender.messages();
        const auto message = log.of_kind(SHIM_EVENT_MESSAGE).front();
        ASSERT_NE(message.remote_full, nullptr);
        EXPECT_EQ(std::string(message.remote_full), c.printed());
        EXPECT_EQ(std::string(message.remote_uri), c.printed().substr(0, 255));
    }
}

// A placed call to a number longer than pjsua's call information holds: its records name the
// target whole.
TEST_F(ShimEvents, LongTargetComesOutWhole) {
    Sipp callee("uas_answer.xml");
    callee.serve();
    // The target's user part is 300 '5' digits, longer than pjsua's call information can hold.
    const std::string target = callee.uri(std::string(300, '5'));
    int call = -1;
    ASSERT_EQ(shim_make_call(target.c_str(), &call), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << callee.log();
    end_call(call);
    EXPECT_EQ(callee.wait(), 0) << callee.log();
    const auto events = log.of_kind(SHIM_EVENT_CALL);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        ASSERT_NE(e.remote_full, nullptr) << describe(e);
        EXPECT_EQ(std::string(e.remote_full), target) << describe(e);
        // remote_full holds the whole target URI, while remote_uri holds its first 255 bytes.
        EXPECT_EQ(std::string(e.remote_uri), target.substr(0, 255)) << describe(e);
    }
}

// When the established call ends while a second call waits, the second call rings normally.
TEST_F(ShimEvents, WaitingCallRingsNormallyWhenTheOtherCallEnds) {
    Sipp callee("uas_answer.xml");
    const int first = establish_outgoing(callee);
    Sipp caller("uac_answered.xml");
    caller.call(port, {"-s", "quenby"});
    const int second = incoming_call();
    ASSERT_GE(second, 0) << describe(log.events());
    ASSERT_TRUE(eventually([] { return waiting_tone(); }));
    // Conference mode is set directly on the shim's state, so the test can check that ending one
    // call leaves it on.
    shim::g_shim.conference_on = 1;
    const std::string recording = quenby::test::temp_dir("rec") + "/call.wav";
    // A recording is started so that recorder holds a value other than -1 to check after the first
    // call ends.
    ASSERT_EQ(shim_recording_start(recording.c_str()), 0);

    end_call(first);
    // Checked immediately, not polled: the switch from waiting tone to ring tone must have
    // happened by the time end_call returns.
    EXPECT_FALSE(waiting_tone());
    EXPECT_TRUE(ringing());
    EXPECT_EQ(shim::g_shim.conference_on.load(), 1) << "a call still exists, so conference mode stays";
    EXPECT_NE(shim::g_shim.recorder.load(), -1) << "and so does the recording";

    ASSERT_EQ(shim_answer(second), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, second));
    EXPECT_FALSE(ringing());
    end_call(second);
    // Once no call is left, conference_on returns to 0 and recorder to -1.
    EXPECT_EQ(shim::g_shim.conference_on.load(), 0) << "the last call ends conference mode";
    EXPECT_EQ(shim::g_shim.recorder.load(), -1) << "and the recording";
    EXPECT_EQ(callee.wait(), 0) << callee.log();
    EXPECT_EQ(caller.wait(), 0) << caller.log();
}

// Two calls ring; answering the first keeps the second sounding as a waiting call, and it
// rings normally again once the answered call ends.
TEST_F(ShimEvents, AnsweringOneOfTwoRingingCallsKeepsTheOtherWaiting) {
    Sipp first_caller("uac_answered.xml");
    first_caller.call(port, {"-s", "quenby"});
    const int first = incoming_call();
    ASSERT_GE(first, 0) << describe(log.events());
    ASSERT_TRUE(eventually([] { return ringing(); }));
    Sipp second_caller("uac_answered.xml");
    second_caller.call(port, {"-s", "quenby"});
    // Both incoming ids, in the order they were reported; the later one is the second caller.
    const auto ids = incoming_calls(2);
    ASSERT_EQ(ids.size(), 2u) << describe(log.events());
    const int second = ids[1];
    EXPECT_TRUE(eventually([] { return waiting_tone(); })) << "a call is already in progress";

    ASSERT_EQ(shim_answer(first), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, first)) << describe(log.events());
    EXPECT_FALSE(ringing());
    // Answering one ringing call must not silence the other; the waiting tone goes on for it.
    EXPECT_TRUE(waiting_tone()) << "the second call still waits";

    end_call(first);
    // Checked right after end_call with no polling, like the other switches between tones.
    EXPECT_TRUE(ringing()) << "nothing else is in progress: the second call rings";
    EXPECT_FALSE(waiting_tone());

    ASSERT_EQ(shim_answer(second), 0);
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, second)) << describe(log.events());
    EXPECT_FALSE(ringing());
    EXPECT_FALSE(waiting_tone());
    end_call(second);
    EXPECT_EQ(first_caller.wait(), 0) << first_caller.log();
    EXPECT_EQ(second_caller.wait(), 0) << second_caller.log();
}

// Auto-answer is on and there is no other call, so the shim answers the incoming call itself.
TEST_F(ShimEvents, AutoAnswerAnswersAtOnceWithoutRinging) {
    shim_set_auto_answer(1);
    Sipp caller("uac_answered.xml");
    caller.call(port, {"-s", "quenby"});
    const int call = incoming_call();
    ASSERT_GE(call, 0) << describe(log.events()) << caller.log();
    // Checked right after INCOMING is reported: an auto-answered call should never start the ring
    // tone.
    EXPECT_FALSE(ringing());
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << caller.log();
    EXPECT_FALSE(ringing());
    EXPECT_FALSE(waiting_tone());
    end_call(call);
    EXPECT_EQ(caller.wait(), 0) << caller.log();
    EXPECT_EQ(without_repeats(log.call_states(call)),
              (std::vector<int>{SHIM_CALL_INCOMING, SHIM_CALL_ACTIVE, SHIM_CALL_ENDED}));
}

// ---- registration ----

TEST_F(ShimEvents, RegistrationOutcome) {
    struct Case {
        const char* scenario;
        const char* password;
        int state;
        int code;
        const char* reason;
    };
    // Each case gives the sipp registrar scenario, the password the account uses, and the single
    // registration record expected: its state, status code and reason.
    const Case cases[] = {
        {"reg_challenge_ok.xml", "secret", SHIM_REG_REGISTERED, 200, ""},
        // The registrar checks the digest: a wrong password is refused.
        {"reg_challenge_ok.xml", "wrong", SHIM_REG_FAILED, 403, "Forbidden"},
        {"reg_forbidden.xml", "secret", SHIM_REG_FAILED, 403, "Forbidden"},
        {"reg_expiry0.xml", "secret", SHIM_REG_UNREGISTERED, 200, ""},
    };
    // Each case uses a fresh slot, 0 to 3, and the slot is checked against the record's
    // account_slot.
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.password);
        log.clear();
        Sipp registrar(c.scenario);
        registrar.serve();
        const std::string registrar_uri = "sip:127.0.0.1:" + std::to_string(registrar.port());
        // The identity's host takes no part here (pjsua subscribes for message waiting there).
        ASSERT_EQ(shim_account_set(slot, "sip:alice@127.0.0.1:9", registrar_uri.c_str(), "alice", c.password, 0, 0),
                  0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION)) << registrar.log() << registrar.messages();
        EXPECT_EQ(registrar.wait(), 0) << registrar.log() << registrar.messages();
        // The short pause lets any late second registration record arrive before the count of
        // exactly one is checked.
        std::this_thread::sleep_for(200ms);

        const auto events = log.of_kind(SHIM_EVENT_REGISTRATION);
        ASSERT_EQ(events.size(), 1u) << describe(log.events());
        EXPECT_EQ(events[0].state, c.state);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_STREQ(events[0].reason, c.reason);
        EXPECT_EQ(events[0].account_slot, slot);
        // Registration records carry call_id 0 and an empty remote_uri.
        EXPECT_EQ(events[0].call_id, 0);
        EXPECT_STREQ(events[0].remote_uri, "");
        // Removed now, shut-down need not wait for an unregistration nobody answers.
        EXPECT_EQ(shim_account_remove(slot), 0);
        ++slot;
    }
}

// An account that unregisters reports unregistered (pjsua gives no expiry then); removing
// the account sends the unregistration.
TEST_F(ShimEvents, Unregistration) {
    // Unregistration is triggered two ways: by pjsua directly on the account, and by removing the
    // account through the shim.
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "account removed" : "registration ended");
        log.clear();
        Sipp registrar("reg_then_unregister.xml");
        registrar.serve();
        const std::string registrar_uri = "sip:127.0.0.1:" + std::to_string(registrar.port());
        ASSERT_EQ(shim_account_set(3, "sip:alice@127.0.0.1:9", registrar_uri.c_str(), "alice", "secret", 0, 0), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION, SHIM_REG_REGISTERED)) << registrar.log();
        if (remove) {
            EXPECT_EQ(shim_account_remove(3), 0);
        } else {
            // The pjsua account id for slot 3 is read from the shim's slot table, and registration
            // is turned off on it directly in pjsua.
            ASSERT_EQ(pjsua_acc_set_registration(shim::g_shim.slot_accounts[3].load(), PJ_FALSE), PJ_SUCCESS);
            ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION, SHIM_REG_UNREGISTERED)) << describe(log.events());
            const auto events = log.of_kind(SHIM_EVENT_REGISTRATION);
            // Exactly two records are expected: REGISTERED first, then UNREGISTERED.
            ASSERT_EQ(events.size(), 2u) << describe(log.events());
            EXPECT_EQ(events[1].code, 200);
            EXPECT_EQ(events[1].account_slot, 3);
            EXPECT_STREQ(events[1].reason, "");
            EXPECT_EQ(shim_account_remove(3), 0);
        }
        EXPECT_EQ(registrar.wait(), 0) << registrar.log() << registrar.messages();
    }
}

// ---- message waiting ----

TEST_F(ShimEvents, MessageWaitingSummary) {
    struct Case {
        const char* waiting;
        const char* voice_line;
        int state;
        int count;
    };
    // The second field is the line sipp adds to the notification body. The expected count is the
    // number before the slash: "3/10 (1/2)" gives 3. A body with no Voice-Message line gives 0,
    // and a lowercase header name is still found.
    const Case cases[] = {
        {"YES", "Voice-Message: 3/10 (1/2)", 1, 3},
        {"yes", "Message-Account: sip:alice@127.0.0.1", 1, 0},
        {"no", "Voice-Message: 0/4", 0, 0},
        {"Yes", "voice-message: 12/20", 1, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.waiting) + " / " + c.voice_line);
        log.clear();
        Sipp registrar("reg_challenge_ok.xml");
        registrar.serve();
        Sipp mailbox("notify_mwi.xml");
        // sipp keys fill in the waiting flag and the voice line of the notification that the
        // mailbox sends.
        mailbox.serve({"-key", "waiting", c.waiting, "-key", "voice", c.voice_line});
        // The identity's host and port point at the mailbox peer, so the message-waiting
        // subscription is sent to it.
        const std::string identity = "sip:alice@127.0.0.1:" + std::to_string(mailbox.port());
        const std::string registrar_uri = "sip:127.0.0.1:" + std::to_string(registrar.port());
        ASSERT_EQ(shim_account_set(1, identity.c_str(), registrar_uri.c_str(), "alice", "secret", 0, 0), 0);

        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MWI)) << describe(log.events()) << mailbox.log() << mailbox.messages();
        EXPECT_EQ(mailbox.wait(), 0) << mailbox.log() << mailbox.messages();
        const auto events = log.of_kind(SHIM_EVENT_MWI);
        ASSERT_EQ(events.size(), 1u) << describe(log.events());
        EXPECT_EQ(events[0].state, c.state);
        // The message count is carried in the record's code field.
        EXPECT_EQ(events[0].code, c.count);
        EXPECT_EQ(events[0].account_slot, 1);
        // Message-waiting records carry an empty body.
        EXPECT_STREQ(events[0].body, "");
        EXPECT_EQ(shim_account_remove(1), 0);
    }
}

// ---- messages ----

TEST_F(ShimEvents, IncomingMessages) {
    // The long sender exceeds the 255-byte remote_uri, and the long text exceeds the 1023 bytes
    // kept in the body.
    const std::string long_user(300, 'u');
    const std::string long_text(1500, 't');
    struct Case {
        const char* what;
        std::string type_line;
        std::string text;
        std::string from_user;
        bool reported;
        std::string body;  // expected body when reported
    };
    // The sender ends its text with CRLF.
    const std::vector<Case> cases = {
        {"text/plain", "Content-Type: text/plain", "hello there", "sender", true, "hello there\r\n"},
        {"with a charset", "Content-Type: text/plain;charset=utf-8", "gr\xC3\xBC\xC3\x9F" "e", "sender", true,
         "gr\xC3\xBC\xC3\x9F" "e\r\n"},
        {"type in capitals", "Content-Type: TEXT/PLAIN", "shout", "sender", true, "shout\r\n"},
        {"no content type", "Subject: none", "bare text", "sender", true, "bare text\r\n"},
        {"text/html", "Content-Type: text/html", "<b>bold</b>", "sender", false, ""},
        {"a long sender", "Content-Type: text/plain", "from far away", long_user, true, "from far away\r\n"},
        {"a long text", "Content-Type: text/plain", long_text, "sender", true, long_text.substr(0, 1023)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Sipp sender("uac_message.xml");
        sender.call(port, {"-s", "quenby", "-key", "type_line", c.type_line, "-key", "text", c.text, "-key",
                           "from_user", c.from_user});
        EXPECT_EQ(sender.wait(), 0) << sender.log() << sender.messages();
        if (!c.reported) {
            // A pause before checking that nothing was reported, since a record could still arrive
            // after sipp finishes.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(log.events().empty()) << describe(log.events());
            continue;
        }
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MESSAGE)) << sender.messages();
        const auto events = log.events();
        ASSERT_EQ(events.size(), 1u) << describe(events);
        EXPECT_EQ(std::string(events[0].body), c.body);
        // The sender's address as pjsua prints a From URI.
        const std::string from = "<sip:" + c.from_user + "@127.0.0.1>";
        EXPECT_EQ(std::string(events[0].remote_uri), from.substr(0, 255));
        // Incoming messages carry code 0 and an empty reason.
        EXPECT_EQ(events[0].code, 0);
        EXPECT_STREQ(events[0].reason, "");
    }
}

// A message that the recipient refuses is reported with the status, the recipient and the
// text; one that it accepts is not reported.
TEST_F(ShimEvents, OutgoingMessageOutcome) {
    struct Case {
        const char* scenario;
        int code;
        const char* text;
        bool reported;
    };
    // A 486 answer is reported with its status line, while a 200 answer gives no record.
    const Case cases[] = {{"uas_message_486.xml", 486, "Busy Here", true}, {"uas_message_200.xml", 200, "OK", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        log.clear();
        Sipp recipient(c.scenario);
        recipient.serve();
        const std::string to = recipient.uri("bob");
        // The send returns at once; a refusal arrives later as a MESSAGE_FAILED record.
        ASSERT_EQ(shim_message_send(to.c_str(), "are you there?"), 0);
        EXPECT_EQ(recipient.wait(), 0) << recipient.log();
        if (!c.reported) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(log.events().empty()) << describe(log.events());
            continue;
        }
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_MESSAGE_FAILED)) << recipient.messages();
        const auto events = log.events();
        ASSERT_EQ(events.size(), 1u) << describe(events);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_STREQ(events[0].reason, c.text);
        EXPECT_EQ(std::string(events[0].remote_uri), to);
        // The failure record carries the text that was sent back in its body.
        EXPECT_STREQ(events[0].body, "are you there?");
    }
}

// ---- presence ----

TEST_F(ShimEvents, BuddyPresence) {
    struct Case {
        const char* basic;
        int state;
    };
    // A presence body with basic "open" should end as ONLINE, and one with "closed" as OFFLINE.
    for (const Case c : {Case{"open", SHIM_BUDDY_ONLINE}, Case{"closed", SHIM_BUDDY_OFFLINE}}) {
        SCOPED_TRACE(c.basic);
        // Buddies are cleared first, so the second case adds its buddy fresh and records come only
        // from it.
        shim_buddies_clear();
        log.clear();
        Sipp buddy("notify_presence.xml");
        buddy.serve({"-key", "basic", c.basic});
        const std::string uri = buddy.uri("buddy");
        ASSERT_EQ(shim_buddy_add(uri.c_str()), 0);
        // The wait is for a record in the expected state. Earlier records may carry other states,
        // but all of them must name the buddy's URI.
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_BUDDY, c.state)) << describe(log.events()) << buddy.messages();
        EXPECT_EQ(buddy.wait(), 0) << buddy.log();
        for (const auto& e : log.of_kind(SHIM_EVENT_BUDDY)) {
            EXPECT_EQ(std::string(e.remote_uri), uri) << describe(e);
        }
        const auto last = log.of_kind(SHIM_EVENT_BUDDY).back();
        EXPECT_EQ(last.state, c.state);
        // The reason text follows the state: "Online" or "Offline".
        EXPECT_STREQ(last.reason, c.state == SHIM_BUDDY_ONLINE ? "Online" : "Offline");
    }
}

// ---- the header lookup of message-waiting bodies ----

TEST(ShimFindHeader, Lookup) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;  // nullptr: no match
    };
    // Matching rules shown by these cases: the name is compared without regard to case and only at
    // the start of a line, with the colon straight after it. Spaces and tabs after the colon are
    // skipped, and the returned value runs to the end of the whole text. The first matching line
    // wins.
    const Case cases[] = {
        {"Messages-Waiting: yes\r\nVoice-Message: 3/10 (1/2)\r\n", "Voice-Message", "3/10 (1/2)\r\n"},
        // The value runs to the end of the text; the carriage return stays.
        {"Messages-Waiting: yes\r\nVoice-Message: 3/10\r\n", "messages-waiting", "yes\r\nVoice-Message: 3/10\r\n"},
        {"MESSAGES-WAITING:yes", "Messages-Waiting", "yes"},
        {"Voice-Message: \t \t7/9", "Voice-Message", "7/9"},
        {"Voice-Message:", "Voice-Message", ""},
        {"Voice-Message :1", "Voice-Message", nullptr},
        {"X-Voice-Message: 1", "Voice-Message", nullptr},
        {"Voice-Messages: 1\nVoice-Message: 2", "Voice-Message", "2"},
        {"a: 1\nVoice-Message: 1\nVoice-Message: 2", "Voice-Message", "1\nVoice-Message: 2"},
        {"a: 1\n\nVoice-Message: 5", "Voice-Message", "5"},
        {"b: Voice-Message: 4", "Voice-Message", nullptr},
        {"Voice-Message", "Voice-Message", nullptr},
        {"Voice", "Voice-Message", nullptr},
        {"", "Voice-Message", nullptr},
        {"\n", "Voice-Message", nullptr},
    };
    for (const auto& c : cases) {
        // The result points into the text given, not into a copy.
        const char* found = shim::find_header(c.text, c.name);
        if (!c.value) {
            EXPECT_EQ(found, nullptr) << "'" << c.text << "' " << c.name << " gave '" << (found ? found : "") << "'";
            continue;
        }
        ASSERT_NE(found, nullptr) << "'" << c.text << "' " << c.name;
        EXPECT_STREQ(found, c.value) << "'" << c.text << "' " << c.name;
        EXPECT_GE(found, c.text);
        // The value may point at the text's final terminator, as with "Voice-Message:", which
        // yields an empty value.
        EXPECT_LE(found, c.text + std::strlen(c.text)) << "the value points into the text";
    }
    // A null text yields no match rather than a read through the null pointer.
    EXPECT_EQ(shim::find_header(nullptr, "Voice-Message"), nullptr);
}

}  // namespace
