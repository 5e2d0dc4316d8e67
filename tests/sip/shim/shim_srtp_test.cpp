// Media encryption on the real stack: calls from an account with optional or mandatory SRTP
// to the pjsua sample application, which asks for the same, come up with keys exchanged in
// the SDP (SDES) both ways.
#include <gtest/gtest.h>

#include <string>

#include "audio_support.h"
#include "shim_fixture.h"

using namespace std::chrono_literals;
using quenby::test::describe;
using quenby::test::PjsuaApp;

namespace {

using ShimSrtp = quenby::test::ShimTest;

// Counts the lines of the text that hold the piece.
int lines_with(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

TEST_F(ShimSrtp, EncryptedCallsComeUpWithKeysBothWays) {
    struct Case {
        const char* what;
        int mode;             // the account's media encryption
        const char* profile;  // the transport profile the offer names
    };
    const Case cases[] = {
        {"optional", 1, "RTP/AVP"},
        {"mandatory", 2, "RTP/SAVP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", c.mode, 0), 0);
        ASSERT_EQ(shim_account_set_default(0), 0);
        PjsuaApp callee({"--auto-answer=200", "--use-srtp=" + std::to_string(c.mode), "--srtp-secure=0"});
        ASSERT_TRUE(callee.ready()) << callee.log();

        int call = -1;
        ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call, 20s)) << describe(log.events())
                                                                                 << callee.log();
        const std::string peer_log = callee.log();
        EXPECT_NE(peer_log.find(std::string(" ") + c.profile + " "), std::string::npos)
            << "the offer names " << c.profile << "\n"
            << peer_log;
        // The offer and the answer each carry keys.
        EXPECT_GE(lines_with(peer_log, "a=crypto:"), 2) << peer_log;
        end_call(call);
        ASSERT_EQ(shim_account_remove(0), 0);
    }
}

}  // namespace
