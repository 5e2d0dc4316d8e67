// The settings record, its JSON forms and "settings.json".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "store/data_files.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;
namespace fs = std::filesystem;
using store::Json;
using store::JsonStyle;
using store::Settings;
using store::Shortcut;
using store::ShortcutAction;

namespace {

// Each test gets a fresh, empty data folder from StoreTest, so loads and saves touch only that
// folder.
class SettingsFile : public StoreTest {};

// This is the exact text that save_settings writes for a default Settings. The keys are in a fixed
// order, the absent devices and ringtone are null, the volumes carry a fraction and empty lists
// are "[]". Tests compare files against it to show that a file holds exactly the defaults.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"micDevice\": null,\n"
    "  \"speakerDevice\": null,\n"
    "  \"ringDevice\": null,\n"
    "  \"micVolume\": 1.0,\n"
    "  \"speakerVolume\": 1.0,\n"
    "  \"alwaysOnTop\": false,\n"
    "  \"runAtStartup\": false,\n"
    "  \"verifyTls\": true,\n"
    "  \"stunServer\": \"\",\n"
    "  \"ice\": false,\n"
    "  \"codecs\": [],\n"
    "  \"ringtone\": null,\n"
    "  \"presence\": false,\n"
    "  \"handleLinks\": false,\n"
    "  \"shortcuts\": []\n"
    "}";

// Every field is moved off its default, with strings holding quotes, brackets, a backslash and
// non-ASCII letters, so a save and load must carry each one through.
Settings full_settings() {
    Settings s;
    s.micDevice = "USB Mic [ALSA]";
    s.speakerDevice = "Speakers \"Main\" [ALSA]";
    s.ringDevice = "Zoë's headset";
    // 0.1f is not exact in binary, yet the expected file shows it written as "0.1", the shortest
    // form.
    s.micVolume = 0.1f;
    s.speakerVolume = 0.75f;
    s.alwaysOnTop = true;
    s.runAtStartup = true;
    s.verifyTls = false;
    s.stunServer = "stun.example.org:3478";
    s.ice = true;
    s.codecs = {"opus/48000/2", "PCMU/8000/1"};
    s.ringtone = "/home/u/ring\\tone.wav";
    s.presence = true;
    s.handleLinks = true;
    // There is one shortcut per action, so all three action texts appear in the file.
    s.shortcuts = {{"Front desk", "100", ShortcutAction::Call},
                   {"To Bob", "sip:bob@example.org", ShortcutAction::Transfer},
                   {"PIN", "1234#", ShortcutAction::Dtmf}};
    return s;
}

// Loading without a file returns the defaults and creates the folder but writes nothing into it,
// as the empty names() shows.
TEST_F(SettingsFile, AMissingFileGivesTheDefaultsAndCreatesOnlyTheFolder) {
    const Settings loaded = store::load_settings();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_FALSE(loaded.micDevice || loaded.speakerDevice || loaded.ringDevice || loaded.ringtone);
    EXPECT_EQ(loaded.micVolume, 1.0f);
    EXPECT_EQ(loaded.speakerVolume, 1.0f);
    EXPECT_TRUE(loaded.verifyTls);
    EXPECT_FALSE(loaded.alwaysOnTop || loaded.runAtStartup || loaded.ice || loaded.presence || loaded.handleLinks);
    EXPECT_TRUE(loaded.stunServer.empty() && loaded.codecs.empty() && loaded.shortcuts.empty());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_TRUE(names().empty());
}

// The second save replaces the first file. Its text escapes the quote and the backslash and keeps
// UTF-8 raw, and the closing load shows that the file reads back to the same record.
TEST_F(SettingsFile, SavesTheExactIndentedText) {
    ASSERT_TRUE(store::save_settings(Settings{}).ok());
    EXPECT_EQ(contents("settings.json"), kDefaultFile);

    ASSERT_TRUE(store::save_settings(full_settings()).ok());
    EXPECT_EQ(contents("settings.json"),
              "{\n"
              "  \"micDevice\": \"USB Mic [ALSA]\",\n"
              "  \"speakerDevice\": \"Speakers \\\"Main\\\" [ALSA]\",\n"
              "  \"ringDevice\": \"Zoë's headset\",\n"
              "  \"micVolume\": 0.1,\n"
              "  \"speakerVolume\": 0.75,\n"
              "  \"alwaysOnTop\": true,\n"
              "  \"runAtStartup\": true,\n"
              "  \"verifyTls\": false,\n"
              "  \"stunServer\": \"stun.example.org:3478\",\n"
              "  \"ice\": true,\n"
              "  \"codecs\": [\n"
              "    \"opus/48000/2\",\n"
              "    \"PCMU/8000/1\"\n"
              "  ],\n"
              "  \"ringtone\": \"/home/u/ring\\\\tone.wav\",\n"
              "  \"presence\": true,\n"
              "  \"handleLinks\": true,\n"
              "  \"shortcuts\": [\n"
              "    {\n"
              "      \"label\": \"Front desk\",\n"
              "      \"number\": \"100\",\n"
              "      \"action\": \"call\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"To Bob\",\n"
              "      \"number\": \"sip:bob@example.org\",\n"
              "      \"action\": \"transfer\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"PIN\",\n"
              "      \"number\": \"1234#\",\n"
              "      \"action\": \"dtmf\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(store::load_settings(), full_settings());
}

TEST_F(SettingsFile, TheCompactFormIsTheSameRecordWithoutWhiteSpace) {
    Settings s;
    s.shortcuts = {{"A", "1", ShortcutAction::Dtmf}};
    // to_json builds the Json tree, so the compact write has the file's keys and order with no
    // white space.
    const auto json = store::to_json(s);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(store::write_json(*json, JsonStyle::Compact),
              R"({"micDevice":null,"speakerDevice":null,"ringDevice":null,"micVolume":1.0,)"
              R"("speakerVolume":1.0,"alwaysOnTop":false,"runAtStartup":false,"verifyTls":true,)"
              R"("stunServer":"","ice":false,"codecs":[],"ringtone":null,"presence":false,)"
              R"("handleLinks":false,"shortcuts":[{"label":"A","number":"1","action":"dtmf"}]})");
}

TEST_F(SettingsFile, MissingKeysTakeTheirDefaults) {
    // Only micVolume is present, so every other field must come back at its default.
    plant("settings.json", R"({"micVolume": 0.5})");
    Settings expected;
    expected.micVolume = 0.5f;
    EXPECT_EQ(store::load_settings(), expected);

    // A command argument without shortcuts, say.
    const auto argument = store::read_settings(Json::parse(R"({"ice":true,"codecs":["PCMA/8000/1"]})"));
    ASSERT_TRUE(argument.ok()) << argument.error();
    EXPECT_TRUE(argument->ice);
    EXPECT_EQ(argument->codecs, std::vector<std::string>{"PCMA/8000/1"});
    EXPECT_TRUE(argument->shortcuts.empty());
}

TEST_F(SettingsFile, AWholeNumberVolumeReadsAsAFloatAndIsWrittenWithAFraction) {
    // An integer and an exponent form are both accepted as volumes, and the save below writes them
    // as "2.0" and "0.5".
    plant("settings.json", R"({"micVolume": 2, "speakerVolume": 5e-1})");
    const Settings loaded = store::load_settings();
    EXPECT_EQ(loaded.micVolume, 2.0f);
    EXPECT_EQ(loaded.speakerVolume, 0.5f);
    ASSERT_TRUE(store::save_settings(loaded).ok());
    const std::string text = *contents("settings.json");
    EXPECT_NE(text.find("\"micVolume\": 2.0,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"speakerVolume\": 0.5,\n"), std::string::npos) << text;
}

TEST_F(SettingsFile, UnknownKeysAreSkippedAndGoneAfterTheNextSave) {
    // "theme" is unknown, and "Ice" differs from "ice" only in case, so both are skipped. After
    // verifyTls is reset, the saved file equals the default text, which shows that skipped keys
    // are not carried over.
    plant("settings.json", R"({"theme": {"dark": [1, null]}, "verifyTls": false, "Ice": "x"})");
    Settings loaded = store::load_settings();
    EXPECT_FALSE(loaded.verifyTls);
    loaded.verifyTls = true;
    ASSERT_TRUE(store::save_settings(loaded).ok());
    EXPECT_EQ(contents("settings.json"), kDefaultFile);
}

TEST_F(SettingsFile, AVolumeThatIsNoFiniteFloatIsRefused) {
    // Too large for a float: reading refuses it rather than taking infinity.
    for (const char* text : {R"({"micVolume": 1e39})", R"({"speakerVolume": -3.5e38})"}) {
        const auto read = store::read_settings(Json::parse(text));
        EXPECT_FALSE(read.ok()) << text;
    }
    // The largest float is still one.
    EXPECT_TRUE(store::read_settings(Json::parse(R"({"micVolume": 3.4028235e38})")).ok());

    // A default file is saved first, so the check at the end can show that a refused save leaves
    // it unchanged.
    ASSERT_TRUE(store::save_settings(Settings{}).ok());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Settings s;
        s.speakerVolume = bad;
        const auto saved = store::save_settings(s);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "speakerVolume is not a finite number");
        EXPECT_FALSE(store::to_json(s).ok());
    }
    EXPECT_EQ(contents("settings.json"), kDefaultFile);  // the file was not touched
}

TEST_F(SettingsFile, ARefusedArgumentNamesTheKey) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Each error text starts with the path of the key: array indexes go in brackets, and nested
    // fields follow another colon. Action texts are case-sensitive, so "Call" is refused, and a
    // shortcut without "number" reports that the number is missing.
    const Case cases[] = {
        {"[]", "expected an object"},
        {R"({"micVolume": null})", "micVolume: expected a number"},
        {R"({"alwaysOnTop": "true"})", "alwaysOnTop: expected true or false"},
        {R"({"stunServer": null})", "stunServer: expected a string"},
        {R"({"codecs": ["a", 1]})", "codecs[1]: expected a string"},
        {R"({"shortcuts": [{"label":"a","number":"1","action":"call"},{"label":"b","number":"2","action":"Call"}]})",
         "shortcuts[1]: action: expected one of \"call\", \"transfer\", \"dtmf\""},
        {R"({"shortcuts": [{"label":"a","action":"call"}]})", "shortcuts[0]: number: missing"},
    };
    for (const Case& c : cases) {
        const auto read = store::read_settings(Json::parse(c.json));
        ASSERT_FALSE(read.ok()) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

// A file that cannot be read loads as the defaults and stays in place. Only a save moves it to a
// name starting "settings.json.unreadable-", with its bytes unchanged.
TEST_F(SettingsFile, ASaveSetsAnUnreadableFileAsideAndKeepsAReadableOneOut) {
    plant("settings.json", R"({"micVolume": "loud"})");
    EXPECT_EQ(store::load_settings(), Settings{});
    EXPECT_TRUE(set_aside("settings.json").empty());  // loading moves nothing

    ASSERT_TRUE(store::save_settings(Settings{}).ok());
    EXPECT_EQ(contents("settings.json"), kDefaultFile);
    const auto aside = set_aside("settings.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(*aside.begin()), R"({"micVolume": "loud"})");

    // A readable file is simply replaced.
    ASSERT_TRUE(store::save_settings(full_settings()).ok());
    // Saving over a readable file sets nothing aside, so the count stays at one.
    EXPECT_EQ(set_aside("settings.json").size(), 1u);
}

TEST_F(SettingsFile, ASaveThatCannotFormThePathGivesTheSystemsText) {
    // A regular file now stands where the folder should be. Loading still falls back to the
    // defaults, while saving reports the system's own error text.
    block_data_folder();
    EXPECT_EQ(store::load_settings(), Settings{});
    const auto saved = store::save_settings(Settings{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Not a directory");
}

TEST(ShortcutAction, HasItsTextsInOrder) {
    // The enum values are fixed at 0, 1 and 2, and their texts are the lowercase words used for
    // "action" in the file.
    EXPECT_EQ(static_cast<int>(ShortcutAction::Call), 0);
    EXPECT_EQ(static_cast<int>(ShortcutAction::Transfer), 1);
    EXPECT_EQ(static_cast<int>(ShortcutAction::Dtmf), 2);
    EXPECT_EQ(store::to_string(ShortcutAction::Call), "call");
    EXPECT_EQ(store::to_string(ShortcutAction::Transfer), "transfer");
    EXPECT_EQ(store::to_string(ShortcutAction::Dtmf), "dtmf");
}

}  // namespace
