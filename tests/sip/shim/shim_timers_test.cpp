// Timers of the running stack fire on time when another thread than the stack's worker sets
// them: the worker sleeps until the earliest timer or a socket event, and a timer set from
// elsewhere must wake it. Each case first lets the worker start a fresh wait, so that a
// wake-up that does not come shows as a timer fired about a second late.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pjsua-lib/pjsua.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_sip.h"
#include "shim_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenby::test::describe;
using quenby::test::sip_header;
using quenby::test::sip_status;

namespace {

// How late a timer may fire and still count as on time: generous, for a loaded machine with
// two cores. A missed wake-up makes it about a second late.
constexpr auto kLateness = 300ms;
// Timers never fire early, save for the clock's rounding.
constexpr auto kEarliness = 30ms;

// A UDP socket on 127.0.0.1 that records each datagram with the moment it arrived and never
// answers by itself.
class SilentPeer {
public:
    struct Datagram {
        Clock::time_point at;
        std::string text;
    };

    SilentPeer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("cannot bind the silent peer");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::string uri(const std::string& user) const { return "sip:" + user + "@127.0.0.1:" + std::to_string(port_); }

    // Waits until `count` requests with this method arrived whose Call-ID is `call_id` (any
    // when empty) and not `other_than`.
    std::vector<Datagram> wait_requests(const std::string& method, const std::string& call_id, size_t count,
                                        const std::string& other_than = "") const {
        std::unique_lock lock(mutex_);
        std::vector<Datagram> found;
        changed_.wait_for(lock, 10s, [&] {
            found.clear();
            for (const auto& d : received_) {
                const std::string id = sip_header(d.text, "Call-ID").value_or("");
                if (d.text.rfind(method + " ", 0) == 0 && (call_id.empty() || id == call_id) && id != other_than) {
                    found.push_back(d);
                }
            }
            return found.size() >= count;
        });
        return found;
    }

    // Refuses an INVITE with 486, sent to the port of its top Via.
    void busy(const std::string& invite) {
        std::string response = "SIP/2.0 486 Busy Here\r\n";
        response += "Via: " + sip_header(invite, "Via").value_or("") + "\r\n";
        response += "From: " + sip_header(invite, "From").value_or("") + "\r\n";
        response += "To: " + sip_header(invite, "To").value_or("") + ";tag=silent\r\n";
        response += "Call-ID: " + sip_header(invite, "Call-ID").value_or("") + "\r\n";
        response += "CSeq: " + sip_header(invite, "CSeq").value_or("") + "\r\n";
        response += "Content-Length: 0\r\n\r\n";
        const std::string via = sip_header(invite, "Via").value_or("");
        const auto colon = via.find(':', via.find(' '));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(via.substr(colon + 1))));
        ::sendto(socket_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }

private:
    void run() {
        std::vector<char> buffer(65536);
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            const auto at = Clock::now();
            {
                std::lock_guard lock(mutex_);
                received_.push_back({at, std::string(buffer.data(), static_cast<size_t>(n))});
            }
            changed_.notify_all();
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Datagram> received_;
    std::thread thread_;
};

class ShimTimers : public quenby::test::ShimTest {
protected:
    // Places a call to the peer, which refuses it; returns once the worker has sent the ACK for
    // the refusal, that is, has just handled network events and is about to wait again.
    void call_refused_with_ack(SilentPeer& peer, std::string& call_id) {
        int call = -1;
        ASSERT_EQ(shim_make_call(peer.uri("busy").c_str(), &call), 0);
        const auto invites = peer.wait_requests("INVITE", "", 1);
        ASSERT_EQ(invites.size(), 1u);
        call_id = sip_header(invites[0].text, "Call-ID").value_or("");
        peer.busy(invites[0].text);
        ASSERT_EQ(peer.wait_requests("ACK", call_id, 1).size(), 1u);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events());
    }
};

// Moments at which pjsua timers ran their callback, on whichever thread runs them.
struct TimerMoments {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> moments;

    static void fired(void* user_data) {
        auto* self = static_cast<TimerMoments*>(user_data);
        {
            std::lock_guard lock(self->mutex);
            self->moments.push_back(Clock::now());
        }
        self->changed.notify_all();
    }
    std::optional<Clock::time_point> wait(size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return moments.size() >= count; })) return std::nullopt;
        return moments[count - 1];
    }
};

// A timer set from this thread, right after the worker began a fresh wait (it ran the timer
// before), fires at its time, for short and longer delays.
TEST_F(ShimTimers, TimerSetFromAnotherThreadFiresOnTime) {
    TimerMoments timers;
    for (const auto delay : {0ms, 200ms, 600ms}) {
        SCOPED_TRACE(delay.count());
        const size_t before = timers.moments.size();
        // The worker runs this one and then waits afresh.
        ASSERT_EQ(pjsua_schedule_timer2(&TimerMoments::fired, &timers, 0), PJ_SUCCESS);
        ASSERT_TRUE(timers.wait(before + 1));
        const auto set_at = Clock::now();
        ASSERT_EQ(pjsua_schedule_timer2(&TimerMoments::fired, &timers, static_cast<unsigned>(delay.count())),
                  PJ_SUCCESS);
        const auto fired = timers.wait(before + 2);
        ASSERT_TRUE(fired);
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*fired - set_at);
        EXPECT_GE(after, delay - kEarliness);
        EXPECT_LE(after, delay + kLateness);
    }
}

// An INVITE sent from the calling thread is retransmitted on time over UDP, 500 ms and then
// 1 s apart, although the worker had just begun to wait when the call was placed.
TEST_F(ShimTimers, InviteRetransmissionsAreOnTime) {
    SilentPeer peer;
    std::string refused_call_id;
    ASSERT_NO_FATAL_FAILURE(call_refused_with_ack(peer, refused_call_id));

    int call = -1;
    ASSERT_EQ(shim_make_call(peer.uri("silent").c_str(), &call), 0);
    const auto invites = peer.wait_requests("INVITE", "", 3, refused_call_id);
    ASSERT_EQ(invites.size(), 3u);
    const std::chrono::milliseconds expected[] = {500ms, 1000ms};
    for (size_t i = 1; i < invites.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(invites[i].at - invites[i - 1].at);
        EXPECT_GE(gap, expected[i - 1] - kEarliness);
        EXPECT_LE(gap, expected[i - 1] + kLateness);
    }
    peer.busy(invites.back().text);
    EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events());
}

}  // namespace
