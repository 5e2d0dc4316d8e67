// What the SDP tests share: pjlib set up once per test program, the phone's offer as pjsua
// builds it, and SDP parsed and printed as pjsip does with the body of a message.
#pragma once

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia/sdp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sdp_test {

// The phone's offer, as pjsua builds it with the application's codec order: the lines before
// its direction attribute, and the formats after it.
inline const std::string kOursHead =
    "v=0\r\no=- 3906000000 3906000000 IN IP4 127.0.0.1\r\ns=pjmedia\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 96 9 0 8 97 98 99 3 120 121 122 123\r\n"
    "c=IN IP4 127.0.0.1\r\na=rtcp:4001 IN IP4 127.0.0.1\r\n";
inline const std::string kOursFormats =
    "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 speex/16000\r\n"
    "a=rtpmap:98 speex/8000\r\na=rtpmap:99 speex/32000\r\na=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:120 telephone-event/48000\r\na=fmtp:120 0-16\r\n"
    "a=rtpmap:121 telephone-event/8000\r\na=fmtp:121 0-16\r\n"
    "a=rtpmap:122 telephone-event/16000\r\na=fmtp:122 0-16\r\n"
    "a=rtpmap:123 telephone-event/32000\r\na=fmtp:123 0-16\r\n";

// pjlib for the whole test program, with one caching pool the tests take their pools from.
class Pjlib : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_log_set_level(1);
        pj_caching_pool_init(&cp, nullptr, 0);
    }
    void TearDown() override { pj_caching_pool_destroy(&cp); }
    static inline pj_caching_pool cp;
};
inline ::testing::Environment* const pjlib_environment = ::testing::AddGlobalTestEnvironment(new Pjlib);

// `text` parsed and validated as pjsip does with the body of a message (NULL when refused).
inline pjmedia_sdp_session* parse(pj_pool_t* pool, const std::string& text) {
    char* buffer = static_cast<char*>(pj_pool_alloc(pool, text.size() + 1));
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    pjmedia_sdp_session* sdp = nullptr;
    if (pjmedia_sdp_parse(pool, buffer, text.size(), &sdp) != PJ_SUCCESS) return nullptr;
    if (pjmedia_sdp_validate2(sdp, PJ_FALSE) != PJ_SUCCESS) return nullptr;
    return sdp;
}

// `sdp` as it goes on the wire (empty when it cannot be printed).
inline std::string print(const pjmedia_sdp_session* sdp) {
    std::vector<char> out(16384);
    const int n = pjmedia_sdp_print(sdp, out.data(), out.size());
    return n > 0 ? std::string(out.data(), n) : std::string();
}

}  // namespace sdp_test
