// Calls with ICE on the real stack, to and from the pjsua sample application (with ICE as
// well), without and with a STUN server: each call comes up with ICE negotiated on the host
// address 192.0.2.1 and RTP flowing both ways. ICE leaves loopback addresses out of its
// candidates, so these tests run in a network namespace of their own that also holds
// 192.0.2.1 (tests/support/own_network.sh); the STUN server is a small binding responder of
// the test's own on that address.
//
// A stack that hangs while it gathers or pairs candidates (its SIP worker stuck for ever) must
// fail here, not stall the suite: a watchdog ends the process with a failure when a case has
// not finished in time, since neither the call nor the shut-down would ever return.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pjsua-lib/pjsua.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "event_log.h"
#include "shim.h"
#include "sip_peer.h"

using namespace std::chrono_literals;
using quenby::test::describe;
using quenby::test::eventually;
using quenby::test::EventLog;
using quenby::test::PjsuaApp;

namespace {

constexpr const char* kHostAddress = "192.0.2.1";

// Ends the process with a failure when it is not disarmed in time.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return disarmed_; })) {
                  std::fprintf(stderr, "FAILED: %s did not finish within %lld s; the SIP stack is stuck\n",
                               what_.c_str(), static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

// A STUN server that answers every Binding request with the address it came from.
class StunResponder {
public:
    explicit StunResponder(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot bind the STUN responder");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    int answered() const { return answered_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t in[1500];
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // A Binding request with the magic cookie.
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01 || in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 ||
                in[7] != 0x42) {
                continue;
            }
            uint8_t out[32] = {0x01, 0x01, 0x00, 12};
            std::copy(in + 4, in + 20, out + 4);  // cookie and transaction id
            const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            const uint32_t host = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            const uint8_t attribute[12] = {0x00,
                                           0x20,  // XOR-MAPPED-ADDRESS
                                           0x00,
                                           0x08,
                                           0x00,
                                           0x01,  // IPv4
                                           static_cast<uint8_t>(port >> 8),
                                           static_cast<uint8_t>(port),
                                           static_cast<uint8_t>(host >> 24),
                                           static_cast<uint8_t>(host >> 16),
                                           static_cast<uint8_t>(host >> 8),
                                           static_cast<uint8_t>(host)};
            std::copy(attribute, attribute + 12, out + 20);
            if (::sendto(fd_, out, 32, 0, reinterpret_cast<sockaddr*>(&from), from_len) == 32) ++answered_;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

pjsua_call_info call_info(int call) {
    pjsua_call_info info{};
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS) info.state = PJSIP_INV_STATE_NULL;
    return info;
}

bool media_up(int call) {
    const auto info = call_info(call);
    return info.state == PJSIP_INV_STATE_CONFIRMED && info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
}

// The ICE state of the call's audio: negotiated, and the address of the peer's candidate in use.
struct IceUse {
    bool running = false;
    std::string local;
    std::string remote;
};

IceUse ice_use(int call) {
    IceUse use;
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    if (pjsua_call_get_med_transport_info(call, 0, &info) != PJ_SUCCESS) return use;
    const void* spc = pjmedia_transport_info_get_spc_info(&info, PJMEDIA_TRANSPORT_TYPE_ICE);
    if (spc == nullptr) return use;
    // pjmedia keeps it in a byte buffer, not aligned for the structure.
    pjmedia_ice_transport_info ice;
    std::memcpy(&ice, spc, sizeof(ice));
    use.running = ice.sess_state == PJ_ICE_STRANS_STATE_RUNNING;
    char text[PJ_INET6_ADDRSTRLEN + 10];
    use.local = pj_sockaddr_print(&ice.comp[0].lcand_addr, text, sizeof(text), 3);
    use.remote = pj_sockaddr_print(&ice.comp[0].rcand_addr, text, sizeof(text), 3);
    return use;
}

struct RtpCounts {
    unsigned sent = 0;
    unsigned received = 0;
};

RtpCounts rtp_counts(int call) {
    pjsua_stream_stat stat{};
    if (pjsua_call_get_stream_stat(call, 0, &stat) != PJ_SUCCESS) return {};
    return {stat.rtcp.tx.pkt, stat.rtcp.rx.pkt};
}

class ShimIce : public ::testing::Test {
protected:
    void SetUp() override {
        // Outlives TearDown: a stuck stack would not shut down either.
        watchdog = std::make_unique<Watchdog>(100s, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = quenby::test::temp_dir("ice");
        ASSERT_EQ(shim_init(1, 0, &EventLog::receive, &log), 0);
        port = quenby::test::shim_udp_port();
        ASSERT_GT(port, 0);
        tone = dir + "/tone.wav";
        quenby::test::write_tone_wav(tone, 16000, 1, 1.0, 440);
    }
    void TearDown() override { shim_shutdown(); }

    // The account in slot 0 with ICE on.
    void add_account() {
        ASSERT_EQ(shim_account_set(0, "sip:alice@192.0.2.1", "", "alice", "pw", 0, 1), 0);
        ASSERT_EQ(shim_account_set_default(0), 0);
    }

    // The peer's options: ICE, its SIP and media on the host address, a tone to send and a
    // recording of what it receives.
    std::vector<std::string> peer_options(const std::string& name) const {
        return {"--use-ice",
                std::string("--ip-addr=") + kHostAddress,
                std::string("--bound-addr=") + kHostAddress,
                "--play-file=" + tone,
                "--auto-play",
                "--auto-loop",
                "--rec-file=" + dir + "/" + name + ".wav",
                "--auto-rec"};
    }

    // With the call up: sends a tone into it, lets the media run, checks that ICE was
    // negotiated on the host address and that RTP went both ways, and hangs up.
    void check_media(int call, const std::string& what) {
        shim_register_thread();
        pjsua_player_id player = PJSUA_INVALID_ID;
        const pj_str_t file = pj_str(const_cast<char*>(tone.c_str()));
        ASSERT_EQ(pjsua_player_create(&file, 0, &player), PJ_SUCCESS);
        // The caller updates the media once ICE has chosen its pair, which makes the call's
        // stream (and its slot in the bridge) anew: the tone is connected again to what is there.
        const pjsua_conf_port_id source = pjsua_player_get_conf_port(player);
        EXPECT_TRUE(eventually(
            [&] {
                const auto slot = call_info(call).conf_slot;
                if (slot != PJSUA_INVALID_ID) pjsua_conf_connect(source, slot);
                const auto counts = rtp_counts(call);
                return counts.sent >= 100 && counts.received >= 100;
            },
            20s));
        const auto counts = rtp_counts(call);
        const auto ice = ice_use(call);
        std::printf("[ figures  ] %s: RTP packets sent %u, received %u; ICE pair %s -> %s\n", what.c_str(),
                    counts.sent, counts.received, ice.local.c_str(), ice.remote.c_str());
        EXPECT_GE(counts.sent, 100u);
        EXPECT_GE(counts.received, 100u);
        EXPECT_TRUE(ice.running) << "ICE negotiation completed";
        EXPECT_EQ(ice.remote.rfind(std::string(kHostAddress) + ":", 0), 0u) << ice.remote;
        EXPECT_EQ(ice.local.rfind(std::string(kHostAddress) + ":", 0), 0u) << ice.local;

        ASSERT_EQ(shim_hangup(call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call, 20s)) << describe(log.events());
        pjsua_player_destroy(player);
    }

    // What the peer recorded holds the shim's tone.
    static void check_peer_heard(PjsuaApp& peer, const std::string& path) {
        EXPECT_EQ(peer.quit(), 0);
        const auto wav = quenby::test::read_wav(path);
        ASSERT_TRUE(wav.valid) << peer.log();
        EXPECT_GT(wav.loudest(0.5), 1000) << "the peer receives the shim's audio";
    }

    // The call becomes active with ICE running, its media flows both ways, and the peer heard
    // the shim; `since` names what `started` was.
    void connected_and_heard(int call, PjsuaApp& peer, const std::string& what, const std::string& direction,
                             const char* since, std::chrono::steady_clock::time_point started) {
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call, 30s))
            << describe(log.events()) << peer.log();
        ASSERT_TRUE(eventually([&] { return media_up(call) && ice_use(call).running; }, 30s)) << peer.log();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("[ figures  ] %s, %s: connected with ICE %lld ms %s\n", what.c_str(), direction.c_str(),
                    static_cast<long long>(took.count()), since);

        check_media(call, what + ", " + direction);
        check_peer_heard(peer, dir + "/" + direction + ".wav");
    }

    void outgoing_call(const std::string& what) {
        PjsuaApp peer = [&] {
            auto options = peer_options("outgoing");
            options.push_back("--auto-answer=200");
            return PjsuaApp(options);
        }();
        ASSERT_TRUE(peer.ready()) << peer.log();
        const std::string target = std::string("sip:peer@") + kHostAddress + ":" + std::to_string(peer.port());

        const auto started = std::chrono::steady_clock::now();
        int call = -1;
        ASSERT_EQ(shim_make_call(target.c_str(), &call), 0);
        ASSERT_NO_FATAL_FAILURE(connected_and_heard(call, peer, what, "outgoing", "after dialling", started));
    }

    void incoming_call(const std::string& what) {
        log.clear();
        const auto started = std::chrono::steady_clock::now();
        PjsuaApp peer = [&] {
            auto options = peer_options("incoming");
            options.push_back("sip:alice@" + std::string(kHostAddress) + ":" + std::to_string(port));
            return PjsuaApp(options);
        }();
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_INCOMING, -1, 30s)) << describe(log.events())
                                                                                 << peer.log();
        int call = -1;
        for (const auto& event : log.of_kind(SHIM_EVENT_CALL)) {
            if (event.state == SHIM_CALL_INCOMING) call = event.call_id;
        }
        ASSERT_EQ(shim_answer(call), 0);
        ASSERT_NO_FATAL_FAILURE(connected_and_heard(call, peer, what, "incoming", "after the peer started", started));
    }

    std::unique_ptr<Watchdog> watchdog;
    EventLog log;
    int port = -1;
    std::string dir;
    std::string tone;
};

TEST_F(ShimIce, CallsBothWaysWithoutStun) {
    ASSERT_NO_FATAL_FAILURE(add_account());
    ASSERT_NO_FATAL_FAILURE(outgoing_call("without STUN"));
    ASSERT_NO_FATAL_FAILURE(incoming_call("without STUN"));
}

TEST_F(ShimIce, CallsBothWaysWithStun) {
    StunResponder stun(kHostAddress);
    const std::string server = std::string(kHostAddress) + ":" + std::to_string(stun.port());
    ASSERT_EQ(shim_set_stun(server.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(add_account());
    ASSERT_NO_FATAL_FAILURE(outgoing_call("with STUN"));
    ASSERT_NO_FATAL_FAILURE(incoming_call("with STUN"));
    EXPECT_GT(stun.answered(), 0) << "the shim's media asked the STUN server for its address";
}

}  // namespace
