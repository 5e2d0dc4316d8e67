// The dynamic payload type numbers of a call's audio line over a whole session, on the SDP
// negotiator as patched: seeded random sequences of offers and answers between the phone (its
// offers built as pjsua builds them) and peers that answer only the codecs offered, number
// codecs their own way, renumber, fork, and leave the phone few or no free numbers. After every
// exchange the wire is checked:
// - no number changes codec within the session, except where the peer binds it anew;
// - a codec the peer bound keeps the peer's number in every later offer of the phone;
// - the phone's offers carry telephone-event/8000 whenever a dynamic number is free for it;
// - every SDP of the phone is valid, with at least one format on each line it accepts.
#include "sdp_test_support.h"

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia/sdp.h>
#include <pjmedia/sdp_neg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The phone's offer, as pjsua builds it, before its direction attribute.
const std::string kOurs = sdp_test::kOursHead + sdp_test::kOursFormats;

const char* const kTelEvent8000 = "telephone-event/8000";

// The audio line of an SDP as it goes on the wire.
struct Line {
    unsigned port = 0;
    std::vector<std::string> formats;
    std::map<std::string, std::string> rtpmap;  // format -> codec ("speex/16000"), "?" unreadable
    std::string direction = "sendrecv";
};

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The codec an rtpmap value names, the way a peer compares it: name without case, clock rate,
// channels only when not 1.
std::string codec_of(const std::string& value) {
    const auto slash = value.find('/');
    if (value.empty() || slash == std::string::npos || slash == 0) return "?";
    std::string name = lower(value.substr(0, slash));
    std::string rest = value.substr(slash + 1);
    const auto slash2 = rest.find('/');
    std::string rate = rest.substr(0, slash2);
    if (rate.empty() || !std::all_of(rate.begin(), rate.end(), ::isdigit)) return "?";
    std::string out = name + "/" + rate;
    if (slash2 != std::string::npos && rest.substr(slash2 + 1) != "1") out += "/" + rest.substr(slash2 + 1);
    return out;
}

Line audio_line(const std::string& sdp) {
    Line line;
    std::istringstream lines(sdp);
    std::string text;
    bool in_audio = false, seen = false;
    while (std::getline(lines, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.rfind("m=", 0) == 0) {
            in_audio = !seen && text.rfind("m=audio ", 0) == 0;
            if (!in_audio) continue;
            seen = true;
            std::istringstream words(text.substr(8));
            std::string transport, format;
            words >> line.port >> transport;
            while (words >> format) line.formats.push_back(format);
        } else if (in_audio && text.rfind("a=rtpmap:", 0) == 0) {
            const auto space = text.find(' ');
            line.rtpmap[text.substr(9, space == std::string::npos ? std::string::npos : space - 9)] =
                space == std::string::npos ? "?" : codec_of(text.substr(space + 1));
        } else if (in_audio && (text == "a=sendonly" || text == "a=recvonly" || text == "a=inactive" ||
                                text == "a=sendrecv")) {
            line.direction = text.substr(2);
        }
    }
    return line;
}

int dynamic(const std::string& format) {
    if (format.empty() || format.size() > 3 || !std::all_of(format.begin(), format.end(), ::isdigit)) return -1;
    const int n = std::stoi(format);
    return n >= 96 && n <= 127 ? n : -1;
}

// The static codecs both sides know by number.
const std::map<std::string, int> kStatic = {{"pcmu/8000", 0}, {"pcma/8000", 8}, {"g722/8000", 9}, {"gsm/8000", 3}};

// What the wire has shown of one session, and the checks on each SDP of the phone.
class Wire {
public:
    // A peer's SDP: it binds every number it names, anew if it likes.
    void peer(const Line& line) {
        if (line.port == 0) return;
        std::set<std::string> seen;
        for (const auto& f : line.formats) {
            const int n = dynamic(f);
            if (n < 0) continue;
            const auto it = line.rtpmap.find(f);
            const std::string codec = it == line.rtpmap.end() ? "?" : it->second;
            bound_[n] = codec;
            if (codec != "?" && seen.insert(codec).second) peer_number_[codec] = n;
        }
    }

    // An SDP of the phone; returns what is wrong with it ("" when nothing). `te_built`: the
    // offer as pjsua built it carries telephone-event/8000.
    std::string phone(const Line& line, bool offer, bool te_built) {
        std::ostringstream wrong;
        if (line.port != 0 && line.formats.empty()) wrong << "an accepted line with no format; ";
        std::set<std::string> codecs;
        for (const auto& f : line.formats) {
            const int n = dynamic(f);
            if (n < 0) continue;
            const auto it = line.rtpmap.find(f);
            if (it == line.rtpmap.end()) {
                wrong << "number " << n << " has no rtpmap; ";
                continue;
            }
            const std::string& codec = it->second;
            codecs.insert(codec);
            const auto was = bound_.find(n);
            if (was != bound_.end() && was->second != codec) {
                wrong << "number " << n << " went from " << was->second << " to " << codec << "; ";
            }
            if (offer) {
                const auto peer_n = peer_number_.find(codec);
                if (peer_n != peer_number_.end() && bound_[peer_n->second] == codec && peer_n->second != n) {
                    wrong << codec << " moved off the peer's number " << peer_n->second << " to " << n << "; ";
                }
            }
        }
        if (offer && te_built && line.port != 0 && !codecs.count(kTelEvent8000)) {
            bool room = false;
            for (int n = 96; n <= 127; ++n) room |= !bound_.count(n) || bound_[n] == kTelEvent8000;
            if (room) wrong << "telephone-event/8000 left out with a number free for it; ";
        }
        if (line.port != 0) {
            for (const auto& f : line.formats) {
                const int n = dynamic(f);
                if (n >= 0 && line.rtpmap.count(f) && !bound_.count(n)) bound_[n] = line.rtpmap.at(f);
            }
        }
        return wrong.str();
    }

private:
    std::map<int, std::string> bound_;                // number -> codec, as the wire last bound it
    std::map<std::string, int> peer_number_;          // codec -> the peer's latest number for it
};

// How a peer behaves.
struct PeerKind {
    const char* name;
    double own_numbers;   // chance that an answer uses the peer's own numbers rather than the offer's
    double one_codec;     // chance that an answer names only one codec (and telephone-event)
    double renumber;      // chance, before each step, that the peer numbers its codecs anew
    double fork;          // chance that the first answer is followed by another fork's answer
    int unknown_codecs;   // codecs of the peer the phone does not know, at most
    double unreadable;    // chance that an offer of the peer carries an rtpmap nobody can read
};

void PrintTo(const PeerKind& k, std::ostream* out) { *out << k.name; }

// A peer: the codecs it has and the numbers it gives them.
class Peer {
public:
    Peer(const PeerKind& kind, std::mt19937& rng) : kind_(kind), rng_(rng) {
        const std::vector<std::string> known = {"opus/48000/2", "speex/16000", "speex/8000", "speex/32000",
                                                "telephone-event/8000", "telephone-event/16000",
                                                "telephone-event/48000"};
        for (const auto& c : known) {
            if (chance(0.7)) dynamic_.push_back(c);
        }
        if (chance(0.5)) statics_.push_back("pcmu/8000");
        if (chance(0.3)) statics_.push_back("pcma/8000");
        if (chance(0.3)) statics_.push_back("g722/8000");
        if (statics_.empty() && std::none_of(dynamic_.begin(), dynamic_.end(), [](const std::string& c) {
                return c.rfind("telephone-event/", 0) != 0;
            })) {
            statics_.push_back("pcmu/8000");
        }
        const int unknown = kind.unknown_codecs ? std::uniform_int_distribution<int>(0, kind.unknown_codecs)(rng_) : 0;
        for (int i = 0; i < unknown; ++i) dynamic_.push_back("x-codec" + std::to_string(i) + "/8000");
        renumber();
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // New numbers for the peer's dynamic codecs (at most 32 of them).
    void renumber() {
        std::vector<int> numbers;
        for (int n = 96; n <= 127; ++n) numbers.push_back(n);
        std::shuffle(numbers.begin(), numbers.end(), rng_);
        own_.clear();
        for (std::size_t i = 0; i < dynamic_.size() && i < numbers.size(); ++i) own_[dynamic_[i]] = numbers[i];
    }

    void maybe_renumber() {
        if (chance(kind_.renumber)) renumber();
    }

    bool has(const std::string& codec) const {
        return std::count(dynamic_.begin(), dynamic_.end(), codec) ||
               std::count(statics_.begin(), statics_.end(), codec);
    }

    // An offer of the peer's own: some of its codecs, at least one that is not telephone-event.
    std::string offer(const std::string& direction) {
        std::vector<std::pair<std::string, std::string>> formats;  // format, rtpmap value
        for (const auto& c : statics_) {
            if (chance(0.8)) formats.push_back({std::to_string(kStatic.at(c)), c});
        }
        for (const auto& [c, n] : own_) {
            if (chance(0.8)) formats.push_back({std::to_string(n), c});
        }
        if (std::none_of(formats.begin(), formats.end(), [](const auto& f) {
                return f.second.rfind("telephone-event/", 0) != 0 && f.second.rfind("x-codec", 0) != 0;
            })) {
            formats.push_back({"0", "pcmu/8000"});
        }
        std::shuffle(formats.begin(), formats.end(), rng_);
        std::string media = "m=audio 5000 RTP/AVP";
        std::string attrs;
        std::set<std::string> named;
        for (const auto& [f, c] : formats) {
            if (!named.insert(f).second) continue;
            media += " " + f;
            const bool unreadable = c.rfind("x-codec", 0) == 0 && chance(kind_.unreadable);
            attrs += "a=rtpmap:" + f + " " + (unreadable ? std::string("x") : wire_name(c)) + "\r\n";
        }
        return head() + media + "\r\n" + attrs + "a=" + direction + "\r\n";
    }

    // The peer's answer to an offer of the phone: only codecs offered (RFC 3264 section 6.1),
    // on the offer's numbers or on the peer's own. Empty when nothing is in common (the peer
    // refuses the offer).
    std::string answer(const Line& offer) {
        const bool own = chance(kind_.own_numbers);
        const bool one = chance(kind_.one_codec);
        std::vector<std::pair<std::string, std::string>> picked;
        bool has_codec = false;
        std::set<std::string> numbers;
        for (const auto& f : offer.formats) {
            std::string codec;
            const auto it = offer.rtpmap.find(f);
            if (it != offer.rtpmap.end()) {
                codec = it->second;
            } else {
                for (const auto& [c, n] : kStatic) {
                    if (std::to_string(n) == f) codec = c;
                }
            }
            if (codec.empty() || !has(codec)) continue;
            const bool te = codec.rfind("telephone-event/", 0) == 0;
            if (!te && one && has_codec) continue;
            std::string number = f;
            if (own && dynamic(f) >= 0 && own_.count(codec)) number = std::to_string(own_[codec]);
            if (!numbers.insert(number).second) continue;
            picked.push_back({number, codec});
            has_codec |= !te;
        }
        if (!has_codec) return "";
        std::string media = "m=audio 5000 RTP/AVP", attrs;
        for (const auto& [f, c] : picked) {
            media += " " + f;
            attrs += "a=rtpmap:" + f + " " + wire_name(c) + "\r\n";
        }
        const std::string dir = offer.direction == "sendonly"   ? "recvonly"
                                : offer.direction == "recvonly" ? "sendonly"
                                : offer.direction == "inactive" ? "inactive"
                                                                : "sendrecv";
        return head() + media + "\r\n" + attrs + "a=" + dir + "\r\n";
    }

private:
    static std::string wire_name(const std::string& codec) {
        if (codec == "pcmu/8000") return "PCMU/8000";
        if (codec == "pcma/8000") return "PCMA/8000";
        if (codec == "g722/8000") return "G722/8000";
        return codec;
    }
    std::string head() {
        return "v=0\r\no=peer 1 " + std::to_string(++version_) +
               " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    }

    PeerKind kind_;
    std::mt19937& rng_;
    std::vector<std::string> dynamic_, statics_;
    std::map<std::string, int> own_;
    int version_ = 0;
};

// One session: the phone and one peer, through a bounded number of exchanges.
class Session {
public:
    Session(const PeerKind& kind, unsigned seed) : rng_(seed), peer_(kind, rng_), kind_(kind) {
        pool_ = pj_pool_create(&sdp_test::Pjlib::cp.factory, "sdp-session", 16000, 16000, nullptr);
    }
    ~Session() { pj_pool_release(pool_); }

    // Runs the session; returns the first fault found, with the exchanges that led to it.
    std::string run(int steps) {
        const bool phone_calls = peer_.chance(0.5);
        std::string fault = phone_calls ? first_offer_of_phone() : first_offer_of_peer();
        for (int step = 0; fault.empty() && step < steps; ++step) {
            peer_.maybe_renumber();
            const int what = std::uniform_int_distribution<int>(0, 9)(rng_);
            if (what < 2) {
                fault = offer_of_peer(peer_.chance(0.3) ? "sendonly" : "sendrecv");
            } else if (what < 4) {
                fault = offer_of_phone(lock_offer());
            } else if (what < 5) {
                fault = refresh_of_phone();
            } else {
                fault = offer_of_phone(full_offer(peer_.chance(0.5) ? "sendonly" : "sendrecv"));
            }
        }
        return fault.empty() ? "" : fault + "\n" + log_;
    }

private:
    pjmedia_sdp_session* parse(const std::string& text) { return sdp_test::parse(pool_, text); }
    static std::string print(const pjmedia_sdp_session* sdp) { return sdp_test::print(sdp); }

    // An SDP of the phone as it goes out: printed, then read back and validated as the peer
    // would; returns what is wrong with it.
    std::string sent(const pjmedia_sdp_session* sdp, bool offer, const char* what, bool te_built = false) {
        const std::string text = print(sdp);
        log_ += std::string("phone ") + what + ":\n" + text;
        if (text.empty()) return std::string("the phone's ") + what + " cannot be printed";
        std::string copy = text;
        pjmedia_sdp_session* back = nullptr;
        if (pjmedia_sdp_parse(pool_, copy.data(), copy.size(), &back) != PJ_SUCCESS ||
            pjmedia_sdp_validate(back) != PJ_SUCCESS) {
            return std::string("the phone's ") + what + " is not valid SDP";
        }
        const std::string wrong = wire_.phone(audio_line(text), offer, te_built);
        return wrong.empty() ? "" : std::string("the phone's ") + what + ": " + wrong;
    }
    void received(const std::string& text, const char* what) {
        ++exchanges_;
        log_ += std::string("peer ") + what + ":\n" + text;
        wire_.peer(audio_line(text));
    }

    std::string with_direction(const std::string& direction) { return kOurs + "a=" + direction + "\r\n"; }
    pjmedia_sdp_session* full_offer(const std::string& direction) { return parse(with_direction(direction)); }

    // pjsua's offer that keeps one codec of the active SDP, and telephone-event.
    pjmedia_sdp_session* lock_offer() {
        const pjmedia_sdp_session* active = nullptr;
        if (pjmedia_sdp_neg_get_active_local(neg_, &active) != PJ_SUCCESS) return nullptr;
        pjmedia_sdp_session* offer = pjmedia_sdp_session_clone(pool_, active);
        pjmedia_sdp_media* m = offer->media[0];
        if (m->desc.port == 0) return offer;
        bool kept_codec = false;
        for (unsigned i = 0; i < m->desc.fmt_count;) {
            const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(m, "rtpmap", &m->desc.fmt[i]);
            pjmedia_sdp_rtpmap r;
            const bool te = a && pjmedia_sdp_attr_get_rtpmap(a, &r) == PJ_SUCCESS &&
                            pj_stricmp2(&r.enc_name, "telephone-event") == 0;
            if (te || !kept_codec) {
                kept_codec |= !te;
                ++i;
                continue;
            }
            for (const char* name : {"rtpmap", "fmtp"}) {
                pjmedia_sdp_attr* drop = pjmedia_sdp_media_find_attr2(m, name, &m->desc.fmt[i]);
                if (drop) pjmedia_sdp_media_remove_attr(m, drop);
            }
            pj_array_erase(m->desc.fmt, sizeof(m->desc.fmt[0]), m->desc.fmt_count, i);
            --m->desc.fmt_count;
        }
        return offer;
    }

    // The peer answers an offer of the phone that is on its way; false when it refuses it.
    std::string peer_answers(bool* refused) {
        const pjmedia_sdp_session* offer = nullptr;
        pjmedia_sdp_neg_get_neg_local(neg_, &offer);
        const std::string answer = peer_.answer(audio_line(print(offer)));
        *refused = answer.empty();
        if (*refused) {
            log_ += "peer refuses the offer\n";
            pjmedia_sdp_neg_cancel_offer(neg_);
            return "";
        }
        pjmedia_sdp_session* sdp = parse(answer);
        if (!sdp) return "the peer's answer does not parse:\n" + answer;
        received(answer, "answer");
        if (pjmedia_sdp_neg_set_remote_answer(pool_, neg_, sdp) != PJ_SUCCESS) return "answer not taken";
        const pj_status_t status = pjmedia_sdp_neg_negotiate(pool_, neg_, 0);
        if (status != PJ_SUCCESS) return "an answer of codecs offered did not negotiate (" + std::to_string(status) + ")";
        return "";
    }

    std::string first_offer_of_phone() {
        pjmedia_sdp_session* offer = full_offer("sendrecv");
        if (pjmedia_sdp_neg_create_w_local_offer(pool_, offer, &neg_) != PJ_SUCCESS) return "no negotiator";
        const pjmedia_sdp_session* out = nullptr;
        pjmedia_sdp_neg_get_neg_local(neg_, &out);
        std::string fault = sent(out, true, "first offer", true);
        if (!fault.empty()) return fault;
        const std::string first_offer = print(out);
        bool refused = false;
        fault = peer_answers(&refused);
        if (refused) done_ = false;  // no session: the call ends here
        if (!fault.empty() || refused) return fault;
        if (peer_.chance(kind_.fork)) {
            // Another fork answers the same offer, in numbers of its own: the offer is given to
            // the negotiator again as it was sent.
            peer_.renumber();
            pjmedia_sdp_session* again = parse(first_offer);
            if (pjmedia_sdp_neg_modify_local_offer2(pool_, neg_, PJMEDIA_SDP_NEG_OFFER_SENT, again) != PJ_SUCCESS)
                return "the sent offer was not taken again";
            log_ += "another fork answers the first offer\n";
            fault = peer_answers(&refused);
        }
        return fault;
    }

    std::string first_offer_of_peer() {
        const std::string offer = peer_.offer("sendrecv");
        pjmedia_sdp_session* sdp = parse(offer);
        if (!sdp) return "the peer's offer does not parse:\n" + offer;
        received(offer, "first offer");
        if (pjmedia_sdp_neg_create_w_remote_offer(pool_, full_offer("sendrecv"), sdp, &neg_) != PJ_SUCCESS)
            return "no negotiator";
        if (pjmedia_sdp_neg_negotiate(pool_, neg_, 0) != PJ_SUCCESS) return "the first offer did not negotiate";
        const pjmedia_sdp_session* answer = nullptr;
        pjmedia_sdp_neg_get_active_local(neg_, &answer);
        return sent(answer, false, "answer");
    }

    static bool has_tel_event_8000(const pjmedia_sdp_session* sdp) {
        for (const auto& [format, codec] : audio_line(print(sdp)).rtpmap) {
            if (codec == kTelEvent8000) return true;
        }
        return false;
    }

    std::string offer_of_phone(pjmedia_sdp_session* built) {
        if (!done_ || !built) return "";
        const bool te_built = has_tel_event_8000(built);
        if (pjmedia_sdp_neg_modify_local_offer2(pool_, neg_, 0, built) != PJ_SUCCESS) return "offer not taken";
        const pjmedia_sdp_session* out = nullptr;
        pjmedia_sdp_neg_get_neg_local(neg_, &out);
        const std::string fault = sent(out, true, "offer", te_built);
        if (!fault.empty()) return fault;
        bool refused = false;
        return peer_answers(&refused);
    }

    std::string refresh_of_phone() {
        if (!done_) return "";
        const pjmedia_sdp_session* active = nullptr;
        pjmedia_sdp_neg_get_active_local(neg_, &active);
        const bool te_built = active && has_tel_event_8000(active);
        const pjmedia_sdp_session* out = nullptr;
        if (pjmedia_sdp_neg_send_local_offer(pool_, neg_, &out) != PJ_SUCCESS) return "refresh not made";
        const std::string fault = sent(out, true, "refresh offer", te_built);
        if (!fault.empty()) return fault;
        bool refused = false;
        return peer_answers(&refused);
    }

    std::string offer_of_peer(const std::string& direction) {
        if (!done_) return "";
        const std::string offer = peer_.offer(direction);
        pjmedia_sdp_session* sdp = parse(offer);
        if (!sdp) return "the peer's offer does not parse:\n" + offer;
        if (pjmedia_sdp_neg_set_remote_offer(pool_, neg_, sdp) != PJ_SUCCESS) return "offer not taken";
        received(offer, "offer");
        if (pjmedia_sdp_neg_set_local_answer(pool_, neg_, full_offer("sendrecv")) != PJ_SUCCESS)
            return "local answer not taken";
        if (pjmedia_sdp_neg_negotiate(pool_, neg_, 0) != PJ_SUCCESS) return "an offer with a codec in common did not negotiate";
        const pjmedia_sdp_session* answer = nullptr;
        pjmedia_sdp_neg_get_active_local(neg_, &answer);
        return sent(answer, false, "answer");
    }

    std::mt19937 rng_;
    Peer peer_;
    PeerKind kind_;
    Wire wire_;
    pj_pool_t* pool_ = nullptr;
    pjmedia_sdp_neg* neg_ = nullptr;
    bool done_ = true;
    std::string log_;

public:
    int exchanges_ = 0;  // SDPs of the peer the phone took
};

class SdpSessionNumbers : public ::testing::TestWithParam<PeerKind> {};

// 150 sessions of 24 exchanges for each kind of peer; each session's seed is its index, so a
// failure names the seed that shows it again.
TEST_P(SdpSessionNumbers, EveryExchangeKeepsTheSessionsNumbers) {
    constexpr unsigned kSessions = 150;
    constexpr int kSteps = 24;
    int failed = 0, exchanges = 0;
    for (unsigned seed = 1; seed <= kSessions && failed < 3; ++seed) {
        Session session(GetParam(), seed);
        const std::string fault = session.run(kSteps);
        exchanges += session.exchanges_;
        if (!fault.empty()) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << fault;
        }
    }
    std::printf("%s: %d exchanges in %u sessions\n", GetParam().name, exchanges, kSessions);
    // Most steps of most sessions are exchanges: the peers refuse little.
    if (failed == 0) {
        EXPECT_GT(exchanges, static_cast<int>(kSessions) * kSteps / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SdpSessionNumbers,
    ::testing::Values(
        // Answers with the codecs offered only, often one of them, on the offer's numbers or its
        // own.
        PeerKind{"AnswersOnlyOfferedCodecs", 0.5, 0.4, 0.0, 0.0, 0, 0.0},
        // Numbers its codecs anew now and then, in its offers and its answers.
        PeerKind{"Renumbers", 0.7, 0.3, 0.25, 0.0, 2, 0.0},
        // The first offer of the phone is answered by two forks in turn, each numbering its own way.
        PeerKind{"Forks", 1.0, 0.3, 0.1, 1.0, 2, 0.0},
        // Has up to 30 codecs of its own the phone does not know, some with rtpmaps nobody can
        // read: few numbers or none are left for the phone.
        PeerKind{"RunsOutOfNumbers", 0.8, 0.3, 0.15, 0.2, 30, 0.1}),
    [](const ::testing::TestParamInfo<PeerKind>& param) { return std::string(param.param.name); });

}  // namespace
