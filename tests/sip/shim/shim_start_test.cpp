// Start-up, shut-down, thread registration and status texts of the shim, on the real stack.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip_peer.h"

using quenby::test::EventLog;
using quenby::test::Sipp;

namespace {

class ShimStart : public ::testing::Test {
protected:
    // Shuts the stack down before clearing the flags and the start-step seam. Do-not-disturb and
    // auto-answer outlive a shut-down, as the restart test shows, so without this they would carry
    // into the next test.
    void TearDown() override {
        shim_shutdown();
        shim_set_dnd(0);
        shim_set_auto_answer(0);
        shim_test_fail_start_step(0);
    }
    // Handed to shim_init as the callback's context, so each test gets its own record of events.
    EventLog log;
};

// Reads the shim's text for a status through a 160-byte buffer. shim_strerror cuts the text to
// fit, as the StatusTexts test checks.
std::string text_of(int status) {
    char buffer[160];
    shim_strerror(status, buffer, sizeof(buffer));
    return buffer;
}

// Every entry point that needs a running stack, with what it must answer while stopped.
struct StoppedCase {
    const char* name;
    // Takes no arguments, so each case builds its own arguments inside its lambda.
    std::function<int()> call;
    int expected;
};

std::vector<StoppedCase> stopped_cases() {
    char name[64], driver[64], id[64];
    // Static so the capture-less lambdas below can pass it as an output buffer. A local array
    // could not be used without a capture.
    static char sink[64];
    (void)name;
    (void)driver;
    (void)id;
    // Most entry points refuse with SHIM_EINVALIDOP, even for a bad slot such as 9, so the stopped
    // check comes before any argument check. The three counting calls answer 0 instead.
    return {
        {"account_set", [] { return shim_account_set(0, "sip:a@b", "sip:b", "a", "p", 0, 0); }, SHIM_EINVALIDOP},
        {"account_set bad slot", [] { return shim_account_set(9, "sip:a@b", "sip:b", "a", "p", 0, 0); }, SHIM_EINVALIDOP},
        {"account_remove", [] { return shim_account_remove(0); }, SHIM_EINVALIDOP},
        {"account_set_default", [] { return shim_account_set_default(0); }, SHIM_EINVALIDOP},
        {"make_call", [] { return shim_make_call("sip:x@127.0.0.1", nullptr); }, SHIM_EINVALIDOP},
        {"answer", [] { return shim_answer(0); }, SHIM_EINVALIDOP},
        {"hangup", [] { return shim_hangup(0); }, SHIM_EINVALIDOP},
        {"set_hold", [] { return shim_set_hold(0, 1); }, SHIM_EINVALIDOP},
        {"send_dtmf", [] { return shim_send_dtmf(0, "1"); }, SHIM_EINVALIDOP},
        {"transfer", [] { return shim_transfer(0, "sip:x@127.0.0.1"); }, SHIM_EINVALIDOP},
        {"transfer_to_call", [] { return shim_transfer_to_call(0, 1); }, SHIM_EINVALIDOP},
        {"set_ringtone", [] { return shim_set_ringtone(""); }, SHIM_EINVALIDOP},
        {"set_ring_device", [] { return shim_set_ring_device(-1); }, SHIM_EINVALIDOP},
        {"recording_start", [] { return shim_recording_start("/tmp/x.wav"); }, SHIM_EINVALIDOP},
        {"set_conference", [] { return shim_set_conference(1); }, SHIM_EINVALIDOP},
        {"audio_device_count", [] { return shim_audio_device_count(); }, 0},
        {"audio_device_info", [] { int i, o; return shim_audio_device_info(0, sink, 64, sink, 64, &i, &o); }, SHIM_EINVALIDOP},
        {"set_sound_devices", [] { return shim_set_sound_devices(-1, -1); }, SHIM_EINVALIDOP},
        {"codec_count", [] { return shim_codec_count(); }, 0},
        {"codec_info", [] { int p; return shim_codec_info(0, sink, 64, &p); }, SHIM_EINVALIDOP},
        {"codec_set_priority", [] { return shim_codec_set_priority("PCMU/8000/1", 10); }, SHIM_EINVALIDOP},
        {"set_stun", [] { return shim_set_stun("stun.invalid"); }, SHIM_EINVALIDOP},
        {"buddy_add", [] { return shim_buddy_add("sip:x@127.0.0.1"); }, SHIM_EINVALIDOP},
        {"message_send", [] { return shim_message_send("sip:x@127.0.0.1", "hi"); }, SHIM_EINVALIDOP},
        {"tls_available", [] { return shim_tls_available(); }, 0},
    };
}

// Builds the case list anew each time and runs every case, then calls the functions that return
// nothing.
void expect_stopped_answers() {
    for (const auto& c : stopped_cases()) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // The functions without a result do nothing, and certainly do not crash.
    shim_recording_stop();
    shim_buddies_clear();
    shim_set_levels(1.0f, 1.0f);
}

TEST_F(ShimStart, StoppedEntryPointsAnswerInvalidOperation) {
    expect_stopped_answers();
    // Shutting down a shim that never started must leave the same answers behind.
    shim_shutdown();  // nothing to stop
    expect_stopped_answers();
}

TEST_F(ShimStart, StartsOnceAndRefusesSecondStartKeepingTheFirst) {
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    EXPECT_EQ(pjsua_get_state(), PJSUA_STATE_RUNNING);
    EXPECT_EQ(shim_tls_available(), 1);
    const int codecs = shim_codec_count();
    EXPECT_GT(codecs, 0);
    const int port = quenby::test::shim_udp_port();
    EXPECT_GT(port, 0);

    // The refused second start must leave the first untouched: still running, same codec count,
    // same UDP port.
    EXPECT_EQ(shim_init(1, 0, &EventLog::receive, &log), SHIM_EEXISTS);
    EXPECT_EQ(pjsua_get_state(), PJSUA_STATE_RUNNING);
    EXPECT_EQ(shim_tls_available(), 1);
    EXPECT_EQ(shim_codec_count(), codecs);
    EXPECT_EQ(quenby::test::shim_udp_port(), port);
}

TEST_F(ShimStart, StartsTheThreeTonesInTheBridge) {
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    struct ToneCase {
        const quenby::shim::ShimTone& tone;
        const char* name;
    };
    const ToneCase tones[] = {{quenby::shim::g_shim.ringback_tone, "ringback"},
                              {quenby::shim::g_shim.ring_tone, "ring"},
                              {quenby::shim::g_shim.waiting_tone, "waiting"}};
    for (const auto& t : tones) {
        ASSERT_NE(t.tone.slot.load(), -1) << t.name;
        pjsua_conf_port_info info;
        ASSERT_EQ(pjsua_conf_get_port_info(t.tone.slot.load(), &info), PJ_SUCCESS) << t.name;
        EXPECT_EQ(std::string(info.name.ptr, info.name.slen), t.name);
        // 320 samples at 16000 Hz is one 20 ms frame.
        EXPECT_EQ(info.clock_rate, 16000u) << t.name;
        EXPECT_EQ(info.channel_count, 1u) << t.name;
        EXPECT_EQ(info.samples_per_frame, 320u) << t.name;
        // No listeners means the tone's slot is in the bridge but not connected to anything.
        EXPECT_EQ(info.listener_cnt, 0u) << t.name << " must stay silent until played";
    }
}

TEST_F(ShimStart, ShutdownEmptiesTheSlotsAndKeepsTheUserFlags) {
    const std::string wav = quenby::test::temp_dir("ring") + "/ring.wav";
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "sip:127.0.0.1:9", "alice", "pw", 0, 0), 0);
    ASSERT_EQ(shim_account_set_default(0), 0);
    shim_set_dnd(1);
    shim_set_auto_answer(1);

    shim_shutdown();
    expect_stopped_answers();
    shim_shutdown();  // a second shut-down does nothing

    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    for (int slot = 0; slot < 4; ++slot) {
        // While running, an empty slot answers SHIM_EINVAL rather than the stopped
        // SHIM_EINVALIDOP. This shows the accounts set before the shut-down are gone.
        EXPECT_EQ(shim_account_set_default(slot), SHIM_EINVAL) << "slot " << slot << " must be empty";
    }
    // The ringtone player and path are emptied too, unlike the do-not-disturb and auto-answer
    // flags.
    EXPECT_EQ(quenby::shim::g_shim.ringtone_player.load(), -1);
    EXPECT_EQ(quenby::shim::g_shim.ringtone_path[0], '\0');

    // Do-not-disturb survived the restart: an incoming call is answered 486 at once, and the
    // caller turned away is no call to report.
    Sipp caller("uac_expect_busy.xml");
    caller.call(quenby::test::shim_udp_port(), {"-s", "quenby"});
    EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(log.of_kind(SHIM_EVENT_CALL).empty());
    EXPECT_EQ(quenby::shim::g_shim.auto_answer_on.load(), 1);
}

int open_descriptors() {
    int count = 0;
    // F_GETFD fails only on a descriptor that is not open. Descriptors at 65536 or above are not
    // counted.
    for (int fd = 0; fd < 65536; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

// The lowest open-file limit under which exactly `count` more descriptors can be opened.
rlim_t limit_allowing(int count) {
    // Walks the descriptors upward, skipping the open ones, and returns the first free descriptor
    // past `count` free ones. With 0 to 2 open and count 2, it sees 3 and 4 free and returns 5. A
    // limit of 5 then leaves exactly 3 and 4 to open.
    int free_seen = 0;
    for (int fd = 0;; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (free_seen == count) return static_cast<rlim_t>(fd);
        ++free_seen;
    }
}

// A start that runs out of descriptors for its last transport fails for real: it must
// leave the shim stopped and clean, and a later start must work.
TEST_F(ShimStart, FailedStartUndoesItselfAndCanBeRetried) {
    const int before = open_descriptors();
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    // The number of descriptors a full start opens, measured from a clean start.
    const int needed = open_descriptors() - before;
    shim_shutdown();
    ASSERT_EQ(open_descriptors(), before) << "shut-down must close what start-up opened";

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    // One fewer descriptor than the start needs, so only its last open fails.
    low.rlim_cur = limit_allowing(needed - 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int status = shim_init(1, 0, &EventLog::receive, &log);
    // Restored before any result is checked, so a failed check cannot leave the process and later
    // tests under the low limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

    // The status is EMFILE placed in pjlib's range for OS errors, which starts at 120000.
    EXPECT_EQ(status, 120000 + EMFILE) << text_of(status);
    // Every piece of global state must be back at its stopped value, not just the return code.
    EXPECT_EQ(shim_tls_available(), 0);
    EXPECT_EQ(quenby::shim::g_shim.local_account.load(), -1);
    EXPECT_EQ(quenby::shim::g_shim.udp_transport, -1);
    EXPECT_EQ(quenby::shim::g_shim.event_callback.load(), nullptr);
    EXPECT_EQ(quenby::shim::g_shim.ring_tone.slot.load(), -1);
    EXPECT_EQ(quenby::shim::g_shim.tone_pool, nullptr);
    EXPECT_EQ(open_descriptors(), before) << "the undo must close what the failed start opened";
    expect_stopped_answers();

    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    EXPECT_EQ(shim_tls_available(), 1);
    EXPECT_GT(shim_codec_count(), 0);
    EXPECT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", 0, 0), 0);
}

// Where pjsua cannot be made to fail at a given step, the shim's own seam fails it.
TEST_F(ShimStart, FailureAtEachLaterStepIsUndone) {
    // Each number makes the start fail at that step through the test seam. Every failure must undo
    // itself as fully as a real one.
    for (int step : {6, 7, 8, 11, 12}) {
        shim_test_fail_start_step(step);
        EXPECT_NE(shim_init(1, 0, &EventLog::receive, &log), 0) << "step " << step;
        EXPECT_EQ(shim_tls_available(), 0) << "step " << step;
        EXPECT_EQ(quenby::shim::g_shim.tone_pool, nullptr) << "step " << step;
        EXPECT_EQ(quenby::shim::g_shim.udp_transport, -1) << "step " << step;
        expect_stopped_answers();
    }
    // Clears the seam so the next start runs every step.
    shim_test_fail_start_step(0);
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    EXPECT_EQ(shim_tls_available(), 1);
}

// pjsip cannot be made to fail its TLS transport from outside: its TLS listener ignores a
// socket, bind or listen failure (it still counts as made, for outgoing connections), and the
// rest of its start only allocates memory and locks. So the test build's seam fails it.
TEST_F(ShimStart, StartSucceedsWithoutTls) {
    // Unlike 7 in the previous test, which makes the start fail, -7 lets the start go on and
    // succeed without TLS.
    shim_test_fail_start_step(-7);
    ASSERT_EQ(shim_init(1, 1, &EventLog::receive, &log), 0);
    EXPECT_EQ(shim_tls_available(), 0);
    EXPECT_GT(shim_codec_count(), 0);
    // UDP and TCP still carry accounts.
    EXPECT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", 0, 0), 0);
}

TEST_F(ShimStart, StatusTexts) {
    struct Case {
        int code;
        const char* text;
    };
    const Case own[] = {
        {70004, "Invalid value or argument (PJ_EINVAL)"},
        {70006, "Not found (PJ_ENOTFOUND)"},
        {70013, "Invalid operation (PJ_EINVALIDOP)"},
        {70015, "Object already exists (PJ_EEXISTS)"},
        {171039, "Invalid URI (PJSIP_EINVALIDURI)"},
    };
    // The shim's own texts must not depend on whether the stack is running.
    auto check_all = [&](const char* when) {
        for (const auto& c : own) EXPECT_EQ(text_of(c.code), c.text) << c.code << " " << when;
        EXPECT_EQ(text_of(70001), "Unknown Error (PJ_EUNKNOWN)") << when;  // pjlib's own text
    };
    check_all("while stopped");
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    check_all("while started");
    // pjsip's own texts come from pjsua while it runs.
    EXPECT_EQ(text_of(PJSIP_ENOTINITIALIZED).find("Unknown"), std::string::npos) << text_of(PJSIP_ENOTINITIALIZED);

    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // A length of 0 must write nothing at all, not even a terminator.
    shim_strerror(70004, buffer, 0);
    EXPECT_EQ(std::string(buffer, 8), "xxxxxxxx") << "a length of 0 leaves the buffer alone";
    // The length counts the terminator: 5 bytes hold "Inva" and its NUL, and 1 byte holds only the
    // NUL.
    shim_strerror(70004, buffer, 5);
    EXPECT_STREQ(buffer, "Inva");
    std::memset(buffer, 'x', sizeof(buffer));
    // pjlib's own texts are cut the same way: 6 bytes give "Unkno".
    shim_strerror(70001, buffer, 6);
    EXPECT_STREQ(buffer, "Unkno");
    shim_strerror(70004, buffer, 1);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ShimStart, EachThreadRegistersOnceAsQuenby) {
    ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    // Sized before any thread starts, and each thread writes only its own index. This avoids a
    // race, and the joins come before any reads.
    std::vector<std::string> names(kThreads);
    std::vector<int> same_descriptor(kThreads, 0);
    std::vector<int> registered_before(kThreads, -1);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // A new std::thread is not yet known to pjlib, so this must read 0 until the first
            // entry point registers it.
            registered_before[i] = pj_thread_is_registered();
            // Several entry points in a row: the first registers the thread, the rest reuse it.
            shim_codec_count();
            pj_thread_t* first = pj_thread_this();
            shim_audio_device_count();
            shim_set_levels(1.0f, 1.0f);
            shim_codec_count();
            // Later entry points must find the thread already registered and keep its first
            // descriptor, rather than registering it again.
            same_descriptor[i] = pj_thread_this() == first;
            names[i] = pj_thread_get_name(first);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(registered_before[i], 0);
        EXPECT_EQ(names[i], "quenby");
        EXPECT_TRUE(same_descriptor[i]);
    }
}

}  // namespace
