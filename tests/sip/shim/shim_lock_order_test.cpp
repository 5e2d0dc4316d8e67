// Hang-ups from the engine's thread racing a transaction that fails or ends on pjsua's
// worker thread, round after round: an incoming call over TCP whose answer cannot go back,
// an outgoing call over TCP whose connection is refused, and a call over UDP whose final
// answer crosses the hang-up. The two threads take a call's dialog and transaction locks;
// taken in opposite orders they wait on each other for ever. A watchdog turns such a hang
// into a failure with every thread's stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "event_log.h"
#include "hang_watchdog.h"
#include "hostile_fixture.h"
#include "raw_call.h"
#include "raw_sip.h"
#include "shim.h"

using namespace quenby::test;
using namespace std::chrono_literals;

namespace {

// Rounds per race; QUENBY_LOCK_ORDER_ROUNDS sets another number (e.g. to hunt a rare hang).
// Under ThreadSanitizer, which watches every lock and reports an order taken both ways even
// when the threads did not meet, fewer rounds do.
int rounds() {
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 100;
#else
    constexpr int kRounds = 500;
#endif
    const char* text = std::getenv("QUENBY_LOCK_ORDER_ROUNDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : kRounds;
}

// How long one wait of a round may take, and how long a whole round may take before the
// watchdog calls it a hang.
constexpr auto kWaitLimit = 20s;
constexpr auto kRoundLimit = 45s;

// Every call takes two sockets for its media, which pjmedia reuses only half a second after
// they closed; rounds quicker than this would run out of them (the stack then turns a call
// away with PJ_ETOOMANY).
constexpr auto kRoundPace = 40ms;

// Waits out the rest of the pace of a round that started at `start`.
void pace(std::chrono::steady_clock::time_point start) {
    std::this_thread::sleep_until(start + kRoundPace);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback TCP port where nobody listens: a connection to it is refused.
int refusing_tcp_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(s);
    return port;
}

// Connects to the port, writes the bytes and closes at once, without reading anything.
bool send_and_close(int port, const std::string& bytes) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    bool sent = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    close(s);
    return sent;
}

// A response to a request, with its Via, From, Call-ID and CSeq, and a To tag.
std::string response_to(const std::string& request, int code, const std::string& reason, const std::string& to_tag) {
    std::string vias;
    size_t at = 0;
    while ((at = request.find("\r\nVia:", at)) != std::string::npos) {
        const size_t end = request.find("\r\n", at + 2);
        vias += request.substr(at + 2, end - at - 2) + "\r\n";
        at = end;
    }
    std::string to = sip_header(request, "To").value_or("");
    if (sip_tag(to).empty()) to += ";tag=" + to_tag;
    return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" + vias +
           "From: " + sip_header(request, "From").value_or("") + "\r\nTo: " + to +
           "\r\nCall-ID: " + sip_header(request, "Call-ID").value_or("") +
           "\r\nCSeq: " + sip_header(request, "CSeq").value_or("") +
           "\r\nContact: <sip:callee@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
}

// A callee over UDP that rings at once for every INVITE and gives its final answer (486)
// only when told, answers CANCEL with 200 (and the INVITE with 487 then), and passes over
// ACKs.
class UdpCallee {
public:
    UdpCallee() {
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpCallee() {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    int port() const { return port_; }

    // Sends the final answer to the last INVITE that rang.
    void answer_busy() {
        std::string invite;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            invite = ringing_;
        }
        if (!invite.empty()) reply(invite, 486, "Busy Here");
    }

private:
    void reply(const std::string& request, int code, const char* reason) {
        const std::string text = response_to(request, code, reason, "callee");
        sockaddr_in to = loopback(reply_port_);
        sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }

    void run() {
        char buffer[65536];
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            const std::string message(buffer, static_cast<size_t>(n));
            reply_port_ = ntohs(from.sin_port);
            if (message.rfind("INVITE ", 0) == 0) {
                reply(message, 180, "Ringing");
                std::lock_guard<std::mutex> lock(mutex_);
                ringing_ = message;
            } else if (message.rfind("CANCEL ", 0) == 0) {
                reply(message, 200, "OK");
                std::string invite;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    invite = ringing_;
                }
                if (!invite.empty()) reply(invite, 487, "Request Terminated");
            } else if (message.rfind("BYE ", 0) == 0) {
                reply(message, 200, "OK");
            }
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<int> reply_port_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string ringing_;
    std::thread thread_;
};

class LockOrder : public HostileTest {
protected:
    // The id of the call whose first event of this state came after `before` call events.
    int wait_call(int state, size_t before) {
        int id = -1;
        log.wait_for(
            [&](const std::vector<ShimEvent>& events) {
                size_t seen = 0;
                for (const auto& e : events) {
                    if (e.kind != SHIM_EVENT_CALL) continue;
                    if (++seen > before && e.state == state) {
                        id = e.call_id;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit));
        return id;
    }

    // Places a call; one that finds no media sockets free for a moment (see kRoundPace) is
    // placed again a little later.
    static int make_call(const std::string& target, int* call) {
        int status = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            status = shim_make_call(target.c_str(), call);
            if (status != PJ_ETOOMANY) break;
            std::this_thread::sleep_for(50ms);
        }
        return status;
    }

    // Waits until the call's end is reported and pjsua holds no call any more. Every call
    // must end exactly once, whichever thread ended it.
    void expect_ended(int call, int round) {
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit)))
            << "round " << round << ": " << describe(log.events());
        EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 0; }, kWaitLimit))
            << "round " << round << ": calls left " << pjsua_call_get_count();
        int ended = 0;
        for (int state : log.call_states(call)) ended += state == SHIM_CALL_ENDED;
        EXPECT_EQ(ended, 1) << "round " << round << ": " << describe(log.events());
    }
};

// The caller sends its INVITE over TCP and closes the connection at once, before the
// phone's ringing answer, so that answer goes back by a new connection to the address of
// the Via, which is refused; meanwhile the user declines the call from the engine's thread.
TEST_F(LockOrder, IncomingTcpCallDeclinedWhileItsAnswerCannotGoBack) {
    const int refused = refusing_tcp_port();
    ASSERT_GT(refused, 0);
    const int n = rounds();
    HangWatchdog watchdog("incoming TCP call declined", kRoundLimit);
    for (int round = 0; round < n && !HasFailure(); ++round) {
        watchdog.step("round " + std::to_string(round));
        const auto start = std::chrono::steady_clock::now();
        log.clear();
        const std::string call_id = "tcp-decline-" + std::to_string(round) + "@127.0.0.1";
        std::string invite = raw_invite(peer, tcp_port, call_id, 1, "");
        const auto via = invite.find("Via: ");
        const auto via_end = invite.find("\r\n", via);
        invite.replace(via, via_end - via,
                       "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(refused) + ";branch=z9hG4bKdecline" +
                           std::to_string(round));
        ASSERT_TRUE(send_and_close(tcp_port, invite)) << "round " << round;
        const int call = wait_call(SHIM_CALL_INCOMING, 0);
        ASSERT_GE(call, 0) << "round " << round << ": no incoming call; " << describe(log.events());
        // The call may have ended already by its failed answer: then pjsua refuses the id.
        shim_hangup(call);
        expect_ended(call, round);
        pace(start);
    }
    watchdog.step("the check that the stack still answers");
    EXPECT_TRUE(answers_options());
}

// A call to an address whose TCP port refuses connections, hung up as soon as it is placed:
// the INVITE's failure and the hang-up meet on the call's dialog.
TEST_F(LockOrder, OutgoingTcpCallHungUpWhileItsRequestFails) {
    const int refused = refusing_tcp_port();
    ASSERT_GT(refused, 0);
    const std::string target = "sip:nobody@127.0.0.1:" + std::to_string(refused) + ";transport=tcp";
    // Half the rounds: a round here takes longer (a call placed, a connection refused), and
    // ThreadSanitizer sees the two orders in the first rounds already.
    const int n = std::max(1, rounds() / 2);
    HangWatchdog watchdog("outgoing TCP call hung up", kRoundLimit);
    int placed = 0;
    for (int round = 0; round < n && !HasFailure(); ++round) {
        watchdog.step("round " + std::to_string(round));
        const auto start = std::chrono::steady_clock::now();
        log.clear();
        int call = -1;
        const int status = make_call(target, &call);
        if (status != 0) {
            // Refused before the call was made: nothing is left behind.
            EXPECT_TRUE(eventually([] { return pjsua_call_get_count() == 0; }, kWaitLimit)) << "round " << round;
            pace(start);
            continue;
        }
        ++placed;
        shim_hangup(call);
        expect_ended(call, round);
        pace(start);
    }
    EXPECT_GT(placed, 0) << "no call was placed: the race was never run";
    watchdog.step("the check that the stack still answers");
    EXPECT_TRUE(answers_options());
}

// A call over UDP that rings; the callee's final answer (busy) and the user's hang-up go at
// the same moment from two threads.
TEST_F(LockOrder, UdpCallWhoseFinalAnswerCrossesTheHangUp) {
    UdpCallee callee;
    const std::string target = "sip:callee@127.0.0.1:" + std::to_string(callee.port());
    const int n = rounds();
    HangWatchdog watchdog("UDP call hung up as it is answered", kRoundLimit);
    for (int round = 0; round < n && !HasFailure(); ++round) {
        watchdog.step("round " + std::to_string(round));
        const auto start = std::chrono::steady_clock::now();
        log.clear();
        int call = -1;
        ASSERT_EQ(make_call(target, &call), 0) << "round " << round;
        ASSERT_EQ(wait_call(SHIM_CALL_RINGING, 0), call) << "round " << round << ": " << describe(log.events());
        std::thread answer([&] { callee.answer_busy(); });
        shim_hangup(call);
        answer.join();
        expect_ended(call, round);
        pace(start);
    }
    watchdog.step("the check that the stack still answers");
    EXPECT_TRUE(answers_options());
}

}  // namespace
