#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sink_shell.h"
#include "lib/event_sink.h"
#include "recording_engine.h"
#include "store_fixture.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using sip::CallState;
using Emitted = test::NotingShell::Emitted;

// ---------------------------------------------------------------- wire forms

struct WireCase {
    const char* name;
    sip::SipEvent event;
    const char* json;
};

class SipEventWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(SipEventWire, IsCompactWithKeysInOrder) { EXPECT_EQ(sip_event_payload(GetParam().event), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Variants, SipEventWire,
    ::testing::Values(
        WireCase{"RegistrationWithReason",
                 sip::RegistrationEvent{sip::RegistrationState::Failed, "1001@pbx", "Forbidden (403)"},
                 R"j({"type":"registration","state":"failed","account":"1001@pbx","reason":"Forbidden (403)"})j"},
        WireCase{"RegistrationWithoutReason", sip::RegistrationEvent{sip::RegistrationState::Registered, "1001@pbx", {}},
                 R"j({"type":"registration","state":"registered","account":"1001@pbx","reason":null})j"},
        WireCase{"CallWithAccount", sip::CallEvent{4294967295u, CallState::Incoming, "2002", "1001@pbx"},
                 R"j({"type":"call","id":4294967295,"state":"incoming","remote":"2002","account":"1001@pbx"})j"},
        WireCase{"CallWithoutAccount", sip::CallEvent{3, CallState::Held, "2002", {}},
                 R"j({"type":"call","id":3,"state":"held","remote":"2002","account":null})j"},
        WireCase{"PresenceWithNote", sip::PresenceEvent{"2002", sip::PresenceState::Online, "In a \"meeting\""},
                 R"j({"type":"presence","remote":"2002","state":"online","note":"In a \"meeting\""})j"},
        WireCase{"PresenceWithoutNote", sip::PresenceEvent{"2002", sip::PresenceState::Unknown, {}},
                 R"j({"type":"presence","remote":"2002","state":"unknown","note":null})j"},
        WireCase{"Voicemail", sip::VoicemailEvent{"1001@pbx", true, 3},
                 R"j({"type":"voicemail","account":"1001@pbx","waiting":true,"new":3})j"},
        WireCase{"Message", sip::MessageEvent{"2002", "h\u00e9\n"},
                 "{\"type\":\"message\",\"remote\":\"2002\",\"text\":\"h\u00e9\\n\"}"},
        WireCase{"MessageFailed", sip::MessageFailedEvent{"2002", "Not Found (404)"},
                 R"j({"type":"messagefailed","remote":"2002","reason":"Not Found (404)"})j"},
        WireCase{"TransferFailed", sip::TransferEvent{7, false, "Busy Here (486)"},
                 R"j({"type":"transfer","id":7,"ok":false,"reason":"Busy Here (486)"})j"},
        WireCase{"TransferOk", sip::TransferEvent{7, true, {}}, R"j({"type":"transfer","id":7,"ok":true,"reason":null})j"}),
    [](const ::testing::TestParamInfo<WireCase>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- the sink

class EventSinkTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        clock_.monotonic = [this] { return now_; };
        clock_.unix_millis = [this] { return unix_ms_; };
        sink_ = std::make_unique<EngineEventSink>(shell_, clock_);
    }

    void manage(bool always_on_top) {
        store::Settings settings;
        settings.alwaysOnTop = always_on_top;
        shell_.managed = std::make_unique<AppState>(settings, std::nullopt, std::make_unique<test::RecordingEngine>());
    }

    void call(std::uint32_t id, CallState state, const char* remote = "2002") {
        sink_->handle_engine_event(sip::CallEvent{id, state, remote, "1001@pbx"});
    }

    static std::string call_json(std::uint32_t id, const char* state, const char* remote = "2002") {
        return R"({"type":"call","id":)" + std::to_string(id) + R"(,"state":")" + state + R"(","remote":")" + remote +
               R"(","account":"1001@pbx"})";
    }

    test::NotingShell shell_;
    SinkClock clock_;
    std::chrono::steady_clock::time_point now_{1000s};
    std::uint64_t unix_ms_ = 1'700'000'000'123;
    std::unique_ptr<EngineEventSink> sink_;
};

TEST_F(EventSinkTest, AnsweredCallIsLoggedWithWholeSecondsFromFirstActive) {
    manage(false);
    call(5, CallState::Calling);
    now_ += 3s;
    call(5, CallState::Ringing);
    now_ += 2s;
    call(5, CallState::Active);
    now_ += 10s;
    call(5, CallState::Held);
    now_ += 5s;
    call(5, CallState::Active);  // a later "active" keeps the first connection time
    now_ += 50s + 900ms;         // 65.9 s after the call first became active
    call(5, CallState::Ended);

    const std::string record =
        R"j({"remote":"2002","direction":"out","startedAt":1700000000123,"answered":true,"durationSecs":65})j";
    EXPECT_EQ(shell_.emitted.size(), 7u);
    ASSERT_GE(shell_.emitted.size(), 2u);
    // "call-logged" comes before the "ended" event, and the file is written by then.
    EXPECT_EQ(shell_.emitted[shell_.emitted.size() - 2], (Emitted{"call-logged", record}));
    EXPECT_EQ(shell_.emitted.back(), (Emitted{"sip-event", call_json(5, "ended")}));
    auto log = store::load_call_log();
    ASSERT_TRUE(log.ok()) << log.error();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_TRUE((*log)[0].answered);
    EXPECT_EQ((*log)[0].durationSecs, 65u);
}

TEST_F(EventSinkTest, UnansweredIncomingCallRaisesTheWindowAndSettlesItOnEnd) {
    manage(true);
    call(9, CallState::Incoming, "3003");
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"show", "unminimize", "on_top(true)", "set_focus",
                                                              "attention(critical)"}));
    unix_ms_ += 60'000;  // the start time is the first event's
    now_ += 20s;
    call(9, CallState::Incoming, "3003");  // a repeated "incoming" changes nothing in the table
    shell_.window.take();
    call(9, CallState::Ended, "3003");
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"on_top(true)", "cancel_attention"}));
    ASSERT_EQ(shell_.emitted.size(), 4u);
    EXPECT_EQ(shell_.emitted[2],
              (Emitted{"call-logged",
                       R"j({"remote":"3003","direction":"in","startedAt":1700000000123,"answered":false,"durationSecs":0})j"}));
}

// The page gets a call's event before the window is moved: showing or raising the window may
// wait for its next frame, and the page's screen for the call should not wait behind it. Saving
// and emitting keep their order.
TEST_F(EventSinkTest, TheCallsEventsGoOutBeforeTheWindowWork) {
    manage(false);
    struct Step {
        CallState state;
        std::vector<std::string> sequence;
    };
    const std::vector<Step> steps{
        {CallState::Incoming,
         {"emit sip-event", "show", "unminimize", "on_top(true)", "set_focus", "attention(critical)"}},
        {CallState::Active, {"emit sip-event", "on_top(false)", "cancel_attention"}},
        {CallState::Ended, {"emit call-logged", "emit sip-event", "on_top(false)", "cancel_attention"}},
    };
    for (const Step& step : steps) {
        call(7, step.state);
        EXPECT_EQ(shell_.window.take_sequence(), step.sequence) << sip::to_string(step.state);
    }
}

TEST_F(EventSinkTest, OtherStatesFollowTheSettingOnlyOnceTheStateIsManaged) {
    call(1, CallState::Ringing);
    EXPECT_TRUE(shell_.window.take().empty());
    manage(false);
    call(1, CallState::Ringing);
    call(1, CallState::Held);
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"on_top(false)", "cancel_attention", "on_top(false)",
                                                              "cancel_attention"}));
    // A poisoned settings lock reads as false.
    shell_.managed->settings.lock()->alwaysOnTop = true;
    try {
        auto guard = shell_.managed->settings.lock();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    call(1, CallState::Active);
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"on_top(false)", "cancel_attention"}));
}

TEST_F(EventSinkTest, EndOfAnUnknownCallOnlyEmits) {
    manage(false);
    call(42, CallState::Ended);
    EXPECT_EQ(shell_.emitted, (std::vector<Emitted>{{"sip-event", call_json(42, "ended")}}));
    EXPECT_FALSE(contents("call-log.json").has_value());
}

TEST_F(EventSinkTest, WithoutAWindowCallsAreStillTrackedLoggedAndSent) {
    shell_.has_window = false;
    call(2, CallState::Incoming);
    call(2, CallState::Ended);
    ASSERT_EQ(shell_.emitted.size(), 3u);
    EXPECT_EQ(shell_.emitted[1].event, "call-logged");
    EXPECT_TRUE(contents("call-log.json").has_value());
}

TEST_F(EventSinkTest, AFailedCallLogSaveIsReportedAndStillSent) {
    block_data_folder();
    call(3, CallState::Calling);
    ::testing::internal::CaptureStderr();
    call(3, CallState::Ended);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("could not save the call log: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    ASSERT_EQ(shell_.emitted.size(), 3u);
    EXPECT_EQ(shell_.emitted[1].event, "call-logged");
    EXPECT_EQ(shell_.emitted[2], (Emitted{"sip-event", call_json(3, "ended")}));
}

TEST_F(EventSinkTest, AMessageIsStoredAndSentOnlyAsChatMessage) {
    manage(false);
    sink_->handle_engine_event(sip::MessageEvent{"2002", "hello"});
    ASSERT_EQ(shell_.emitted.size(), 1u);
    EXPECT_EQ(shell_.emitted[0].event, "chat-message");
    EXPECT_TRUE(shell_.emitted[0].payload.starts_with(R"({"peer":"2002","outgoing":false,"text":"hello","at":)"))
        << shell_.emitted[0].payload;
    EXPECT_TRUE(shell_.window.take().empty());
    auto messages = store::load_messages();
    ASSERT_TRUE(messages.ok());
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].text, "hello");
}

TEST_F(EventSinkTest, AFailedMessageSaveIsReportedAndStillSent) {
    block_data_folder();
    ::testing::internal::CaptureStderr();
    sink_->handle_engine_event(sip::MessageEvent{"2002", "hello"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("could not save a message: ")) << err;
    ASSERT_EQ(shell_.emitted.size(), 1u);
    EXPECT_EQ(shell_.emitted[0].event, "chat-message");
}

TEST_F(EventSinkTest, NonCallEventsLeaveTheWindowAlone) {
    manage(true);
    sink_->handle_engine_event(sip::RegistrationEvent{sip::RegistrationState::Registering, "1001@pbx", {}});
    sink_->handle_engine_event(sip::VoicemailEvent{"1001@pbx", false, 0});
    EXPECT_TRUE(shell_.window.take().empty());
    EXPECT_EQ(shell_.emitted.size(), 2u);
}


// What a page that starts while the phone runs is told: the latest registration of every account
// that is registered or registering (a failed one the page registers again itself), and every
// call in progress with its latest state, in the order the calls were first reported; an ended
// call and an account taken away are gone.
TEST_F(EventSinkTest, CurrentStateHoldsLiveRegistrationsAndCallsInProgress) {
    using sip::RegistrationEvent;
    using sip::RegistrationState;
    manage(false);
    EXPECT_TRUE(sink_->current_state().empty());

    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registering, "2001@b", {}});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registering, "1001@pbx", {}});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registered, "1001@pbx", {}});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Failed, "2001@b", "Forbidden (403)"});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registering, "3001@c", {}});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Unregistered, "3001@c", {}});
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registering, "4001@d", {}});

    call(7, CallState::Incoming, "3003");  // first seen, though its number is the higher
    call(2, CallState::Calling, "2002");
    call(2, CallState::Ringing, "2002");
    call(2, CallState::Active, "2002");
    call(2, CallState::Held, "2002");
    call(4, CallState::Calling, "4004");
    call(4, CallState::Ended, "4004");
    call(9, CallState::Held, "9009");  // never reported as placed or ringing: not tracked

    // Call 2 became active at 1,700,000,000,123 ms on the system clock; the state is read 90.5 s
    // later, when the system clock has been set back a minute: the connection time follows the
    // monotonic clock.
    now_ += 90s + 500ms;
    unix_ms_ += 30'500;
    const std::vector<StartingEvent> expected{
        {RegistrationEvent{RegistrationState::Registered, "1001@pbx", {}}, std::nullopt},
        {RegistrationEvent{RegistrationState::Registering, "4001@d", {}}, std::nullopt},
        {sip::CallEvent{7, CallState::Incoming, "3003", "1001@pbx"}, std::nullopt},
        {sip::CallEvent{2, CallState::Held, "2002", "1001@pbx"}, 1'700'000'000'123 - 60'000},
    };
    EXPECT_EQ(sink_->current_state(), expected);

    call(7, CallState::Active, "3003");
    call(2, CallState::Ended, "2002");
    sink_->handle_engine_event(RegistrationEvent{RegistrationState::Registered, "4001@d", {}});
    now_ += 2s;
    unix_ms_ += 2'000;
    const std::vector<StartingEvent> later{
        {RegistrationEvent{RegistrationState::Registered, "1001@pbx", {}}, std::nullopt},
        {RegistrationEvent{RegistrationState::Registered, "4001@d", {}}, std::nullopt},
        {sip::CallEvent{7, CallState::Active, "3003", "1001@pbx"}, unix_ms_ - 2'000},
    };
    EXPECT_EQ(sink_->current_state(), later);
}

// The starting state's call events carry "connectedAt" as their last key; other events are sent
// as they always are.
TEST(StartingEventWire, ACallCarriesItsConnectionTime) {
    const struct {
        StartingEvent starting;
        const char* json;
    } cases[] = {
        {{sip::CallEvent{2, CallState::Held, "2002", "1001@pbx"}, 1'700'000'000'123},
         R"j({"type":"call","id":2,"state":"held","remote":"2002","account":"1001@pbx","connectedAt":1700000000123})j"},
        {{sip::CallEvent{7, CallState::Incoming, "3003", {}}, std::nullopt},
         R"j({"type":"call","id":7,"state":"incoming","remote":"3003","account":null,"connectedAt":null})j"},
        {{sip::RegistrationEvent{sip::RegistrationState::Registered, "1001@pbx", {}}, std::nullopt},
         R"j({"type":"registration","state":"registered","account":"1001@pbx","reason":null})j"},
    };
    for (const auto& c : cases) EXPECT_EQ(starting_event_payload(c.starting), c.json);
}

// Mute ends with the last call in the back end itself, so that it holds when no page hears the
// end (one loading again after its renderer ended): the flag clears, the microphone gets its
// level back, and the page is told. The end of one of two calls, or of a call never tracked,
// leaves mute alone.
TEST_F(EventSinkTest, TheLastCallsEndReleasesMute) {
    manage(false);
    auto* engine = static_cast<test::RecordingEngine*>(shell_.managed->engine.lock()->get());
    shell_.managed->settings.lock()->micVolume = 0.5f;
    shell_.managed->dnd = true;
    const auto muted = [this] { return shell_.managed->muted.load(); };
    const auto flags_sent = [this] {
        return std::count_if(shell_.emitted.begin(), shell_.emitted.end(),
                             [](const Emitted& e) { return e.event == "phone-flags"; });
    };

    call(1, CallState::Incoming);
    call(1, CallState::Active);
    call(2, CallState::Calling);
    shell_.managed->muted = true;
    call(2, CallState::Ended);  // one call is left
    call(9, CallState::Ended);  // never tracked
    EXPECT_TRUE(muted());
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(flags_sent(), 0);

    shell_.emitted.clear();
    call(1, CallState::Ended);
    EXPECT_FALSE(muted());
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"set_levels(0.5,1)"}));
    ASSERT_EQ(shell_.emitted.size(), 3u);
    EXPECT_EQ(shell_.emitted[1], (Emitted{"sip-event", call_json(1, "ended")}));
    EXPECT_EQ(shell_.emitted[2], (Emitted{"phone-flags", R"({"muted":false,"dnd":true,"autoAnswer":false})"}));

    // Not muted at the end: nothing to release.
    engine->calls.clear();
    call(3, CallState::Incoming);
    call(3, CallState::Ended);
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(flags_sent(), 1);
}

}  // namespace
}  // namespace quenby
