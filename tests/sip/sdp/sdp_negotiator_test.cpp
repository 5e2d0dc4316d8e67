// The SDP negotiator on SDP a peer sends, parsed and validated as the SIP stack does before it
// negotiates: the phone's own offer against the peer's offer or answer, then the phone's next
// offer. Each row is an SDP that once made the negotiator compare what it had not read, or
// compute a negative length.
#include "sdp_test_support.h"

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia/errno.h>
#include <pjmedia/sdp.h>
#include <pjmedia/sdp_neg.h>
#include <pjmedia/transport.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The phone's offer, as pjsua builds it, sending and receiving.
const std::string kOurs = sdp_test::kOursHead + "a=sendrecv\r\n" + sdp_test::kOursFormats;

const std::string kHead = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

struct Case {
    const char* name;
    bool peer_offers;          // the peer's SDP is an offer; else an answer to the phone's offer
    std::string media;         // the peer's media lines
    bool negotiates;           // the exchange completes
    std::vector<std::string> in_result = {};      // lines the negotiated SDP of ours holds
    std::vector<std::string> not_in_result = {};  // lines it does not hold
    std::vector<std::string> not_in_next = {};    // lines the phone's next offer does not hold
    bool next_refused = false;  // the phone's next offer cannot keep every line and is refused
    std::vector<std::string> in_next = {};  // lines the phone's next offer holds
    bool reoffer = false;       // the peer's SDP is a re-offer, after a first exchange on PCMU
    bool unreadable = false;    // the parser refuses the peer's SDP: more than its tables hold
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SdpNegotiator : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { pool = pj_pool_create(&sdp_test::Pjlib::cp.factory, "sdp-test", 4000, 4000, nullptr); }
    void TearDown() override { pj_pool_release(pool); }

    pjmedia_sdp_session* parse(const std::string& text) { return sdp_test::parse(pool, text); }
    static std::string print(const pjmedia_sdp_session* sdp) { return sdp_test::print(sdp); }

    pj_pool_t* pool = nullptr;
};

TEST_P(SdpNegotiator, PeerSdpIsNegotiatedSafely) {
    const Case c = GetParam();
    if (c.unreadable) {
        std::string text = kHead + c.media;
        pjmedia_sdp_session* sdp = nullptr;
        EXPECT_EQ(pjmedia_sdp_parse(pool, text.data(), text.size(), &sdp), PJ_ETOOMANY);
        EXPECT_EQ(sdp, nullptr);
        return;
    }
    pjmedia_sdp_session* peer = parse(kHead + c.media);
    ASSERT_NE(peer, nullptr) << "the SIP stack would refuse this SDP before the negotiator";
    // pjsua reads the transport of each of the peer's media lines.
    for (unsigned i = 0; i < peer->media_count; ++i) {
        const pj_uint32_t proto = pjmedia_sdp_transport_get_proto(&peer->media[i]->desc.transport);
        if (pj_strcmp2(&peer->media[i]->desc.transport, "RTP/AVP") != 0) {
            EXPECT_FALSE(PJMEDIA_TP_PROTO_HAS_FLAG(proto, PJMEDIA_TP_PROTO_RTP_AVP));
        }
    }

    pjmedia_sdp_neg* neg = nullptr;
    if (c.reoffer) {
        // A first exchange on PCMU, then the peer's SDP as its next offer.
        const std::string first = kHead + "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        ASSERT_EQ(pjmedia_sdp_neg_create_w_remote_offer(pool, parse(kOurs), parse(first), &neg), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_sdp_neg_negotiate(pool, neg, 0), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_sdp_neg_set_remote_offer(pool, neg, peer), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_sdp_neg_set_local_answer(pool, neg, parse(kOurs)), PJ_SUCCESS);
    } else if (c.peer_offers) {
        ASSERT_EQ(pjmedia_sdp_neg_create_w_remote_offer(pool, parse(kOurs), peer, &neg), PJ_SUCCESS);
    } else {
        ASSERT_EQ(pjmedia_sdp_neg_create_w_local_offer(pool, parse(kOurs), &neg), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_sdp_neg_set_remote_answer(pool, neg, peer), PJ_SUCCESS);
    }
    const pj_status_t status = pjmedia_sdp_neg_negotiate(pool, neg, 0);
    const pjmedia_sdp_session* ours = nullptr;
    if (!c.negotiates) {
        EXPECT_NE(status, PJ_SUCCESS);
        // A refused re-offer leaves the session as it was.
        if (c.reoffer) {
            ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &ours), PJ_SUCCESS);
            const std::string active = print(ours);
            for (const auto& line : c.in_result) EXPECT_NE(active.find(line + "\r\n"), std::string::npos) << line << "\n" << active;
        }
        return;
    }
    ASSERT_EQ(status, PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &ours), PJ_SUCCESS);
    const std::string result = print(ours);
    // Valid SDP, with a format on every line it accepts.
    {
        std::string copy = result;
        pjmedia_sdp_session* back = nullptr;
        ASSERT_EQ(pjmedia_sdp_parse(pool, copy.data(), copy.size(), &back), PJ_SUCCESS) << result;
        EXPECT_EQ(pjmedia_sdp_validate(back), PJ_SUCCESS) << result;
        for (unsigned i = 0; i < back->media_count; ++i) {
            EXPECT_TRUE(back->media[i]->desc.port == 0 || back->media[i]->desc.fmt_count > 0) << result;
        }
    }
    for (const auto& line : c.in_result) EXPECT_NE(result.find(line + "\r\n"), std::string::npos) << line << "\n" << result;
    for (const auto& line : c.not_in_result) EXPECT_EQ(result.find(line), std::string::npos) << line << "\n" << result;

    // The phone's next offer, numbered after this exchange.
    if (c.next_refused) {
        EXPECT_EQ(pjmedia_sdp_neg_modify_local_offer2(pool, neg, 0, parse(kOurs)), PJ_ETOOMANY);
        EXPECT_EQ(pjmedia_sdp_neg_get_state(neg), PJMEDIA_SDP_NEG_STATE_DONE);
        return;
    }
    ASSERT_EQ(pjmedia_sdp_neg_modify_local_offer2(pool, neg, 0, parse(kOurs)), PJ_SUCCESS);
    const pjmedia_sdp_session* next = nullptr;
    ASSERT_EQ(pjmedia_sdp_neg_get_neg_local(neg, &next), PJ_SUCCESS);
    ASSERT_LE(next->media_count, static_cast<unsigned>(PJMEDIA_MAX_SDP_MEDIA));
    const std::string offer = print(next);
    ASSERT_FALSE(offer.empty());
    for (const auto& line : c.not_in_next) EXPECT_EQ(offer.find(line), std::string::npos) << line << "\n" << offer;
    for (const auto& line : c.in_next) EXPECT_NE(offer.find(line + "\r\n"), std::string::npos) << line << "\n" << offer;
}

// A caller's line that names every dynamic number but the given ones, each for a codec of its own.
std::string numbers_all_but(std::initializer_list<int> free) {
    std::string formats = "m=audio 5000 RTP/AVP 0", maps = "a=rtpmap:0 PCMU/8000\r\n";
    for (int n = 96; n <= 127; ++n) {
        if (std::find(free.begin(), free.end(), n) != free.end()) continue;
        formats += " " + std::to_string(n);
        maps += "a=rtpmap:" + std::to_string(n) + " x-codec" + std::to_string(n) + "/8000\r\n";
    }
    return formats + "\r\n" + maps;
}

// A PCMU line followed by the given number of attributes of no meaning, then a last line.
std::string line_with_attributes(int count, const std::string& last) {
    std::string media = "m=audio 5000 RTP/AVP 0\r\n";
    for (int i = 0; i < count; ++i) media += "a=x-note:" + std::to_string(i) + "\r\n";
    return media + last;
}

INSTANTIATE_TEST_SUITE_P(
    PeerSdp, SdpNegotiator,
    ::testing::Values(
        // An rtpmap without a clock rate: the format is left out; the next offer leaves the
        // peer's number to the peer.
        Case{"OfferWithUnreadableRtpmap", true,
             "m=audio 5000 RTP/AVP 97 0\r\na=rtpmap:97 x\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"m=audio 4000 RTP/AVP 0"}, {"a=rtpmap:97"}, {"a=rtpmap:97 "}},
        Case{"AnswerWithUnreadableRtpmap", false,
             "m=audio 5000 RTP/AVP 96 0\r\na=rtpmap:96 x\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"m=audio 4000 RTP/AVP 0"}, {"a=rtpmap:96"}, {"a=rtpmap:96 "}},
        // An rtpmap that names its format but nothing else.
        Case{"AnswerWithBareRtpmap", false,
             "m=audio 5000 RTP/AVP 96 0\r\na=rtpmap:96\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"m=audio 4000 RTP/AVP 0"}, {"a=rtpmap:96"}, {"a=rtpmap:96 "}},
        // An rtpmap whose encoding name is all there is before the slash.
        Case{"OfferWithRtpmapWithoutName", true,
             "m=audio 5000 RTP/AVP 96 0\r\na=rtpmap:96 /16000\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"m=audio 4000 RTP/AVP 0"}, {"a=rtpmap:96"}, {"a=rtpmap:96 "}},
        // A transport without a profile: pjmedia read its profile with a length of -1.
        Case{"AnswerWithTransportWithoutProfile", false, "m=audio 5000 RTP 0\r\n", false},
        // Offered, the line is turned down (the SIP stack then refuses the offer with 488).
        Case{"OfferWithTransportWithoutProfile", true, "m=audio 5000 RTP 0\r\n", true, {}, {"m=audio 4000"}},
        Case{"OfferWithTransportOfASlash", true, "m=audio 5000 / 0\r\n", true, {}, {"m=audio 4000"}},
        // 16 lines of other media, all turned down: the phone's next offer would need a 17th.
        Case{"OfferOfSixteenLinesOfOtherMedia", true, [] {
                 std::string lines;
                 for (int i = 0; i < 16; ++i) lines += "m=x-data 5000 RTP/AVP 0\r\n";
                 return lines;
             }(), true, {}, {"m=audio 4000"}, {}, true},
        // A format named twice in an answer.
        Case{"AnswerNamingAFormatTwice", false,
             "m=audio 5000 RTP/AVP 96 96 0\r\na=rtpmap:96 speex/16000\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"a=rtpmap:97 speex/16000"}, {}, {"a=rtpmap:96 opus"}},
        // A number written with leading zeros, in an offer: the answer takes the offer's text.
        Case{"OfferWithANumberWrittenLong", true,
             "m=audio 5000 RTP/AVP 0096 0\r\na=rtpmap:0096 speex/16000\r\na=rtpmap:0 PCMU/8000\r\n", true,
             {"a=rtpmap:0096 speex/16000"}, {}, {"a=rtpmap:96 opus"}},
        // A caller that names 96-121 and 124-127 leaves two numbers: telephone-event/8000 takes
        // the first of them in the phone's next offer, before any other codec.
        Case{.name = "CallerLeavesTwoNumbersFree", .peer_offers = true, .media = numbers_all_but({122, 123}),
             .negotiates = true, .in_result = {"m=audio 4000 RTP/AVP 0"},
             .not_in_next = {"telephone-event/32000", "telephone-event/48000", "telephone-event/16000"},
             .in_next = {"a=rtpmap:122 telephone-event/8000"}},
        // Every format of the line has an rtpmap nobody can read: nothing is in common and the
        // offer is refused (the invite session answers 488), in a first offer as in a re-offer,
        // where the session goes on as it was.
        Case{.name = "OfferWithEveryRtpmapUnreadable", .peer_offers = true,
             .media = "m=audio 5000 RTP/AVP 96 97\r\na=rtpmap:96 x\r\na=rtpmap:97 x\r\n", .negotiates = false},
        Case{.name = "ReofferWithEveryRtpmapUnreadable", .peer_offers = true,
             .media = "m=audio 5000 RTP/AVP 96 97\r\na=rtpmap:96 x\r\na=rtpmap:97 x\r\n", .negotiates = false,
             .in_result = {"m=audio 4000 RTP/AVP 0"}, .reoffer = true},
        // Only one line has nothing in common: that line is turned down (port 0), the other kept.
        Case{.name = "ReofferWithOneLineUnreadable", .peer_offers = true,
             .media = "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 x\r\nm=audio 5002 RTP/AVP 0\r\n"
                      "a=rtpmap:0 PCMU/8000\r\n",
             .negotiates = true, .in_result = {"m=audio 0 RTP/AVP 96", "m=audio 4000 RTP/AVP 0"},
             .not_in_result = {"RTP/AVP\r\n"}, .reoffer = true},
        // More attributes than the tables hold: the SDP cannot be read whole and is refused,
        // whether the attribute left over is the session's direction or the line's own.
        Case{.name = "OfferWithSessionDirectionAndAFullLine", .peer_offers = true,
             .media = "a=sendonly\r\n" + line_with_attributes(68, ""), .negotiates = false, .unreadable = true},
        Case{.name = "OfferWithMoreAttributesThanTheLineHolds", .peer_offers = true,
             .media = line_with_attributes(68, "a=sendonly\r\n"), .negotiates = false, .unreadable = true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
