// Dynamic payload type numbers through hold and resume, on the real stack against sipp peers
// on loopback: once a number names a codec in a session, every re-INVITE the phone sends names
// that number for that codec only, and the phone's own numbers for the codecs in use stay.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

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

struct Case {
    const char* name;
    const char* scenario;
    bool incoming;   // the peer calls the phone; else the phone calls the peer
    bool unchanged;  // the peer took the phone's own numbers: the re-offers are the first offer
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

// The call is established, held, resumed, held and resumed again, then hung up; the peer's
// trace then shows the SDP of each side.
TEST_P(ShimPayloadTypes, ReOffersKeepTheNumbersTheSessionBound) {
    const Case c = GetParam();
    Sipp peer(c.scenario);
    int call = -1;
    if (c.incoming) {
        peer.call(port, {"-s", "quenby", "-key", "caller", "caller"});
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING)) << describe(log.events()) << peer.log();
        call = log.of_kind(SHIM_EVENT_CALL).front().call_id;
        ASSERT_EQ(shim_answer(call), 0);
    } else {
        peer.serve();
        ASSERT_EQ(shim_make_call(peer.uri().c_str(), &call), 0);
    }
    ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call)) << describe(log.events()) << peer.messages();
    ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE)) << peer.messages();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(shim_set_hold(call, 1), 0);
        ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_LOCAL_HOLD)) << peer.log() << peer.messages();
        ASSERT_EQ(shim_set_hold(call, 0), 0);
        ASSERT_TRUE(wait_media(call, PJSUA_CALL_MEDIA_ACTIVE)) << peer.log() << peer.messages();
    }
    end_call(call);
    ASSERT_EQ(peer.wait(), 0) << peer.log() << peer.messages();

    // The first SDP of each side, and the offers of the phone's re-INVITEs.
    const Sdp* phone_first = nullptr;
    const Sdp* peer_first = nullptr;
    std::vector<const Sdp*> reoffers;
    const auto messages = trace(peer.messages());
    for (const auto& m : messages) {
        if (!m.has_sdp) continue;
        if (!m.from_phone) {
            if (!peer_first) peer_first = &m.sdp;
        } else if (!phone_first) {
            phone_first = &m.sdp;
        } else if (m.start_line.rfind("INVITE ", 0) == 0) {
            reoffers.push_back(&m.sdp);
        }
    }
    ASSERT_TRUE(phone_first && peer_first) << peer.messages();
    ASSERT_EQ(reoffers.size(), 4u) << peer.messages();

    for (std::size_t i = 0; i < reoffers.size(); ++i) {
        const Numbers& offered = reoffers[i]->numbers;
        SCOPED_TRACE("re-INVITE " + std::to_string(i + 1) + ": " + show(offered));
        // The peer's numbers name their codec or nothing.
        for (const auto& [number, codec] : peer_first->numbers) {
            if (offered.count(number)) {
                EXPECT_EQ(offered.at(number), codec) << "the peer's number " << number;
            }
        }
        // The codecs both sides took keep the phone's own number.
        for (const auto& [number, codec] : phone_first->numbers) {
            bool taken = false;
            for (const auto& [_, peer_codec] : peer_first->numbers) taken = taken || peer_codec == codec;
            if (!taken) continue;
            ASSERT_TRUE(offered.count(number)) << "the phone's number " << number << " for " << codec;
            EXPECT_EQ(offered.at(number), codec);
        }
        EXPECT_EQ(offered, reoffers.front()->numbers) << "every re-offer numbers the codecs alike";
        // A codec's parameters go with it to its number.
        EXPECT_EQ(codec_parameters(*reoffers[i]), codec_parameters(*reoffers.front()));
        for (const auto& [codec, parameters] : codec_parameters(*reoffers[i])) {
            EXPECT_NE(codec.rfind("unnamed", 0), 0u) << "a=fmtp for a number no rtpmap names";
            if (codec.rfind("telephone-event/", 0) == 0) {
                EXPECT_EQ(parameters, "0-16") << codec;
            }
            if (codec == "opus/48000/2") {
                EXPECT_NE(parameters.find("useinbandfec"), std::string::npos) << parameters;
            }
        }
        if (!c.incoming) {
            EXPECT_EQ(codec_parameters(*reoffers[i]), codec_parameters(*phone_first));
        }
        if (c.unchanged) {
            EXPECT_EQ(reoffers[i]->formats, phone_first->formats);
            EXPECT_EQ(offered, phone_first->numbers) << "the first offer: " << show(phone_first->numbers);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ShimPayloadTypes,
    ::testing::Values(
        // The caller offers 96 speex/16000, 99 opus/48000/2, 101 telephone-event/8000 and checks
        // each re-INVITE for those lines itself.
        Case{"CallerWithItsOwnNumbers", "uac_incoming_holds.xml", true, false},
        // The phone offers its own numbering; the answer names 96 speex/16000 and
        // 101 telephone-event/8000.
        Case{"AnswerWithItsOwnNumbers", "uas_answer_own_numbers.xml", false, false},
        // The answer takes the phone's own numbers: nothing changes.
        Case{"AnswerWithThePhonesNumbers", "uas_answer_phone_numbers.xml", false, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
