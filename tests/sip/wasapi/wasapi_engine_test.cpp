// The engine on the real stack choosing WASAPI devices by name: the call device and the
// ring device play through simulated endpoints, end to end.
#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <mutex>

#include "audio_support.h"
#include "event_log.h"
#include "platform/core_audio_sim.h"
#include "shim.h"
#include "sip_engine.h"
#include "sip_event.h"
#include "sip_peer.h"

namespace quenby::sip {
namespace {

using namespace std::chrono_literals;
namespace psim = quenby::platform::sim;

// Collects the CallEvent values the engine emits, under a mutex, so the test thread can poll them
// while the stack delivers events from its own threads.
class Calls {
public:
    EventSink sink() {
        // The lambda captures this, so the Calls object must outlive every sink handed out; events
        // that are not a CallEvent are dropped.
        return [this](SipEvent e) {
            if (auto* c = std::get_if<CallEvent>(&e)) {
                std::lock_guard lock(mutex_);
                calls_.push_back(*c);
            }
        };
    }
    // Returns the id of the first recorded event in the given state, in arrival order, or nullopt.
    // An event stays findable after the call moves on to later states, so a poll cannot miss a
    // short-lived state.
    std::optional<std::uint32_t> find(CallState state) {
        std::lock_guard lock(mutex_);
        for (const auto& c : calls_) {
            if (c.state == state) return c.id;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<CallEvent> calls_;
};

// Unlike the driver fixture's endpoint(), this leaves the mix rate and channel count at
// EndpointSpec's own defaults.
psim::EndpointSpec spec(platform::EDataFlow flow, const std::u16string& id, const std::u16string& name) {
    psim::EndpointSpec s;
    s.flow = flow;
    s.id = id;
    s.friendly_name = name;
    return s;
}

// True as soon as one sample lies beyond ±1000. An empty vector gives false, so an eventually()
// loop keeps polling until played audio arrives.
bool loud(const std::vector<std::int16_t>& samples) {
    for (auto s : samples) {
        if (s > 1000 || s < -1000) return true;
    }
    return false;
}

class EngineWasapi : public ::testing::Test {
protected:
    void SetUp() override {
        // The same test ALSA devices as WasapiTest use, so the stack's own ALSA entries precede
        // the WASAPI ones identically on every machine.
        test::use_asoundrc(test::kTestDevices);
        psim::clear();
        // The endpoints are made before shim_init and the engine, so they exist when the stack
        // lists its devices.
        psim::add_endpoint(spec(platform::eCapture, u"mic", u"Headset Microphone"));
        psim::add_endpoint(spec(platform::eRender, u"ear", u"Headset Earphone"));
        psim::add_endpoint(spec(platform::eRender, u"desk", u"Desk Speaker"));
        // Kept as a member because shim_init receives its address, which must stay valid until
        // teardown. The engine gets a second sink feeding the same Calls.
        sink_ = calls.sink();
        ASSERT_EQ(shim_init(0, 0, &on_shim_event, &sink_), 0);
        engine = std::make_unique<PjsipEngine>(calls.sink());
    }
    void TearDown() override {
        if (engine) engine->shutdown();
        psim::clear();
    }
    static bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 15s) {
        return test::eventually(check, timeout);
    }

    Calls calls;
    EventSink sink_;
    std::unique_ptr<PjsipEngine> engine;
};

TEST_F(EngineWasapi, DevicesAreListedAfterTheStacksOwnAndCarryACall) {
    const auto devices = engine->list_audio_devices();
    // first starts at the list's size, so with no WASAPI entry the slice below is empty and the
    // comparison fails rather than reading out of range.
    size_t first = devices.size();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].name.find("[WASAPI]") != std::string::npos) {
            first = i;
            break;
        }
    }
    ASSERT_GT(first, 0u) << "the ALSA devices come first";
    const std::vector<AudioDevice> wasapi(devices.begin() + static_cast<long>(first), devices.end());
    // The expected order is the default pair named "Wave mapper" (both directions), then capture
    // endpoints, then render endpoints, each suffixed "[WASAPI]".
    EXPECT_EQ(wasapi, (std::vector<AudioDevice>{{"Wave mapper [WASAPI]", true, true},
                                                {"Headset Microphone [WASAPI]", true, false},
                                                {"Headset Earphone [WASAPI]", false, true},
                                                {"Desk Speaker [WASAPI]", false, true}}));

    ASSERT_TRUE(engine->set_audio_devices("Headset Microphone [WASAPI]", "Headset Earphone [WASAPI]").ok());
    // Chosen, not opened: an idle phone keeps no audio stream running.
    EXPECT_EQ(psim::running_clients(u"ear"), 0);
    EXPECT_EQ(psim::running_clients(u"mic"), 0);
    EXPECT_FALSE(pjsua_snd_is_active());
    test::PjsuaApp peer({"--auto-answer=200"});
    ASSERT_TRUE(peer.ready());
    auto call = engine->make_call(peer.uri());
    ASSERT_TRUE(call.ok()) << call.error();
    // The peer answers with 200 on its own, so Active follows without further action from the
    // test.
    ASSERT_TRUE(eventually([&] { return calls.find(CallState::Active).has_value(); })) << peer.log();
    EXPECT_TRUE(eventually([] { return psim::running_clients(u"ear") == 1 && psim::running_clients(u"mic") == 1; }))
        << "the call's sound device runs on the chosen endpoints";
    // The baseline is taken once the call is active. The later check then counts only fresh
    // frames: 48000 more at 48 kHz is one second.
    const auto played = psim::frames_played(u"ear");
    EXPECT_TRUE(eventually([&] { return psim::frames_played(u"ear") > played + 48000; })) << "a second of audio";
    // The unselected render endpoint must stay closed during the call.
    EXPECT_EQ(psim::running_clients(u"desk"), 0);
    ASSERT_TRUE(engine->hangup(static_cast<int>(*call)).ok());
    EXPECT_TRUE(eventually([] { return psim::running_clients(u"ear") == 0; })) << "closed after the call";
}

TEST_F(EngineWasapi, RingDeviceRingsOnAWasapiEndpoint) {
    ASSERT_TRUE(engine->set_audio_devices("Headset Microphone [WASAPI]", "Headset Earphone [WASAPI]").ok());
    ASSERT_TRUE(engine->set_ring_device("Desk Speaker [WASAPI]").ok());
    // The engine's SIP address on loopback at the shim's UDP port; the peer started with it as its
    // argument calls the engine.
    const std::string us = "sip:quenby@127.0.0.1:" + std::to_string(test::shim_udp_port());
    test::PjsuaApp caller({us});
    ASSERT_TRUE(eventually([&] { return calls.find(CallState::Incoming).has_value(); })) << caller.log();
    const auto call = *calls.find(CallState::Incoming);
    ASSERT_TRUE(eventually([] { return psim::running_clients(u"desk") == 1; })) << "the ring device opened";
    // Drains what the desk endpoint has played so far, so the next check sees only samples played
    // after the ring device opened. eventually() tolerates silent gaps in the ring pattern.
    psim::take_played(u"desk");
    EXPECT_TRUE(eventually([] { return loud(psim::take_played(u"desk")); })) << "the ring pattern sounds";

    ASSERT_TRUE(engine->hangup(static_cast<int>(call)).ok());
    EXPECT_TRUE(eventually([] { return psim::running_clients(u"desk") == 0; })) << "the ring device closed";
}

}  // namespace
}  // namespace quenby::sip
