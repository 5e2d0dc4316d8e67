/*
 * Tests the start-up hook setup, with its steps replaced by lambdas, and the codec preference
 * helpers. The fixture hands a RecordingEngine over through make_engine, notes the verify_tls that
 * start_engine receives, and keeps the AppState given to manage in the shell. Failures are
 * injected through start_failure_, tray_failure_ or the engine's fail map. Each test then reads
 * engine calls, window calls and the managed state to see what setup did and where it stopped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sink_shell.h"
#include "lib/codec_order.h"
#include "lib/setup.h"
#include "recording_engine.h"
#include "store_fixture.h"

namespace quenby {
namespace {

TEST(CodecOrder, PreferredCodecsFirstThenTheEnginesOrder) {
    const std::vector<sip::CodecInfo> listed = {
        {"speex/16000/1", true}, {"PCMU/8000/1", true},  {"opus/48000/2", true}, {"GSM/8000/1", true},
        {"G722/16000/1", true},  {"PCMA/8000/1", false}, {"Opus/8000/1", true},  {"L16/44100/1", true},
    };
    // The ranked opus/48000/2, G722 and PCMU lead, and the rest keep the listed order. The
    // disabled PCMA is left out, and Opus/8000/1 stays in the listed order rather than joining
    // opus/48000/2.
    EXPECT_EQ(start_codec_order(listed),
              (std::vector<std::string>{"opus/48000/2", "G722/16000/1", "PCMU/8000/1", "speex/16000/1", "GSM/8000/1",
                                        "Opus/8000/1", "L16/44100/1"}));
    EXPECT_EQ(codec_preference_rank("PCMA"), 3);  // an id without "/" is its own name
    // The lower-case g722 gets the same rank as the G722 placed second above.
    EXPECT_EQ(codec_preference_rank("g722/16000/1"), 4);
    EXPECT_TRUE(compare_codec_preference("PCMA/8000/1", "iLBC/8000/1"));
    EXPECT_FALSE(compare_codec_preference("GSM/8000/1", "speex/8000/1"));
}

class SetupTest : public test::StoreTest {
protected:
    // engine_ keeps a raw pointer after make_engine moves the engine out, so tests can still read
    // its calls after setup.
    SetupTest() {
        engine_->codecs = {{"PCMU/8000/1", true}, {"opus/48000/2", true}, {"GSM/8000/1", false}};
        // Notes the verify_tls flag. A non-empty start_failure_ makes the start fail with that
        // text.
        steps_.start_engine = [this](bool verify_tls, sip::EventSink) -> Status {
            started_with_verify_tls_ = verify_tls;
            if (!start_failure_.empty()) return fail(start_failure_);
            return ok();
        };
        steps_.make_engine = [this](sip::EventSink) -> std::unique_ptr<sip::SipEngine> { return std::move(owned_engine_); };
        steps_.manage = [this](std::unique_ptr<AppState> state) { shell_.managed = std::move(state); };
        steps_.build_tray = [this]() -> Status {
            tray_built_ = true;
            if (!tray_failure_.empty()) return fail(tray_failure_);
            return ok();
        };
    }

    Status run(std::vector<std::string> arguments) {
        // Runs setup with a sink that ignores every event.
        return setup(shell_, arguments, [](sip::SipEvent) {}, steps_);
    }

    test::NotingShell shell_;
    std::unique_ptr<test::RecordingEngine> owned_engine_ = std::make_unique<test::RecordingEngine>();
    test::RecordingEngine* engine_ = owned_engine_.get();
    SetupSteps steps_;
    std::string start_failure_;
    std::string tray_failure_;
    bool started_with_verify_tls_ = false;
    bool tray_built_ = false;
};

TEST_F(SetupTest, StartsTheEngineOrdersCodecsShowsTheWindowAndStoresTheState) {
    plant("settings.json", R"({"alwaysOnTop":true,"verifyTls":false,"stunServer":"stun.example.com"})");
    // The first argument is taken as the program path and --verbose is not a link. "tel:+49 30
    // 1234" becomes the pending dial "+49301234", and the sip: argument does not replace it.
    ASSERT_TRUE(run({"/usr/bin/quenby", "--verbose", "tel:+49 30 1234", "sip:second@x"}).ok());
    EXPECT_FALSE(started_with_verify_tls_);
    ASSERT_GE(engine_->calls.size(), 3u);
    EXPECT_EQ(engine_->calls[0], "list_codecs()");
    // The enabled codecs in preference order. The disabled GSM is not set.
    EXPECT_EQ(engine_->calls[1], "set_codecs(opus/48000/2|PCMU/8000/1)");
    EXPECT_NE(std::find(engine_->calls.begin(), engine_->calls.end(), "set_stun_server(stun.example.com)"),
              engine_->calls.end());
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"on_top(true)", "show"}));
    ASSERT_NE(shell_.managed, nullptr);
    EXPECT_EQ(*shell_.managed->pending_dial.lock(), std::optional<std::string>("+49301234"));
    EXPECT_TRUE(shell_.managed->settings.lock()->alwaysOnTop);
    EXPECT_FALSE(shell_.managed->muted.load());
    EXPECT_TRUE(tray_built_);
}

TEST_F(SetupTest, MinimizedStartKeepsTheWindowHiddenAndTheProgramPathIsNoLink) {
    // The trailing comma makes the file unreadable, so the default settings apply, including the
    // default verifyTls.
    plant("settings.json", R"({"alwaysOnTop":false,})");  // unreadable: the defaults
    // "tel:111" is in the program-path position and is not dialled, so "callto:222" is pending.
    // --minimized drops "show" from the window calls.
    ASSERT_TRUE(run({"tel:111", "--minimized", "callto:222"}).ok());
    EXPECT_EQ(shell_.window.take(), (std::vector<std::string>{"on_top(false)"}));
    EXPECT_EQ(*shell_.managed->pending_dial.lock(), std::optional<std::string>("222"));
    EXPECT_EQ(started_with_verify_tls_, store::Settings{}.verifyTls);
}

TEST_F(SetupTest, AnEngineThatDoesNotStartEndsSetupBeforeTheWindow) {
    start_failure_ = "Address already in use (PJ_STATUS_FROM_OS(98))";
    auto result = run({"quenby"});
    // A start failure comes back with the prefix "Could not start the SIP engine: ". No window
    // call, managed state or tray follows it.
    EXPECT_EQ(result.error(), "Could not start the SIP engine: Address already in use (PJ_STATUS_FROM_OS(98))");
    EXPECT_TRUE(shell_.window.take().empty());
    EXPECT_EQ(shell_.managed, nullptr);
    EXPECT_FALSE(tray_built_);
}

TEST_F(SetupTest, AFailedCodecOrderIsTheHooksErrorAsTheEngineWroteIt) {
    engine_->fail["set_codecs"] = "Enable at least one codec";
    // A refused codec order is returned with the engine's text as is, without a prefix, and
    // start-up stops before the state is stored.
    EXPECT_EQ(run({"quenby"}).error(), "Enable at least one codec");
    EXPECT_EQ(shell_.managed, nullptr);
    EXPECT_TRUE(shell_.window.take().empty());
}

TEST_F(SetupTest, SettingsThatCannotBeAppliedAreReportedAndStartUpGoesOn) {
    engine_->fail["set_stun_server"] = "Could not set the STUN server: bad";
    engine_->fail["set_ringtone"] = "Invalid ringtone path";
    ::testing::internal::CaptureStderr();
    auto result = run({"quenby"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok());
    // Network and audio settings failures are each printed to stderr with their own prefix, and
    // setup still succeeds.
    EXPECT_EQ(err,
              "could not apply network settings: Could not set the STUN server: bad\n"
              "could not apply audio settings: Invalid ringtone path\n");
    EXPECT_NE(shell_.managed, nullptr);
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsTheHook) {
    tray_failure_ = "no tray";
    EXPECT_EQ(run({"quenby"}).error(), "no tray");
}

}  // namespace
}  // namespace quenby
