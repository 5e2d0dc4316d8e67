// A shim started on null audio for one test, with its events collected.
#pragma once

#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include "event_log.h"
#include "shim.h"
#include "sip_peer.h"

namespace quenby::test {

class ShimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
        port = shim_udp_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        shim_shutdown();
        // Do-not-disturb and auto-answer outlive a shut-down on purpose.
        shim_set_dnd(0);
        shim_set_auto_answer(0);
    }

    // Hangs up a call and waits until its end is reported.
    void end_call(int call) {
        EXPECT_EQ(shim_hangup(call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events());
    }

    // A call's media status as pjsua reports it (an error status for an unknown call).
    static pjsua_call_media_status media_of(int call) {
        pjsua_call_info info;
        if (pjsua_call_get_info(call, &info) != PJ_SUCCESS) return PJSUA_CALL_MEDIA_ERROR;
        return info.media_status;
    }
    static bool wait_media(int call, pjsua_call_media_status status) {
        return eventually([&] { return media_of(call) == status; });
    }

    EventLog log;
    int port = -1;  // the shim's UDP port
};

}  // namespace quenby::test
