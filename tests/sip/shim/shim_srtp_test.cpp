// Media encryption on the real stack: calls from an account with optional or mandatory SRTP
// to the pjsua sample application, which asks for the same, come up with keys exchanged in
// the SDP (SDES) both ways.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <cstdio>
#include <string>

#include "audio_support.h"
#include "event_log.h"
#include "raw_call.h"
#include "raw_sip.h"
#include "shim_fixture.h"
#include "sip_peer.h"

using namespace std::chrono_literals;
using quenby::test::describe;
using quenby::test::PjsuaApp;
using namespace quenby::test;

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

// The bytes in use in the pool of the call's SRTP transport (0 when the call has none). pjmedia
// 2.12.1's SRTP transport starts with its base transport and then its own pool.
std::size_t srtp_pool(int call) {
    struct SrtpHead {
        pjmedia_transport base;
        pj_pool_t* pool;
    };
    PJSUA_LOCK();
    const pjsua_call& c = pjsua_var.calls[call];
    pjmedia_transport* tp = c.med_cnt > 0 ? c.media[0].tp : nullptr;
    // The SRTP transport takes its member's type and is named after its pool ("srtp...").
    const std::size_t used = tp && std::string(tp->name).rfind("srtp", 0) == 0
                                 ? pj_pool_get_used_size(reinterpret_cast<SrtpHead*>(tp)->pool)
                                 : 0;
    PJSUA_UNLOCK();
    return used;
}

// An offer of PCMU with an SRTP key of its own for each number.
std::string keyed_offer(int rtp_port, int n) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key;
    unsigned x = 2654435761u * static_cast<unsigned>(n + 1);
    for (int i = 0; i < 40; ++i) {
        x = x * 1103515245u + 12345u;
        key += b64[(x >> 16) % 64];
    }
    return "v=0\r\no=peer 1 " + std::to_string(n + 1) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
           "m=audio " + std::to_string(rtp_port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n";
}

// A caller gives its SRTP a new key in each of 150 re-INVITEs: the phone takes each key, and the
// memory of the call's SRTP transport stays as it was after the first few. (pjmedia read every
// crypto attribute of every offer and answer into that transport's pool, about 318 bytes for
// each new key, kept until the call ended, until scripts/pjproject/0022-* read them into the
// transport's own buffers.)
TEST_F(ShimSrtp, ReKeysKeepTheCallsSrtpMemoryBounded) {
    constexpr int rekeys = 150;
    ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1", "", "alice", "pw", 1, 0), 0);
    ASSERT_EQ(shim_account_set_default(0), 0);
    shim_set_auto_answer(1);
    RawSipPeer peer;
    const int rtp = free_port();
    RawCall call;
    call.call_id = "srtp-rekeys-" + std::to_string(peer.port()) + "@127.0.0.1";
    const std::string invite = raw_invite(peer, port, call.call_id, 1, keyed_offer(rtp, 0));
    peer.send(port, invite);
    const std::string answer = peer.wait_response(call.call_id, 1).value_or("");
    ASSERT_EQ(sip_status(answer), 200) << answer;
    ASSERT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos) << answer;
    call.from = sip_header(invite, "From").value_or("");
    call.to = sip_header(answer, "To").value_or("");
    call.target = sip_uri_of(sip_header(answer, "Contact").value_or(""));
    const auto ack = [&] {
        peer.send(port, "ACK " + call.target + " SIP/2.0\r\nVia: " + peer.via() + "\r\nMax-Forwards: 70\r\nFrom: " +
                            call.from + "\r\nTo: " + call.to + "\r\nCall-ID: " + call.call_id + "\r\nCSeq: " +
                            std::to_string(call.cseq) + " ACK\r\nContent-Length: 0\r\n\r\n");
    };
    ack();
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE)) << describe(log.events());
    const int id = log.of_kind(SHIM_EVENT_CALL).front().call_id;

    std::size_t early = 0;
    for (int n = 1; n <= rekeys; ++n) {
        const std::string reinvite =
            raw_in_dialog(peer, call, "INVITE", "Content-Type: application/sdp\r\n", keyed_offer(rtp, n));
        peer.send(port, reinvite);
        const std::string reanswer = peer.wait_response(call.call_id, call.cseq).value_or("");
        ASSERT_EQ(sip_status(reanswer), 200) << "re-key " << n << "\n" << reanswer;
        ASSERT_NE(reanswer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos) << reanswer;
        ack();
        ASSERT_TRUE(wait_media(id, PJSUA_CALL_MEDIA_ACTIVE));
        if (n == 10) early = srtp_pool(id);
    }
    const std::size_t late = srtp_pool(id);
    std::printf("SRTP pool %zu bytes after re-key 10, %zu after re-key %d\n", early, late, rekeys);
    ASSERT_GT(early, 0u) << "the call has no SRTP transport";
    EXPECT_LE(late, early + 512) << "the SRTP transport's memory grew with the re-keys";
    end_call(id);
    ASSERT_EQ(shim_account_remove(0), 0);
}

}  // namespace
