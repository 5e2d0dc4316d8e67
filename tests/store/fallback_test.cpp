// Every data file that breaks a reading rule reads as absent: each loader gives its fallback,
// and nothing is reported or moved by loading.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/accounts.h"
#include "store/history.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;

namespace {

class Fallback : public StoreTest {};

constexpr const char* kLegacy =
    R"({"displayName":"Old","username":"old","domain":"d","transport":"udp"})";
constexpr const char* kAccount =
    R"({"displayName":"A","username":"a","domain":"d","transport":"tcp","mediaEncryption":"optional"})";
constexpr const char* kMessage = R"({"peer":"p","outgoing":true,"text":"t","at":1})";
constexpr const char* kCall = R"({"remote":"r","direction":"in","startedAt":1,"answered":false,"durationSecs":0})";

struct Case {
    const char* file;
    const char* name;
    std::string text;
};

// A file the loaders must take, for each kind, to show the table's breakages are the cause.
const Case kGood[] = {
    {"settings.json", "good", R"({"ice": true})"},
    {"accounts.json", "good", std::string("[") + kAccount + "]"},
    {"contacts.json", "good", R"([{"name":"n","number":"1"}])"},
    {"messages.json", "good", std::string("[") + kMessage + "]"},
    {"call-log.json", "good", std::string("[") + kCall + "]"},
};

const Case kBroken[] = {
    // settings.json
    {"settings.json", "volume null", R"({"micVolume": null})"},
    {"settings.json", "flag as a string", R"({"ice": "true"})"},
    {"settings.json", "action in capitals", R"({"shortcuts":[{"label":"a","number":"1","action":"Call"}]})"},
    {"settings.json", "shortcut without action", R"({"shortcuts":[{"label":"a","number":"1"}]})"},
    {"settings.json", "duplicate key", R"({"ice": true, "ice": true})"},
    {"settings.json", "duplicate key in a shortcut",
     R"({"shortcuts":[{"label":"a","label":"b","number":"1","action":"call"}]})"},
    {"settings.json", "trailing text", R"({"ice": true} x)"},
    {"settings.json", "empty file", ""},
    {"settings.json", "not JSON", "ice = true"},
    {"settings.json", "an array", "[]"},
    {"settings.json", "volume too large for a float", R"({"micVolume": 1e39})"},
    // accounts.json (the legacy file is there and must be used instead)
    {"accounts.json", "transport in capitals",
     R"([{"displayName":"A","username":"a","domain":"d","transport":"TLS"}])"},
    {"accounts.json", "without transport", R"([{"displayName":"A","username":"a","domain":"d"}])"},
    {"accounts.json", "name of wrong type", R"([{"displayName":1,"username":"a","domain":"d","transport":"udp"}])"},
    {"accounts.json", "duplicate key",
     R"([{"displayName":"A","username":"a","username":"b","domain":"d","transport":"udp"}])"},
    {"accounts.json", "one bad element", std::string("[") + kAccount + ",{}]"},
    {"accounts.json", "trailing text", std::string("[") + kAccount + "]]"},
    {"accounts.json", "empty file", ""},
    {"accounts.json", "not JSON", "accounts"},
    {"accounts.json", "an object", kAccount},
    // contacts.json
    {"contacts.json", "without number", R"([{"name":"n"}])"},
    {"contacts.json", "number null", R"([{"name":"n","number":null}])"},
    {"contacts.json", "duplicate key", R"([{"name":"n","number":"1","number":"2"}])"},
    {"contacts.json", "trailing text", R"([] [])"},
    {"contacts.json", "empty file", ""},
    {"contacts.json", "not JSON", "[{name}]"},
    // messages.json
    {"messages.json", "at with a fraction", R"([{"peer":"p","outgoing":true,"text":"t","at":1.0}])"},
    {"messages.json", "at with an exponent", R"([{"peer":"p","outgoing":true,"text":"t","at":1e3}])"},
    {"messages.json", "at negative", R"([{"peer":"p","outgoing":true,"text":"t","at":-1}])"},
    {"messages.json", "at beyond 64 bits", R"([{"peer":"p","outgoing":true,"text":"t","at":18446744073709551616}])"},
    {"messages.json", "text null", R"([{"peer":"p","outgoing":true,"text":null,"at":1}])"},
    {"messages.json", "outgoing as a number", R"([{"peer":"p","outgoing":1,"text":"t","at":1}])"},
    {"messages.json", "without peer", R"([{"outgoing":true,"text":"t","at":1}])"},
    {"messages.json", "duplicate key", R"([{"peer":"p","peer":"p","outgoing":true,"text":"t","at":1}])"},
    {"messages.json", "trailing text", std::string("[") + kMessage + "],"},
    {"messages.json", "empty file", ""},
    {"messages.json", "not JSON", "\x89PNG"},
    // call-log.json
    {"call-log.json", "direction in capitals",
     R"([{"remote":"r","direction":"IN","startedAt":1,"answered":false,"durationSecs":0}])"},
    {"call-log.json", "duration negative",
     R"([{"remote":"r","direction":"in","startedAt":1,"answered":false,"durationSecs":-1}])"},
    {"call-log.json", "without answered", R"([{"remote":"r","direction":"in","startedAt":1,"durationSecs":0}])"},
    {"call-log.json", "duplicate key",
     R"([{"remote":"r","direction":"in","direction":"in","startedAt":1,"answered":false,"durationSecs":0}])"},
    {"call-log.json", "trailing text", std::string("[") + kCall + "]\n\n0"},
    {"call-log.json", "empty file", ""},
    {"call-log.json", "not JSON", "null"},
};

// True when the loader of `file` took what was planted; false when it fell back.
bool taken(const std::string& file) {
    if (file == "settings.json") {
        const store::Settings loaded = store::load_settings();
        if (loaded == store::Settings{}) return false;
        EXPECT_TRUE(loaded.ice);
        return true;
    }
    if (file == "accounts.json") {
        const auto loaded = store::load_accounts();
        EXPECT_EQ(loaded.size(), 1u);
        if (loaded.size() != 1u) return false;
        if (loaded[0].username == "old") return false;  // the legacy fallback
        EXPECT_EQ(loaded[0].mediaEncryption, store::MediaEncryptionMode::Optional);
        return true;
    }
    if (file == "contacts.json") return !store::load_contacts().empty();
    if (file == "messages.json") return store::load_messages().ok();
    if (file == "call-log.json") return store::load_call_log().ok();
    ADD_FAILURE() << file;
    return false;
}

TEST_F(Fallback, AGoodFileOfEachKindIsTaken) {
    plant("account.json", kLegacy);
    for (const Case& c : kGood) {
        plant(c.file, c.text);
        EXPECT_TRUE(taken(c.file)) << c.file;
    }
}

TEST_F(Fallback, ABrokenFileReadsAsAbsent) {
    plant("account.json", kLegacy);
    for (const Case& c : kBroken) {
        plant(c.file, c.text);
        EXPECT_FALSE(taken(c.file)) << c.file << ": " << c.name;
        EXPECT_EQ(contents(c.file), c.text) << "a load never changes the file";
    }
    EXPECT_EQ(names(), (std::set<std::string>{"account.json", "settings.json", "accounts.json", "contacts.json",
                                              "messages.json", "call-log.json"}));
}

TEST_F(Fallback, AccountsFallBackToNothingWithoutALegacyFile) {
    plant("accounts.json", "[{}]");
    EXPECT_TRUE(store::load_accounts().empty());
    plant("account.json", R"({"displayName":"Old","username":"old","domain":"d","transport":"Udp"})");
    EXPECT_TRUE(store::load_accounts().empty());
}

}  // namespace
