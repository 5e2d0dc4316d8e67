// The dispatcher: names, argument reading, the shell's refusals, and the command bodies that
// need no SIP peer (a recording engine stands in for the real one).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "app_config.h"
#include "commands/command_bodies.h"
#include "lib/phone_flags.h"
#include "desktop_fixture.h"
#include "invoke.h"
#include "recording_engine.h"
#include "store/history.h"
#include "store/settings.h"

namespace quenby::test {
namespace {

using Calls = std::vector<std::string>;

// Gives every test a FakeShell whose app state owns a RecordingEngine, and keeps `engine` as a
// plain pointer into that engine so tests can read its logged calls and set its canned results;
// the file and folder helpers and poison() come from DesktopTest.
class Dispatcher : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The pointer is taken before ownership moves into AppState, so it stays valid only while
        // shell.app_state lives; a test that resets the state must not use `engine` afterwards.
        auto owned = std::make_unique<RecordingEngine>();
        engine = owned.get();
        // Starts from default settings; the address given here is what the first pending_dial_take
        // hands back, as TheDialTargetIsTakenOnce shows.
        shell.app_state = std::make_unique<AppState>(store::Settings{}, std::string("sip:1001@example.org"), std::move(owned));
    }
    AppState& state() { return *shell.app_state; }
    // Every command must reply exactly once; a missing or second reply fails here, tagged with the
    // command name, but the answer is still returned for the caller's own checks.
    Answer call(std::string_view command, std::string_view args = "{}") {
        Answer answer = invoke(shell, command, args);
        EXPECT_EQ(answer.replies, 1) << command;
        return answer;
    }

    FakeShell shell;
    RecordingEngine* engine = nullptr;
};

// Only `ok` and `text` are ever compared, so the other two fields just complete the aggregate.
Answer ok(std::string text) { return Answer{true, std::move(text), 1, true}; }
Answer error(std::string text) { return Answer{false, std::move(text), 1, true}; }

// The reply text is printed beside a wrong `ok`, so a failure shows why the command refused or
// accepted.
void expect_answer(const Answer& got, const Answer& want) {
    EXPECT_EQ(got.ok, want.ok) << got.text;
    EXPECT_EQ(got.text, want.text);
}

// Call numbers must be JSON integers from 0 to 4294967295 (2^32 - 1). A string, a sign, a
// fraction, even 3.0, one past the top, null, a missing key, a non-object and unparsable text are
// all refused before the engine is reached; the top value reaches the engine as -1, the same 32
// bits read as signed.
TEST_F(Dispatcher, CallNumbersAreWholeNumbersOfThirtyTwoBits) {
    struct Case {
        const char* args;
        bool accepted;
        const char* engine_call;
    };
    const Case cases[] = {
        {R"({"id": 3})", true, "answer(3)"},
        {R"({"id": 0})", true, "answer(0)"},
        {R"({"id": 4294967295})", true, "answer(-1)"},  // the engine refuses what no call has
        {R"({"id": "3"})", false, nullptr},
        {R"({"id": -1})", false, nullptr},
        {R"({"id": 1.5})", false, nullptr},
        {R"({"id": 3.0})", false, nullptr},
        {R"({"id": 4294967296})", false, nullptr},
        {R"({"id": null})", false, nullptr},
        {R"({})", false, nullptr},
        {R"([3])", false, nullptr},
        {R"(not json)", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Cleared per case, so an accepted case checks its one engine call and a refused case
        // checks that none was made.
        engine->calls.clear();
        const Answer answer = call("sip_answer", c.args);
        if (c.accepted) {
            expect_answer(answer, ok("null"));
            EXPECT_EQ(engine->calls, Calls{c.engine_call});
        } else {
            EXPECT_FALSE(answer.ok);
            // Only the prefix is fixed here; the reason after it differs by case and is checked in
            // full for other argument kinds below.
            EXPECT_TRUE(answer.text.starts_with("Invalid argument `id` of command `sip_answer`: ")) << answer.text;
            EXPECT_TRUE(engine->calls.empty());
        }
    }
    // The second call number and the other kinds.
    expect_answer(call("sip_transfer_to_call", R"({"id": 1, "to": -2})"),
                  error("Invalid argument `to` of command `sip_transfer_to_call`: expected a whole number from 0 "
                        "to 4294967295"));
    expect_answer(call("sip_set_hold", R"({"id": 1, "hold": "true"})"),
                  error("Invalid argument `hold` of command `sip_set_hold`: expected true or false"));
    expect_answer(call("sip_make_call", R"({"target": 1001})"),
                  error("Invalid argument `target` of command `sip_make_call`: expected a string"));
    expect_answer(call("set_mute", R"({})"), error("Invalid argument `muted` of command `set_mute`: missing"));
    expect_answer(call("contacts_set", R"({"contacts": [{"name": "A"}]})"),
                  error("Invalid argument `contacts` of command `contacts_set`: [0]: number: missing"));
    expect_answer(call("settings_set", R"({"settings": {"micVolume": "loud"}})"),
                  error("Invalid argument `settings` of command `settings_set`: micVolume: expected a number"));
    // A refused settings_set writes nothing, so no settings file appears in the test folder.
    EXPECT_FALSE(fs::exists(file("settings.json")));
}

// Names match byte for byte: upper case, a trailing space, a prefix and the empty string are all
// unknown, and the error quotes the name exactly as sent.
TEST_F(Dispatcher, OnlyTheExactNamesAreCommands) {
    for (const std::string name : {"SIP_ANSWER", "sip_answer ", "sip_answe", "Sip_answer", ""}) {
        expect_answer(call(name, R"({"id": 1})"), error("Unknown command `" + name + "`"));
    }
    EXPECT_TRUE(engine->calls.empty());
    // Every listed name must also pass is_command, so a name added to the list but not to the
    // lookup fails here.
    for (const auto name : commands::kCommandNames) EXPECT_TRUE(commands::is_command(name)) << name;
}

TEST_F(Dispatcher, BeforeTheStateExistsOnlyCommandsWithoutItRun) {
    // Without an AppState the state-bound commands, the asynchronous import and export among them,
    // are refused with the starting message; `engine` now dangles and is not touched again in this
    // test.
    shell.app_state.reset();
    for (const std::string name : {"sip_answer", "settings_get", "sip_register", "pending_dial_take", "set_mute",
                                   "import_data", "export_data"}) {
        expect_answer(call(name, "{}"), error("Quenby is still starting: command `" + name + "` cannot run yet"));
    }
    // These three need no state: contacts and accounts come back as empty lists here, and the
    // version is the configured constant as a JSON string.
    expect_answer(call("contacts_get"), ok("[]"));
    expect_answer(call("accounts_get"), ok("[]"));
    expect_answer(call("app_version"), ok("\"" + std::string(config::kVersion) + "\""));
}

TEST_F(Dispatcher, AnArgumentErrorNeverRepeatsWhatWasSent) {
    // The process id makes the password text unique, so finding it in an answer can only mean it
    // was echoed.
    const std::string password = "pw-do-not-echo-" + std::to_string(::getpid());
    // Three ways to fail: a well-formed record with an unknown transport, JSON cut off mid-object,
    // and a password of the wrong type; each error must name `account` yet hold no trace of the
    // password.
    const std::string bad_record = R"({"account": {"displayName": "A", "username": "a", "domain": "d",
        "transport": "carrier-pigeon", "password": ")" + password + R"("}})";
    const std::string bad_text = R"({"account": {"password": ")" + password + R"(", "username": )";
    const std::string bad_password = R"({"account": {"displayName": "A", "username": "a", "domain": "d",
        "transport": "udp", "password": [")" + password + R"("]}})";
    for (const auto& args : {bad_record, bad_text, bad_password}) {
        const Answer answer = call("sip_register", args);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.text.starts_with("Invalid argument `account` of command `sip_register`: ")) << answer.text;
        EXPECT_EQ(answer.text.find(password), std::string::npos) << answer.text;
    }
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(Dispatcher, EngineCommandsPassTheirArgumentsAndAnswersOn) {
    // Call targets are trimmed of spaces and tabs before the engine sees them (`\t1002 ` becomes
    // 1002), while DTMF digits pass untouched, spaces included; sip_make_call answers with the
    // number the engine returned, 7 here.
    expect_answer(call("sip_make_call", R"({"target": " 1001 "})"), ok("7"));
    expect_answer(call("sip_transfer", R"({"id": 2, "target": "\t1002 "})"), ok("null"));
    expect_answer(call("sip_send_dtmf", R"({"id": 2, "digits": " 1 "})"), ok("null"));
    expect_answer(call("sip_hangup", R"({"id": 2})"), ok("null"));
    expect_answer(call("sip_set_hold", R"({"id": 2, "hold": true})"), ok("null"));
    expect_answer(call("sip_transfer_to_call", R"({"id": 2, "to": 3})"), ok("null"));
    expect_answer(call("sip_set_conference", R"({"enabled": true})"), ok("null"));
    expect_answer(call("set_dnd", R"({"enabled": true})"), ok("null"));
    expect_answer(call("set_auto_answer", R"({"enabled": false})"), ok("null"));
    expect_answer(call("recording_stop"), ok("null"));
    // The log holds one engine call per command, in command order.
    EXPECT_EQ(engine->calls, (Calls{"make_call(1001)", "blind_transfer(2,1002)", "send_dtmf(2, 1 )", "hangup(2)",
                                    "set_hold(2,true)", "transfer_to_call(2,3)", "set_conference(true)",
                                    "set_dnd_mode(true)", "set_auto_answer_mode(false)", "stop_recording()"}));

    // Device and codec lists are serialised field by field; the quotes in `Out "1"` come back
    // escaped, and brackets in a name pass through unchanged.
    engine->devices = {{"Mic [ALSA]", true, false}, {"Out \"1\"", false, true}};
    engine->codecs = {{"opus/48000/2", true}, {"GSM/8000/1", false}};
    expect_answer(call("audio_devices"),
                  ok(R"([{"name":"Mic [ALSA]","input":true,"output":false},{"name":"Out \"1\"","input":false,"output":true}])"));
    expect_answer(call("codecs"), ok(R"([{"id":"opus/48000/2","enabled":true},{"id":"GSM/8000/1","enabled":false}])"));

    // A failure the engine reports becomes the answer text verbatim.
    engine->fail["hangup"] = "Call not found";
    expect_answer(call("sip_hangup", R"({"id": 9})"), error("Call not found"));

    // With the engine lock poisoned, engine commands answer `SIP engine is unavailable` and reach
    // no engine method, as the cleared log confirms.
    poison(state().engine);
    engine->calls.clear();
    expect_answer(call("sip_make_call", R"({"target": "1001"})"), error("SIP engine is unavailable"));
    expect_answer(call("codecs"), error("SIP engine is unavailable"));
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(Dispatcher, MessagesAreSentTrimmedStoredAndCleared) {
    // A peer or text that is blank after trimming is refused before any engine call or store
    // write, so no messages file exists yet.
    expect_answer(call("message_send", R"({"peer": "1001", "text": "   "})"), error("Nothing to send"));
    expect_answer(call("message_send", R"({"peer": " ", "text": "hi"})"), error("Nothing to send"));
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_FALSE(fs::exists(file("messages.json")));

    // Peer and text are trimmed both for the engine and for the stored record the answer returns;
    // the `at` timestamp varies, so only the prefix is compared.
    const Answer sent = call("message_send", R"({"peer": " 1001 ", "text": " hi "})");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_TRUE(sent.text.starts_with(R"({"peer":"1001","outgoing":true,"text":"hi","at":)")) << sent.text;
    EXPECT_EQ(engine->calls, Calls{"send_message(1001,hi)"});

    // A failed send answers with the engine's text and is not stored, which the count after the
    // clear below bears out.
    engine->fail["send_message"] = "Could not send the message: 404";
    expect_answer(call("message_send", R"({"peer": "1002", "text": "lost"})"), error("Could not send the message: 404"));
    ASSERT_TRUE(store::append_message(store::new_chat_message("1002", false, "in")));
    ASSERT_TRUE(store::append_message(store::new_chat_message("1001 ", false, "spaced")));

    // Clearing matches the stored peer exactly: `1001` goes, `1001 ` with its space stays. Worked
    // count: hi to 1001, in from 1002 and spaced from `1001 ` make three; one cleared leaves two,
    // in stored order.
    expect_answer(call("messages_clear", R"({"peer": "1001"})"), ok("null"));
    auto left = store::load_messages();
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].peer, "1002");
    EXPECT_EQ((*left)[1].peer, "1001 ");
}

TEST_F(Dispatcher, TheDialTargetIsTakenOnce) {
    // The first take returns the address given at construction and empties it, so the second gives
    // null.
    expect_answer(call("pending_dial_take"), ok("\"sip:1001@example.org\""));
    expect_answer(call("pending_dial_take"), ok("null"));
    *state().pending_dial.lock() = "1002";
    // Even with a target stored, a poisoned lock makes the take answer null rather than an error.
    poison(state().pending_dial);
    expect_answer(call("pending_dial_take"), ok("null"));
}

TEST_F(Dispatcher, MuteIsStoredFirstAndSurvivesNewSettings) {
    // 1.5 is set only in memory; while muted the engine gets mic 0 with the default speaker level
    // 1, so 1.5 is never sent.
    state().settings.lock()->micVolume = 1.5f;
    expect_answer(call("set_mute", R"({"muted": true})"), ok("null"));
    EXPECT_TRUE(state().muted);
    EXPECT_EQ(engine->calls, Calls{"set_levels(0,1)"});

    engine->calls.clear();
    // settings_set makes several engine calls; the fifth sets levels, and with mute on the new mic
    // 2.0 is held back as 0 while the speaker takes 0.5, though 2.0 is still saved.
    expect_answer(call("settings_set", R"({"settings": {"micVolume": 2.0, "speakerVolume": 0.5}})"), ok("null"));
    EXPECT_EQ(engine->calls.at(4), "set_levels(0,0.5)");
    EXPECT_EQ(store::load_settings().micVolume, 2.0f);

    engine->calls.clear();
    // Unmuting sends the saved mic level, 2, beside the speaker's 0.5.
    expect_answer(call("set_mute", R"({"muted": false})"), ok("null"));
    EXPECT_EQ(engine->calls, Calls{"set_levels(2,0.5)"});

    // The command fails on the poisoned settings lock, and the check below shows the earlier flag
    // change is not undone.
    poison(state().settings);
    expect_answer(call("set_mute", R"({"muted": true})"), error("poisoned lock: another task failed inside"));
    EXPECT_TRUE(state().muted) << "the flag is stored before the settings are read";
}

// A page loaded again learns mute, do-not-disturb and auto-answer from what the back end holds.
TEST_F(Dispatcher, MuteAndModesAreKeptForAPageLoadedAgain) {
    // All three flags start false; each case flips one, and the payload shows the running state of
    // all three.
    EXPECT_EQ(phone_flags_payload(state()), R"({"muted":false,"dnd":false,"autoAnswer":false})");
    struct Case {
        const char* command;
        const char* args;
        const char* flags;
    };
    const Case cases[] = {
        {"set_dnd", R"({"enabled": true})", R"({"muted":false,"dnd":true,"autoAnswer":false})"},
        {"set_auto_answer", R"({"enabled": true})", R"({"muted":false,"dnd":true,"autoAnswer":true})"},
        {"set_mute", R"({"muted": true})", R"({"muted":true,"dnd":true,"autoAnswer":true})"},
        {"set_dnd", R"({"enabled": false})", R"({"muted":true,"dnd":false,"autoAnswer":true})"},
        {"set_auto_answer", R"({"enabled": false})", R"({"muted":true,"dnd":false,"autoAnswer":false})"},
        {"set_mute", R"({"muted": false})", R"({"muted":false,"dnd":false,"autoAnswer":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.args);
        expect_answer(call(c.command, c.args), ok("null"));
        EXPECT_EQ(phone_flags_payload(state()), c.flags);
    }
    // Mute becomes set_levels calls: mic 0 while muted and the default mic level 1 after, with
    // speaker 1 throughout.
    EXPECT_EQ(engine->calls, (Calls{"set_dnd_mode(true)", "set_auto_answer_mode(true)", "set_levels(0,1)",
                                    "set_dnd_mode(false)", "set_auto_answer_mode(false)", "set_levels(1,1)"}));

    // A mode the engine never got is not kept.
    poison(state().engine);
    // Unlike mute, the modes are recorded only after the engine takes them, so a refused engine
    // leaves both flags false.
    expect_answer(call("set_dnd", R"({"enabled": true})"), error("SIP engine is unavailable"));
    expect_answer(call("set_auto_answer", R"({"enabled": true})"), error("SIP engine is unavailable"));
    EXPECT_FALSE(state().dnd);
    EXPECT_FALSE(state().auto_answer);
}

TEST_F(Dispatcher, SavedContactsAreWatchedWhenPresenceIsOn) {
    // With presence on, saving contacts also hands their numbers to the engine, logged here joined
    // by `|`.
    state().settings.lock()->presence = true;
    expect_answer(call("contacts_set", R"({"contacts": [{"name": "Ann", "number": "100"}, {"name": "Bo", "number": "200"}]})"),
                  ok("null"));
    EXPECT_EQ(engine->calls, Calls{"set_presence_contacts(100|200)"});
    expect_answer(call("contacts_get"), ok(R"([{"name":"Ann","number":"100"},{"name":"Bo","number":"200"}])"));

    // The list is written before the engine is told, so a poisoned engine fails the command but
    // the new list is kept.
    poison(state().engine);
    expect_answer(call("contacts_set", R"({"contacts": [{"name": "Cy", "number": "300"}]})"),
                  error("SIP engine is unavailable"));
    // The list was saved all the same.
    expect_answer(call("contacts_get"), ok(R"([{"name":"Cy","number":"300"}])"));
}

TEST_F(Dispatcher, HistoryListsAndTheirClearing) {
    // Empty history answers `[]`, and clearing an empty log still succeeds.
    expect_answer(call("call_log_get"), ok("[]"));
    expect_answer(call("messages_get"), ok("[]"));
    expect_answer(call("call_log_clear"), ok("null"));
    // A stored record is listed with camelCase keys and its direction as lower-case text.
    ASSERT_TRUE(store::append_call_record({"1001", store::CallDirection::Out, 5, true, 2}));
    expect_answer(call("call_log_get"),
                  ok(R"([{"remote":"1001","direction":"out","startedAt":5,"answered":true,"durationSecs":2}])"));
    expect_answer(call("call_log_clear"), ok("null"));
    // Clearing deletes the log file itself, not only its contents.
    EXPECT_FALSE(fs::exists(file("call-log.json")));
}

// Drops every byte outside the kept set (ASCII letters, digits and the punctuation in these
// cases), so each byte of a non-ASCII letter goes and `ärger` becomes `rger`; cuts to 80
// characters, strips dots and spaces from both ends, falls back to `call` when nothing is left,
// and appends `.wav`.
TEST(RecordingFileName, KeepsWhatAFileNameMayHold) {
    struct Case {
        std::string name, file;
    };
    const Case cases[] = {
        {"2026-12-14 09-30-00 1001 + 1002", "2026-12-14 09-30-00 1001 + 1002.wav"},
        {"", "call.wav"},
        {" . . ", "call.wav"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "call.wav"},
        {"a/b:c?d", "abcd.wav"},
        {"\xC3\xA4rger", "rger.wav"},
        {"x@y_z+1.-", "x@y_z+1.-.wav"},
        {std::string(100, 'a'), std::string(80, 'a') + ".wav"},
        {std::string(78, 'a') + " ." + "bbb", std::string(78, 'a') + ".wav"},
        {"../../etc/passwd", "etcpasswd.wav"},
    };
    // Worked case: 78 a's plus ` .bbb` is 83 characters; cutting to 80 leaves 78 a's and ` .`,
    // whose trailing space and dot are then stripped. `../../etc/passwd` loses its slashes and
    // then its leading dots.
    for (const auto& c : cases) EXPECT_EQ(commands::recording_file_name(c.name), c.file) << c.name;
}

TEST_F(Dispatcher, RecordingsGoToDocumentsElseToTheDataFolder) {
    // With no user-dirs.dirs the recordings go under the data folder; the name is cleaned as
    // above, the folder is created, and the answer is the full path as a JSON string.
    const Answer in_data = call("recording_start", R"({"name": "a/b:c?d"})");
    const std::string data_dir = (folder() / "Quenby Recordings").string();
    expect_answer(in_data, ok("\"" + data_dir + "/abcd.wav\""));
    EXPECT_TRUE(fs::is_directory(data_dir));

    // $HOME in XDG_DOCUMENTS_DIR expands to the test's home under root(), and a configured
    // Documents folder then takes over from the data folder.
    write(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n");
    const std::string docs = (root() / "home" / "My Docs" / "Quenby Recordings").string();
    expect_answer(call("recording_start", R"({"name": ""})"), ok("\"" + docs + "/call.wav\""));
    EXPECT_EQ(engine->calls, (Calls{"start_recording(" + data_dir + "/abcd.wav)", "start_recording(" + docs + "/call.wav)"}));

    // A Documents folder the user turned off (the home folder itself) is not used.
    write(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    // A Documents entry equal to the home folder falls back to the data folder.
    EXPECT_EQ(*commands::recordings_dir(), folder() / "Quenby Recordings");

    // A folder that cannot be made: the system's text, no engine call.
    write(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/file\"\n");
    // A plain file at the Documents path makes creating the folder fail; the answer is the
    // operating system's message and no recording starts.
    write(root() / "home" / "file", "x");
    engine->calls.clear();
    expect_answer(call("recording_start", R"({"name": "x"})"), error("Not a directory"));
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(Dispatcher, TheRecordingsFolderOpensInTheFileManagerWithoutAShell) {
    // A stub opener placed first on PATH records what it was started with.
    const fs::path bin = root() / "bin";
    const fs::path seen = root() / "xdg-open.args";
    // It writes its argument count, its arguments, and whether it inherited descriptor 50.
    write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() +
                                ".tmp'\n[ -e /proc/$$/fd/50 ] && echo inherited >> '" + seen.string() +
                                ".tmp'\n/bin/mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n");
    // dup2 leaves close-on-exec off on descriptor 50, so the opener would inherit it unless the
    // launcher closes extra descriptors; the expected record has no `inherited` line.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(inheritable, 50), 50);
    ::close(inheritable);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // PATH is saved here and put back at the end of the test.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);

    // A Documents path with a quote, a dollar and a semicolon reaches the program as one argument.
    write(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/it's $x; ok\"\n");
    // The opener runs apart from the command, so its record is polled for, while the folder
    // already exists when the answer arrives.
    expect_answer(call("recordings_open"), ok("null"));
    const std::string dir = (root() / "home" / "it's $x; ok" / "Quenby Recordings").string();
    EXPECT_TRUE(fs::is_directory(dir));
    // Up to 1000 waits of 10 ms, 10 seconds in all, for the stub's record to appear.
    for (int i = 0; i < 1000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One argument holding the whole path, quote, dollar and semicolon intact, shows no shell
    // split or expanded it.
    EXPECT_EQ(read(seen), "1\n" + dir + "\n");
    ::close(50);

    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(Dispatcher, AnOpenerThatCannotStartIsNamedNotTheFolder) {
    const fs::path bin = root() / "bin";
    // The stub exists, but mode 0644 leaves it not executable.
    write(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "xdg-open").c_str(), 0644);
    struct Case {
        fs::path path;
        std::string answer;
    };
    // A PATH naming a missing folder gives ENOENT (2), and one holding only the non-executable
    // stub gives EACCES (13); either way the message names xdg-open and the system error with its
    // number.
    const Case cases[] = {
        {root() / "nothing-here", "Could not start xdg-open: No such file or directory (os error 2)"},
        {bin, "Could not start xdg-open: Permission denied (os error 13)"},
    };
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ::setenv("PATH", c.path.c_str(), 1);
        expect_answer(call("recordings_open"), error(c.answer));
        // The folder itself was made all the same.
        EXPECT_TRUE(fs::is_directory(folder() / "Quenby Recordings"));
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

// The system's own xdg-open, as the application finds it on a machine set up by bootstrap.sh,
// hands the folder to the desktop's handler for folders: here a stub handler that exists only
// in this test's XDG folders, and a stub browser, so that nothing reaches a real desktop.
TEST_F(Dispatcher, TheInstalledXdgOpenHandsTheFolderToTheFolderHandler) {
    ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "xdg-open is not installed (package xdg-utils)";
    const fs::path seen = root() / "opened";
    const fs::path handler = root() / "bin" / "folder-handler";
    const fs::path browser = root() / "bin" / "browser";
    // Each stub writes its own label, its argument count and its arguments, through a temporary
    // file and a rename, so the record shows which program was chosen.
    const auto recorder = [&](const std::string& who) {
        return "#!/bin/sh\nprintf '%s\\n' " + who + " \"$#\" \"$@\" > '" + seen.string() + ".tmp'\n/bin/mv '" +
               seen.string() + ".tmp' '" + seen.string() + "'\n";
    };
    write(handler, recorder("handler"));
    write(browser, recorder("browser"));
    ::chmod(handler.c_str(), 0755);
    ::chmod(browser.c_str(), 0755);
    // A desktop entry in the test's data folder declares the folder handler, and mimeapps.list in
    // the test config folder makes it the default for inode/directory.
    write(root() / "data" / "applications" / "quenby-test-folders.desktop",
          "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + handler.string() +
              " %f\nMimeType=inode/directory;\n");
    write(config() / "mimeapps.list", "[Default Applications]\ninode/directory=quenby-test-folders.desktop\n");

    struct Variable {
        const char* name;
        std::optional<std::string> value;
    };
    // PATH is cut to system folders, the system data and config lists point at folders that do not
    // exist, a generic desktop with a display is claimed, and session variables are unset; BROWSER
    // names the stub browser, so a browser fallback is recorded instead of opening anything real.
    const std::vector<Variable> environment = {
        {"PATH", "/usr/bin:/bin"},
        {"XDG_DATA_HOME", (root() / "data").string()},
        {"XDG_DATA_DIRS", (root() / "no-system-data").string()},
        {"XDG_CONFIG_DIRS", (root() / "no-system-config").string()},
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"DISPLAY", ":quenby-test"},
        {"BROWSER", browser.string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DESKTOP_SESSION", std::nullopt},
        {"KDE_FULL_SESSION", std::nullopt},
        {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
    };
    // Each variable's old value, or its absence as nullopt, is saved before it is set or unset.
    std::vector<Variable> saved;
    for (const auto& v : environment) {
        const char* old = std::getenv(v.name);
        saved.push_back({v.name, old ? std::optional<std::string>(old) : std::nullopt});
        if (v.value) {
            ::setenv(v.name, v.value->c_str(), 1);
        } else {
            ::unsetenv(v.name);
        }
    }
    write(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n");
    const Answer answer = call("recordings_open");
    // The environment is put back right after the command returns, before any check runs.
    for (const auto& v : saved) {
        if (v.value) {
            ::setenv(v.name, v.value->c_str(), 1);
        } else {
            ::unsetenv(v.name);
        }
    }
    expect_answer(answer, ok("null"));
    const std::string dir = (root() / "home" / "My Documents" / "Quenby Recordings").string();
    // Up to 3000 waits of 10 ms, 30 seconds in all.
    for (int i = 0; i < 3000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The handler, not the browser, got exactly one argument: the recordings folder under the
    // configured Documents.
    EXPECT_EQ(read(seen), "handler\n1\n" + dir + "\n");
}

TEST_F(Dispatcher, AsynchronousCommandsAnswerOnceOffTheCallersThread) {
    // In the test network nothing outside loopback answers, so the network diagnosis finds no
    // internet. The updater's commands need the shell's event loop; their bodies are tested
    // against a local HTTPS server with the updater.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ringtone_pick", "null"},
        {"export_data", "null"},
        {"import_data", "null"},
        {"net_probe", R"({"internet":{"reachable":false,"ms":null},"services":[]})"},
    };
    // Each must reply once from another thread and succeed; with no pick set on the shell here,
    // the dialog commands answer null, and net_probe reports no internet and no services.
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const Answer answer = call(name);
        EXPECT_EQ(answer.replies, 1);
        EXPECT_FALSE(answer.on_caller);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, expected);
    }
    // None of them asked the shell to exit.
    EXPECT_TRUE(shell.exit_codes.empty());
}

TEST_F(Dispatcher, BackupsGoThroughTheFileDialogs) {
    // The stored account carries a password that the export must leave out.
    store::AccountConfig account;
    account.displayName = "Ann";
    account.username = "ann";
    account.domain = "example.org";
    account.password = "never-in-a-backup";
    ASSERT_TRUE(store::save_accounts({account}));
    ASSERT_TRUE(store::save_contacts({{"Bob", "200"}}));
    const std::string file = (root() / "backup.json").string();

    shell.next_pick = file;
    // The export answers with the chosen path as a compact JSON string after one save dialog,
    // whose settings are checked below.
    expect_answer(call("export_data"), ok(store::write_json(store::Json(file), store::JsonStyle::Compact)));
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].kind, FileDialog::Kind::save);
    EXPECT_EQ(shell.dialogs[0].title, "Export Quenby settings");
    EXPECT_EQ(shell.dialogs[0].proposed_name, "quenby-backup.json");
    EXPECT_EQ(shell.dialogs[0].filter_name, "Quenby backup");
    EXPECT_EQ(shell.dialogs[0].filter_extensions, std::vector<std::string>{"json"});
    const std::string written = read(file).value_or("");
    // The written backup holds the `Quenby` key text and no password.
    EXPECT_NE(written.find("\"Quenby\""), std::string::npos);
    EXPECT_EQ(written.find("never-in-a-backup"), std::string::npos);

    // The contact list changes; the import brings Bob back beside the new one.
    ASSERT_TRUE(store::save_contacts({{"Cy", "300"}}));
    shell.next_pick = file;
    // Import merges: Cy, saved after the export, stays first and Bob from the file is appended;
    // the answer counts one contact, one account, the settings, and no dropped accounts.
    expect_answer(call("import_data"), ok(R"({"contacts":1,"accounts":1,"settings":true,"accountsDropped":0})"));
    ASSERT_EQ(shell.dialogs.size(), 2u);
    EXPECT_EQ(shell.dialogs[1].kind, FileDialog::Kind::open);
    EXPECT_EQ(shell.dialogs[1].title, "Import Quenby settings");
    EXPECT_EQ(store::load_contacts(), (std::vector<store::Contact>{{"Cy", "300"}, {"Bob", "200"}}));

    // A picked file that does not exist fails with a fixed prefix followed by the system's reason.
    shell.next_pick = (root() / "not-there.json").string();
    const Answer missing = call("import_data");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text.starts_with("Could not read the file: ")) << missing.text;
}

TEST_F(Dispatcher, VersionAndExit) {
    expect_answer(call("app_version"), ok("\"" + std::string(config::kVersion) + "\""));
    EXPECT_TRUE(shell.exit_codes.empty());
    // exit_app answers null and asks the shell to exit once, with code 0.
    expect_answer(call("exit_app"), ok("null"));
    EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
}

TEST_F(Dispatcher, SettingsAsThePageSeesThem) {
    // No file: the defaults, with the system's state of the two outside settings.
    write(autostart_file(), "[Desktop Entry]\nExec=x\n");
    const Answer answer = call("settings_get");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The answer is parsed back and read as settings, so it must use the keys the store reads;
    // apart from runAtStartup it equals the defaults.
    auto json = store::parse_json_text(answer.text);
    ASSERT_TRUE(json.ok());
    auto settings = store::read_settings(*json);
    ASSERT_TRUE(settings.ok());
    store::Settings expected;
    expected.runAtStartup = true;
    EXPECT_EQ(*settings, expected);
    // The reply is compact, with no line breaks.
    EXPECT_EQ(answer.text.find('\n'), std::string::npos);

    // A poisoned settings lock answers with its fixed message instead of the settings.
    poison(state().settings);
    expect_answer(call("settings_get"), error("poisoned lock: another task failed inside"));
}

}  // namespace
}  // namespace quenby::test
