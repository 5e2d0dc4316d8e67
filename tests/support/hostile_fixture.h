// A started shim with an account registered at a raw SIP peer, a presence subscription to
// one of the peer's users and the account's message-summary subscription up, for tests that
// send hand-made and hostile SIP to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "raw_sip.h"
#include "shim_fixture.h"

namespace quenby::test {

// Runs a shim entry point on a thread of its own and waits for it. A call that does not
// return in time means the SIP stack is wedged: nothing after it can work and even the
// shut-down would block, so the test program ends at once with a failure.
template <class Fn>
auto returns_in_time(const char* what, Fn fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    using Result = decltype(fn());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    auto result = task->get_future();
    std::thread([task] {
        shim_register_thread();
        (*task)();
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not return within %lld s: the SIP stack hangs\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

class HostileTest : public ShimTest {
protected:
    void SetUp() override {
        ShimTest::SetUp();
        if (HasFatalFailure()) return;
        tcp_port = shim_tcp_port();
        ASSERT_GT(tcp_port, 0);
        const std::string registrar = "sip:127.0.0.1:" + std::to_string(peer.port());
        ASSERT_EQ(shim_account_set(0, peer.uri("alice").c_str(), registrar.c_str(), "alice", "secret", 0, 0), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION, SHIM_REG_REGISTERED)) << describe(log.events());
        ASSERT_EQ(shim_buddy_add(peer.uri("buddy").c_str()), 0);
        auto pres = peer.wait_subscription("presence");
        ASSERT_TRUE(pres) << "no presence subscription";
        presence = *pres;
        auto mwi = peer.wait_subscription("message-summary");
        ASSERT_TRUE(mwi) << "no message-summary subscription";
        summary = *mwi;
        // The peer's first NOTIFY reports the buddy online.
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_BUDDY, SHIM_BUDDY_ONLINE)) << describe(log.events());
    }

    // Sends a datagram to the shim's UDP transport and waits for the final answer to it.
    std::optional<std::string> exchange(const std::string& request, const std::string& call_id, int cseq) {
        peer.send(port, request);
        return peer.wait_response(call_id, cseq);
    }

    // Whether the stack still answers an OPTIONS request. UDP may drop a datagram when the
    // stack's queue is full after a burst, so the request is sent afresh up to three times.
    bool answers_options() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int cseq = peer.next_cseq();
            const std::string call_id = "ping-" + std::to_string(cseq) + "@127.0.0.1";
            const std::string shim = "sip:alice@127.0.0.1:" + std::to_string(port);
            const std::string options = "OPTIONS " + shim + " SIP/2.0\r\nVia: " + peer.via() +
                                        "\r\nMax-Forwards: 70\r\nFrom: <" + peer.uri("pinger") +
                                        ">;tag=ping\r\nTo: <" + shim + ">\r\nCall-ID: " + call_id +
                                        "\r\nCSeq: " + std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
            peer.send(port, options);
            const auto answer = peer.wait_response(call_id, cseq, true, std::chrono::seconds(5));
            if (answer) return sip_status(*answer) == 200;
        }
        return false;
    }

    // Sends a MESSAGE through the shim and waits until the peer has it.
    bool message_goes_out(const std::string& text) {
        const std::string to = peer.uri("bob");
        const int status = returns_in_time("shim_message_send", [&] { return shim_message_send(to.c_str(), text.c_str()); });
        if (status != 0) return false;
        return peer
            .wait_message([&](const std::string& m) {
                return m.rfind("MESSAGE ", 0) == 0 && m.find(text) != std::string::npos;
            })
            .has_value();
    }

    RawSipPeer peer;
    int tcp_port = -1;
    RawSipPeer::Subscription presence;
    RawSipPeer::Subscription summary;
};

}  // namespace quenby::test
