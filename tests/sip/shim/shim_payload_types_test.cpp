// Dynamic payload type numbers through hold and resume, on the real stack against sipp peers
// on loopback: every offer the phone makes gives each codec the number the peer bound it to in
// the session (its offers, or its answers as they came), even after exchanges that left the
// codec out, and no number the peer used goes to another codec.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "event_log.h"
#include "shim.h"
#include "shim_fixture.h"
#include "sip_peer.h"

using quenby::test::describe;
using quenby::test::Sipp;

namespace {

// The dynamic payload numbers that an SDP body names, each with its codec as the rtpmap
// writes it ("speex/16000", "opus/48000/2").
using Numbers = std::map<int, std::string>;

struct Sdp {
    std::string formats;  // the m=audio line's format list
    Numbers numbers;
    std::map<int, std::string> fmtp;  // the parameters of each number's a=fmtp line
};

// The parameters of each codec's a=fmtp line, by codec.
std::map<std::string, std::string> codec_parameters(const Sdp& sdp) {
    std::map<std::string, std::string> out;
    for (const auto& [number, parameters] : sdp.fmtp) {
        out[sdp.numbers.count(number) ? sdp.numbers.at(number) : "unnamed " + std::to_string(number)] = parameters;
    }
    return out;
}

// One SIP message of sipp's trace, with the SDP it carries, if any.
struct Message {
    bool from_phone = false;  // sipp received it
    std::string start_line;
    bool has_sdp = false;
    Sdp sdp;
};

Sdp parse_sdp(const std::string& body) {
    Sdp sdp;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("m=audio ", 0) == 0) {
            // m=audio <port> <transport> <formats...>
            std::istringstream words(line);
            std::string skip;
            words >> skip >> skip >> skip;
            std::getline(words, sdp.formats);
        } else if (line.rfind("a=rtpmap:", 0) == 0) {
            const auto space = line.find(' ');
            const int number = std::stoi(line.substr(9, space - 9));
            if (number >= 96) sdp.numbers[number] = line.substr(space + 1);
        } else if (line.rfind("a=fmtp:", 0) == 0) {
            const auto space = line.find(' ');
            const int number = std::stoi(line.substr(7, space - 7));
            if (number >= 96) sdp.fmtp[number] = line.substr(space + 1);
        }
    }
    return sdp;
}

// sipp writes each message after a line of dashes and a line that says whether it was
// received or sent.
std::vector<Message> trace(const std::string& log) {
    std::vector<std::string> entries(1);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("----", 0) == 0) {
            entries.emplace_back();
        } else {
            entries.back() += line + "\n";
        }
    }
    std::vector<Message> messages;
    for (std::string entry : entries) {
        const auto title_end = entry.find('\n');
        if (title_end == std::string::npos) continue;
        const std::string title = entry.substr(0, title_end);
        const bool received = title.find("message received") != std::string::npos;
        if (!received && title.find("message sent") == std::string::npos) continue;
        entry.erase(0, entry.find_first_not_of('\n', title_end));
        Message m;
        m.from_phone = received;
        m.start_line = entry.substr(0, entry.find('\n'));
        const auto body = entry.find("\n\n");
        if (body != std::string::npos && entry.find("\nv=0", body) != std::string::npos) {
            m.has_sdp = true;
            m.sdp = parse_sdp(entry.substr(body + 2));
        }
        messages.push_back(m);
    }
    return messages;
}

std::string show(const Numbers& numbers) {
    std::string out;
    for (const auto& [number, codec] : numbers) out += std::to_string(number) + "=" + codec + " ";
    return out;
}

// The codecs (static and dynamic) an m=audio line offers, telephone-event left aside.
int codec_count(const Sdp& sdp) {
    std::istringstream words(sdp.formats);
    int count = 0;
    for (int number; words >> number;) {
        const auto named = sdp.numbers.find(number);
        if (named == sdp.numbers.end() || named->second.rfind("telephone-event/", 0) != 0) ++count;
    }
    return count;
}

struct Case {
    const char* name;
    const char* scenario;
    bool incoming;   // the peer calls the phone; else the phone calls the peer
    bool unchanged;  // the peer took the phone's own numbers: the re-offers are the first offer
    // The number each codec must have in every offer of the phone after the first exchange
    // (codec as the rtpmap writes it); hold and resume offers name every one of them.
    std::map<std::string, int> expected;
    std::vector<std::string> extra = {};  // sipp arguments
    bool peer_reoffers = false;  // the peer sends a re-INVITE of its own once answered
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ShimPayloadTypes : public quenby::test::ShimTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        quenby::test::ShimTest::SetUp();
        // The order the application sets at start: opus, G722, PCMU, PCMA, then the others.
        const char* first[] = {"opus/48000/2", "G722/16000/1", "PCMU/8000/1", "PCMA/8000/1"};
        int priority = 250;
        for (const char* id : first) ASSERT_EQ(shim_codec_set_priority(id, priority--), 0) << id;
    }
};

// No offer or answer of the call is under way and none is due (pjsua sends a re-INVITE of
// its own soon after an answer with several codecs, to keep one).
bool quiet(int call) {
    return quenby::test::eventually([call] {
        PJSUA_LOCK();
        const pjsua_call& c = pjsua_var.calls[call];
        const bool done = c.inv && !c.inv->invite_tsx && c.inv->neg && !c.reinv_timer.id &&
                          pjmedia_sdp_neg_get_state(c.inv->neg) == PJMEDIA_SDP_NEG_STATE_DONE;
        PJSUA_UNLOCK();
        return done;
    });
}

// How many messages of the trace sipp sent (or received) whose first line starts so.
int count_lines(const std::string& log, bool from_phone, const std::string& start) {
    int n = 0;
    for (const auto& m : trace(log)) n += m.from_phone == from_phone && m.start_line.rfind(start, 0) == 0;
    return n;
}

// The call is established, held, resumed, held and resumed again, then hung up; the peer's
// trace then shows the SDP of each side.
TEST_P(ShimPayloadTypes, ReOffersKeepTheSessionsNumbers) {
    const Case c = GetParam();
    Sipp peer(c.scenario);
    int call = -1;
    if (c.incoming) {
        std::vector<std::string> args = {"-s", "quenby", "-key", "caller", "caller"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        peer.call(port, args);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING)) << describe(log.events()) << peer.log();
        call = log.of_kind(SHIM_EVENT_CALL).front().call_id;
        ASSERT_EQ(shim_answer(call), 0);
    } else {
        peer.serve(c.extra);
        ASSERT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
    }
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.messages();
    ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE)) << peer.messages();
    if (c.peer_reoffers) {
        ASSERT_TRUE(quenby::test::eventually([&] { return count_lines(peer.messages(), false, "ACK ") >= 2; }))
            << peer.log() << peer.messages();
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(quiet(call)) << peer.messages();
        ASSERT_EQ(shim_set_hold(call, 1), 0);
        ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_LOCAL_HOLD)) << peer.log() << peer.messages();
        ASSERT_TRUE(quiet(call)) << peer.messages();
        ASSERT_EQ(shim_set_hold(call, 0), 0);
        ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE)) << peer.log() << peer.messages();
    }
    ASSERT_TRUE(quiet(call)) << peer.messages();
    end_call(call);
    ASSERT_EQ(peer.wait(), 0) << peer.log() << peer.messages();

    // The first SDP of the phone, and the offers of its re-INVITEs.
    const Sdp* phone_first = nullptr;
    std::vector<const Sdp*> reoffers;
    const auto messages = trace(peer.messages());
    for (const auto& m : messages) {
        if (!m.has_sdp || !m.from_phone) continue;
        if (!phone_first) {
            phone_first = &m.sdp;
        } else if (m.start_line.rfind("INVITE ", 0) == 0) {
            reoffers.push_back(&m.sdp);
        }
    }
    ASSERT_TRUE(phone_first) << peer.messages();

    int full_offers = 0;
    for (std::size_t i = 0; i < reoffers.size(); ++i) {
        const Numbers& offered = reoffers[i]->numbers;
        SCOPED_TRACE("re-INVITE " + std::to_string(i + 1) + ": " + reoffers[i]->formats + " / " + show(offered));
        // pjsua's own re-offer that keeps one codec of an answer with several names fewer.
        const bool full = codec_count(*reoffers[i]) > 1;
        full_offers += full;
        for (const auto& [codec, number] : c.expected) {
            for (const auto& [n, named] : offered) {
                if (named == codec) {
                    EXPECT_EQ(n, number) << codec << " moved off the number the peer used";
                }
            }
            if (offered.count(number)) {
                EXPECT_EQ(offered.at(number), codec) << "the peer's number " << number << " went to another codec";
            } else {
                EXPECT_FALSE(full) << codec << " left out of a full offer";
            }
        }
        // A codec's parameters go with it to its number.
        for (const auto& [codec, parameters] : codec_parameters(*reoffers[i])) {
            EXPECT_NE(codec.rfind("unnamed", 0), 0u) << "a=fmtp for a number no rtpmap names";
            if (codec.rfind("telephone-event/", 0) == 0) {
                EXPECT_EQ(parameters, "0-16") << codec;
            }
            if (codec == "opus/48000/2") {
                EXPECT_NE(parameters.find("useinbandfec"), std::string::npos) << parameters;
            }
        }
        if (c.unchanged) {
            EXPECT_EQ(reoffers[i]->formats, phone_first->formats);
            EXPECT_EQ(offered, phone_first->numbers) << "the first offer: " << show(phone_first->numbers);
        }
    }
    // Two holds and two resumes went out as full offers.
    EXPECT_EQ(full_offers, 4) << peer.messages();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ShimPayloadTypes,
    ::testing::Values(
        // The caller offers 96 speex/16000, 99 opus/48000/2, 101 telephone-event/8000 and checks
        // each re-INVITE for those lines itself.
        Case{"CallerWithItsOwnNumbers", "uac_incoming_holds.xml", true, false,
             {{"speex/16000", 96}, {"opus/48000/2", 99}, {"telephone-event/8000", 101}}},
        // The phone offers its own numbering; the answer names 96 speex/16000 and
        // 101 telephone-event/8000.
        Case{"AnswerWithItsOwnNumbers", "uas_answer_own_numbers.xml", false, false,
             {{"speex/16000", 96}, {"telephone-event/8000", 101}}},
        // The answer names several codecs on numbers of its own: pjsua's re-offer keeping one
        // codec, and every hold and resume, take them. The callee answers each re-offer with the
        // codecs it offers only (the codec lock gets speex and telephone-event): opus keeps 100
        // through the exchanges that leave it out, and the phone's own 97 goes to no other codec.
        Case{"AnswerWithSeveralCodecs", "uas_answer_several_codecs.xml", false, false,
             {{"speex/16000", 96}, {"opus/48000/2", 100}, {"telephone-event/8000", 101}}},
        // A 183 from one fork answers 96 speex/16000, the 200 from another 96 opus/48000/2:
        // the dialog goes on with the second.
        Case{"AnswerFromAnotherFork", "uas_answer_forked.xml", false, false,
             {{"opus/48000/2", 96}, {"telephone-event/8000", 101}}, {"-key", "answer_tag", "SIPpTag02"}},
        // The same fork answers 96 speex/16000 in its 183 and 96 opus/48000/2 in its 200.
        Case{"AnswerChangedByItsFork", "uas_answer_forked.xml", false, false,
             {{"opus/48000/2", 96}, {"telephone-event/8000", 101}}, {"-key", "answer_tag", "SIPpTag01"}},
        // The caller first offers 96 speex/16000, then renumbers in a re-INVITE of its own:
        // 96 opus/48000/2, 97 speex/16000.
        Case{"CallerRenumbers", "uac_renumbers.xml", true, false,
             {{"opus/48000/2", 96}, {"speex/16000", 97}, {"telephone-event/8000", 101}}, {}, true},
        // The caller's 31 codecs of its own leave only 127 free: telephone-event/8000 takes it.
        Case{"CallerLeavesOneNumberFree", "uac_many_codecs.xml", true, false, {{"telephone-event/8000", 127}}},
        // The caller's 30 codecs of its own leave 122 and 123 free: telephone-event/8000 takes
        // 122 before any other codec.
        Case{"CallerLeavesTwoNumbersFree", "uac_two_numbers_free.xml", true, false, {{"telephone-event/8000", 122}}},
        // The answer takes the phone's own numbers: nothing changes.
        Case{"AnswerWithThePhonesNumbers", "uas_answer_phone_numbers.xml", false, true, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The memory the call's invite session holds, in bytes: its own pool and the two pools its
// offers and answers alternate between.
std::size_t call_pools(int call) {
    PJSUA_LOCK();
    const pjsip_inv_session* inv = pjsua_var.calls[call].inv;
    const std::size_t used = inv ? pj_pool_get_used_size(inv->pool) + pj_pool_get_used_size(inv->pool_prov) +
                                       pj_pool_get_used_size(inv->pool_active)
                                 : 0;
    PJSUA_UNLOCK();
    return used;
}

// The codec the call's audio stream runs with, as the stream has it ("" when none runs).
std::string stream_codec(int call) {
    pjsua_stream_info info;
    if (pjsua_call_get_stream_info(call, 0, &info) != PJ_SUCCESS || info.type != PJMEDIA_TYPE_AUDIO) return "";
    return std::string(info.info.aud.fmt.encoding_name.ptr, static_cast<std::size_t>(info.info.aud.fmt.encoding_name.slen));
}

class ShimCallMemory : public quenby::test::ShimTest {
protected:
    // How many offers the call has taken: each one reports it active once more.
    std::size_t offers_taken(int call) {
        std::size_t n = 0;
        for (const auto& e : log.of_kind(SHIM_EVENT_CALL)) n += e.call_id == call && e.state == SHIM_CALL_ACTIVE;
        return n;
    }
};

// A caller offers an audio and a video line again and again; the phone turns the video line down
// each time, and the call's memory stays as it was after the first few offers, whether the offers
// come 0.7 s apart or 20 ms apart. (pjmedia starts a stream with its VAD held off for 0.6 s; pjsua
// took a re-offer within that time for a changed stream and started it afresh in the call's pool,
// about 4 KB a time, until scripts/pjproject/0014-* had the stream report VAD as set.) A last
// offer, sent at once, that does change the codec still has the stream started afresh with it.
TEST_F(ShimCallMemory, ReOffersWithARefusedLineKeepTheCallsMemoryBounded) {
    struct Pace {
        const char* name;
        int reoffers;
        int gap_ms;
    };
    for (const Pace& c : {Pace{"0.7 s apart", 30, 700}, Pace{"20 ms apart", 200, 20}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        Sipp peer("uac_video_reoffers.xml");
        peer.call(port, {"-s", "quenby", "-key", "caller", "caller", "-set", "reoffers", std::to_string(c.reoffers),
                         "-set", "gap", std::to_string(c.gap_ms)});
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING)) << describe(log.events()) << peer.log();
        const int call = log.of_kind(SHIM_EVENT_CALL).front().call_id;
        ASSERT_EQ(shim_answer(call), 0);
        const auto taken = [&] { return offers_taken(call); };
        ASSERT_TRUE(quenby::test::eventually([&] { return taken() >= 12; })) << peer.log();
        ASSERT_TRUE(quiet(call));
        const std::size_t early = call_pools(call);
        EXPECT_EQ(stream_codec(call), "speex");
        // The first offer, the re-offers, and the one that changes the codec.
        const std::size_t all = 1 + static_cast<std::size_t>(c.reoffers) + 1;
        ASSERT_TRUE(quenby::test::eventually([&] { return taken() >= all; }, std::chrono::seconds(60)))
            << taken() << "\n" << peer.log();
        ASSERT_TRUE(quiet(call));
        EXPECT_EQ(stream_codec(call), "PCMU") << "the changed offer did not restart the stream";
        const std::size_t late = call_pools(call);
        std::printf("%s: call pools %zu bytes after offer 12, %zu after offer %zu\n", c.name, early, late, all);
        // One stream started afresh, for the changed codec.
        EXPECT_LE(late, early + 8 * 1024) << "the call's pools grew with the re-offers";
        EXPECT_LT(late, 128u * 1024);
        end_call(call);
        ASSERT_EQ(peer.wait(), 0) << peer.log();
    }
}

// A caller whose re-offers change the codec each time, PCMU then speex then PCMU, has the stream
// started afresh with every one, and the call's memory still stays as it was after the first few
// offers. (pjsua joined each new stream to the conference bridge with memory of the call's own,
// about 6 KB a time until the call ended, until scripts/pjproject/0015-* gave that memory to the
// stream.)
TEST_F(ShimCallMemory, OffersThatChangeTheCodecKeepTheCallsMemoryBounded) {
    constexpr int pairs = 60;
    Sipp peer("uac_codec_flips.xml");
    peer.call(port, {"-s", "quenby", "-key", "caller", "caller", "-set", "pairs", std::to_string(pairs), "-set", "gap",
                     "20"});
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING)) << describe(log.events()) << peer.log();
    const int call = log.of_kind(SHIM_EVENT_CALL).front().call_id;
    ASSERT_EQ(shim_answer(call), 0);
    const auto taken = [&] { return offers_taken(call); };
    // The first offer and the first five pairs: every pool the call needs is made by then.
    ASSERT_TRUE(quenby::test::eventually([&] { return taken() >= 11; })) << peer.log();
    const std::size_t early = call_pools(call);
    const std::size_t all = 1 + 2 * static_cast<std::size_t>(pairs);
    ASSERT_TRUE(quenby::test::eventually([&] { return taken() >= all; }, std::chrono::seconds(60)))
        << taken() << "\n" << peer.log();
    ASSERT_TRUE(quiet(call));
    EXPECT_EQ(stream_codec(call), "speex") << "the last offer, speex first, did not restart the stream";
    const std::size_t late = call_pools(call);
    std::printf("call pools %zu bytes after offer 11, %zu after offer %zu\n", early, late, all);
    EXPECT_LE(late, early + 2 * 1024) << "the call's pools grew with the streams started afresh";
    end_call(call);
    ASSERT_EQ(peer.wait(), 0) << peer.log();
}

}  // namespace
