// SDP that once made pjmedia's negotiator compare an rtpmap it had not read, or read a
// transport's profile with a length of -1, sent by a peer through SIP: as the offer of an
// INVITE, of a re-INVITE and of an UPDATE inside a call, and as the answer in a 200 to a call
// the phone places. The phone takes what it can use, refuses the rest with 488 or ends the
// call, and carries on.
#include <gtest/gtest.h>

#include <string>

#include "event_log.h"
#include "raw_call.h"
#include "raw_sip.h"
#include "shim.h"
#include "shim_fixture.h"
#include "sip_peer.h"

using namespace quenby::test;

namespace {

struct PeerSdp {
    const char* name;
    std::string media;     // the audio line and its attributes, "%" for the RTP port
    bool usable;           // PCMU next to the bad part leaves a call the phone can take
    std::string profile;   // the answer's transport, for the sipp callee
    std::string codec96;   // the answer's rtpmap of 96
    std::string unnamed;   // what the phone's answer must not name
};

void PrintTo(const PeerSdp& c, std::ostream* out) { *out << c.name; }

std::string body(const PeerSdp& c, int rtp_port) {
    std::string media = c.media;
    media.replace(media.find('%'), 1, std::to_string(rtp_port));
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media;
}

class PeerSdpTest : public ShimTest {
protected:
    // Sends a request and returns its final response ("" when none came).
    std::string exchange(RawSipPeer& peer, const std::string& request, const std::string& call_id, int cseq) {
        peer.send(port, request);
        return peer.wait_response(call_id, cseq).value_or("");
    }
    void ack(RawSipPeer& peer, const RawCall& call, int cseq) {
        peer.send(port, "ACK " + call.target + " SIP/2.0\r\nVia: " + peer.via() + "\r\nMax-Forwards: 70\r\nFrom: " +
                            call.from + "\r\nTo: " + call.to + "\r\nCall-ID: " + call.call_id + "\r\nCSeq: " +
                            std::to_string(cseq) + " ACK\r\nContent-Length: 0\r\n\r\n");
    }
    // Ends every call and waits until each end is reported.
    void end_all() {
        int ids[4];
        unsigned count = 4;
        if (pjsua_enum_calls(ids, &count) != PJ_SUCCESS) return;
        for (unsigned i = 0; i < count; ++i) end_call(ids[i]);
    }
};

class ShimPeerSdp : public PeerSdpTest, public ::testing::WithParamInterface<PeerSdp> {
protected:
    // Whether the answer in a response leaves the peer's bad number alone.
    static bool leaves_alone(const PeerSdp& c, const std::string& response) {
        return c.unnamed.empty() || response.find(c.unnamed) == std::string::npos;
    }
    void offers_in_an_invite_a_reinvite_and_an_update(const PeerSdp& c);
    // The one call there is keeps its audio running.
    void media_goes_on() {
        int ids[4];
        unsigned count = 4;
        ASSERT_EQ(pjsua_enum_calls(ids, &count), PJ_SUCCESS);
        ASSERT_EQ(count, 1u);
        EXPECT_TRUE(wait_media(ids[0], PJSUA_CALL_MEDIA_ACTIVE));
    }
};

TEST_P(ShimPeerSdp, OffersInAnInviteAReInviteAndAnUpdate) { offers_in_an_invite_a_reinvite_and_an_update(GetParam()); }

void ShimPeerSdp::offers_in_an_invite_a_reinvite_and_an_update(const PeerSdp& c) {
    shim_set_auto_answer(1);
    RawSipPeer peer;
    const int rtp = free_port();

    // The offer of an INVITE.
    const std::string first_id = "peersdp-invite-" + std::to_string(peer.port()) + "@127.0.0.1";
    const std::string invite = raw_invite(peer, port, first_id, 1, body(c, rtp));
    const std::string answer = exchange(peer, invite, first_id, 1);
    ASSERT_EQ(sip_status(answer), c.usable ? 200 : 488) << answer;
    EXPECT_TRUE(leaves_alone(c, answer)) << answer;
    if (c.usable) {
        RawCall call{first_id, sip_header(invite, "From").value_or(""), sip_header(answer, "To").value_or(""),
                     sip_uri_of(sip_header(answer, "Contact").value_or("")), 1, 200};
        ack(peer, call, 1);
    }
    if (c.usable) {
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE)) << describe(log.events());
    } else {
        // Refused before pjsua takes it as a call: nothing to report, nothing left over.
        EXPECT_EQ(pjsua_call_get_count(), 0u);
    }
    end_all();

    // The offers of a re-INVITE and of an UPDATE inside a call that a good offer began.
    auto call = raw_call_in(peer, port, rtp);
    ASSERT_TRUE(call && call->final_status == 200) << (call ? call->final_status : 0);
    const std::string reinvite = raw_in_dialog(peer, *call, "INVITE", "Content-Type: application/sdp\r\n", body(c, rtp));
    const std::string reanswer = exchange(peer, reinvite, call->call_id, call->cseq);
    EXPECT_EQ(sip_status(reanswer), c.usable ? 200 : 488) << reanswer;
    EXPECT_TRUE(leaves_alone(c, reanswer)) << reanswer;
    if (sip_status(reanswer) / 100 == 2) ack(peer, *call, call->cseq);
    const std::string update = raw_in_dialog(peer, *call, "UPDATE", "Content-Type: application/sdp\r\n", body(c, rtp));
    const std::string update_answer = exchange(peer, update, call->call_id, call->cseq);
    EXPECT_EQ(sip_status(update_answer), c.usable ? 200 : 488) << update_answer;
    EXPECT_TRUE(leaves_alone(c, update_answer)) << update_answer;
    media_goes_on();
    // The call goes on, and the stack takes the next call.
    end_all();
    auto next = raw_call_in(peer, port, rtp);
    ASSERT_TRUE(next && next->final_status == 200) << (next ? next->final_status : 0);
    end_all();
}

TEST_P(ShimPeerSdp, AnswerInA200) {
    const PeerSdp c = GetParam();
    Sipp peer("uas_answer_sdp_lines.xml");
    peer.serve({"-key", "profile", c.profile, "-key", "codec96", c.codec96});
    int call = -1;
    ASSERT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
    if (c.usable) {
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.messages();
        ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE)) << peer.messages();
        end_call(call);
    } else {
        // The phone ends the call whose answer it cannot use.
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events()) << peer.messages();
    }
    ASSERT_EQ(peer.wait(), 0) << peer.log() << peer.messages();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ShimPeerSdp,
    ::testing::Values(
        PeerSdp{"UnreadableRtpmap", "m=audio % RTP/AVP 97 0\r\na=rtpmap:97 x\r\na=rtpmap:0 PCMU/8000\r\n", true,
                "RTP/AVP", "x", "a=rtpmap:97"},
        PeerSdp{"RtpmapWithoutName", "m=audio % RTP/AVP 96 0\r\na=rtpmap:96 /16000\r\na=rtpmap:0 PCMU/8000\r\n", true,
                "RTP/AVP", "/16000", "a=rtpmap:96"},
        PeerSdp{"TransportWithoutProfile", "m=audio % RTP 0\r\na=rtpmap:0 PCMU/8000\r\n", false, "RTP",
                "speex/16000", ""}),
    [](const ::testing::TestParamInfo<PeerSdp>& param) { return std::string(param.param.name); });

// Offers that only a peer's request carries: refused with 488 in an INVITE, a re-INVITE and an
// UPDATE, the call they came in going on with its audio as it was.
class ShimPeerSdpOffers : public ShimPeerSdp {};

TEST_P(ShimPeerSdpOffers, OffersInAnInviteAReInviteAndAnUpdate) {
    offers_in_an_invite_a_reinvite_and_an_update(GetParam());
}

// A PCMU line with the given number of attributes of no meaning after its rtpmap.
std::string line_with_notes(int count) {
    std::string media = "m=audio % RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    for (int i = 1; i < count; ++i) media += "a=x-note:" + std::to_string(i) + "\r\n";
    return media;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ShimPeerSdpOffers,
    ::testing::Values(
        // Every format's rtpmap unreadable: nothing in common with the phone.
        PeerSdp{"EveryRtpmapUnreadable", "m=audio % RTP/AVP 96 97\r\na=rtpmap:96 x\r\na=rtpmap:97 x\r\n", false,
                "", "", ""},
        // A session-level sendonly and a line whose 68 attributes fill pjmedia's table: read in
        // part, it was answered sendrecv.
        PeerSdp{"SessionDirectionAndAFullLine", "a=sendonly\r\n" + line_with_notes(68), false, "", "", ""}),
    [](const ::testing::TestParamInfo<PeerSdp>& param) { return std::string(param.param.name); });

}  // namespace
