// Backups: the exported file, the strict reading of a chosen file, the merge rules of the
// import and its summary, and that nothing changes when a file is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/accounts.h"
#include "store/backup.h"
#include "store/data_files.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::PoisonMutex;
using quenby::test::StoreTest;
namespace fs = std::filesystem;
using store::AccountConfig;
using store::Contact;
using store::ImportSummary;
using store::Json;
using store::MediaEncryptionMode;
using store::Settings;
using store::TransportKind;

namespace {

// Builds an account the way the tests expect one to read back from a backup or an accounts file,
// with the fourth field empty and media encryption disabled, so comparisons with loaded accounts
// match field by field.
AccountConfig make_account(std::string name, std::string user, std::string domain,
                           TransportKind transport = TransportKind::Udp) {
    return {std::move(name), std::move(user), std::move(domain), "", transport, MediaEncryptionMode::Disabled};
}

// Renders the summary as compact JSON so one string comparison checks all four counts and their
// key order, for example {"contacts":0,"accounts":0,"settings":false,"accountsDropped":0}.
std::string summary_text(const ImportSummary& summary) {
    return store::write_json(store::to_json(summary), store::JsonStyle::Compact);
}

// Throws while the guard from lock() is still alive, then catches it, and asserts that the next
// lock reports the mutex as poisoned; the export and import tests use this to reach their
// poisoned-lock answers.
void poison(PoisonMutex<Settings>& settings) {
    try {
        auto guard = settings.lock();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(settings.lock().poisoned());
}

// Each test gets its own Settings behind a PoisonMutex and a fresh record of hook calls, on top of
// StoreTest's root(), plant, contents, names and file helpers.
class BackupTest : public StoreTest {
protected:
    // Records what the import asked of the rest of the back end.
    struct Applied {
        // Every Settings value passed to the apply hook, in call order; tests read its size to
        // learn whether, and how often, an import applied settings.
        std::vector<Settings> settings;
        // What the first hook reports as the current link-handler state; the settings tests flip
        // it to show that the applied handleLinks follows this value and not the backup.
        bool link_handler_registered = false;
        // When set, the apply hook still records the settings and then fails with this text, so a
        // test can see what an import leaves done after a late failure.
        std::optional<std::string> fail_with;
    };

    // The first lambda answers the link-handler query and the second applies settings; both
    // capture this, so they are only used while the fixture lives, within a single test.
    store::ImportHooks hooks() {
        return {[this] { return applied_.link_handler_registered; },
                [this](const Settings& s) -> quenby::Result<void> {
                    applied_.settings.push_back(s);
                    // Recording happens before the failure, which is why
                    // LaterFailuresKeepWhatWasDone counts one applied value after a failed apply.
                    if (applied_.fail_with) return quenby::Error{*applied_.fail_with};
                    return {};
                }};
    }

    // A backup file outside the data folder, as the user would pick it.
    fs::path backup_file(const std::string& text) {
        // The counter gives each call a new name, chosen-1.json, chosen-2.json and so on, so a
        // loop of cases never reads an earlier case's file; these sit in root(), so names() of the
        // data folder never lists them.
        const fs::path path = root() / ("chosen-" + std::to_string(++files_) + ".json");
        // Binary mode writes the bytes as given, so a leading byte-order mark or an invalid UTF-8
        // byte reaches the import unchanged.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    quenby::Result<ImportSummary> import_text(const std::string& text) {
        // Every import in these tests goes through the fixture's own settings and hooks, so their
        // effects show in settings_ and applied_.
        return store::import_backup(backup_file(text), settings_, hooks());
    }

    // Default-constructed; export serializes it, and import reads runAtStartup from it when it
    // builds the settings it applies.
    PoisonMutex<Settings> settings_;
    Applied applied_;
    int files_ = 0;
};

// ------------------------------------------------------------------ export

TEST_F(BackupTest, ExportWritesTheIndentedBackupWithoutPasswords) {
    // A hand-made accounts file may carry a password; the backup never does.
    plant("accounts.json",
          R"([{"displayName":"Alice","username":"alice","domain":"sip.example.org","password":"hunter2","transport":"tls"}])");
    // A saved contact gives the export a non-empty contacts list to write.
    ASSERT_TRUE(store::save_contacts({{"Bob", "1002"}}).ok());
    {
        // Values moved off their defaults make the read-back comparison below check real data
        // rather than two default objects.
        auto guard = settings_.lock();
        guard->micVolume = 0.5f;
        guard->codecs = {"opus/48000/2"};
    }
    // The test creates the exports folder itself, because export does not create missing folders,
    // as ExportFailures shows.
    const fs::path path = root() / "exports" / "quenby-backup.json";
    fs::create_directories(path.parent_path());
    const auto answer = store::export_backup(path, settings_);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // On success the answer is the written path as a string.
    EXPECT_EQ(*answer, path.string());

    const std::string text = read(path).value();
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The expected text uses two-space indentation and a fixed key order of app, version,
    // settings, accounts and contacts, with micDevice written as the first setting even when null.
    EXPECT_TRUE(text.starts_with("{\n  \"app\": \"Quenby\",\n  \"version\": 1,\n  \"settings\": {\n    \"micDevice\": null,"))
        << text;
    // The planted account had a password and no mediaEncryption; the backup drops the first, adds
    // the second as "disabled" and keeps the transport in lower case.
    EXPECT_NE(text.find("  \"accounts\": [\n    {\n      \"displayName\": \"Alice\",\n      \"username\": \"alice\",\n"
                        "      \"domain\": \"sip.example.org\",\n      \"transport\": \"tls\",\n"
                        "      \"mediaEncryption\": \"disabled\"\n    }\n  ],\n"),
              std::string::npos)
        << text;
    // The file ends at the closing brace, with no newline after it.
    EXPECT_TRUE(text.ends_with("  \"contacts\": [\n    {\n      \"name\": \"Bob\",\n      \"number\": \"1002\"\n    }\n  ]\n}"))
        << text;

    // The exported file is a backup that reads back as the same records.
    const auto back = store::parse_backup_text(text);
    // parse_backup_text reads the exported text back without writing any data file, so export and
    // reading can be checked against each other.
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->settings, settings_.lock().operator*());
    EXPECT_EQ(back->accounts, std::vector{make_account("Alice", "alice", "sip.example.org", TransportKind::Tls)});
    EXPECT_EQ(back->contacts, (std::vector<Contact>{{"Bob", "1002"}}));
    // Export writes only the accounts list and never the single legacy account member.
    EXPECT_FALSE(back->account.has_value());

    // Exporting again replaces the file.
    ASSERT_TRUE(store::save_contacts({}).ok());
    ASSERT_TRUE(store::export_backup(path, settings_).ok());
    // The second export writes over the first file entirely; the contacts list is now empty.
    EXPECT_TRUE(read(path)->ends_with("  \"contacts\": []\n}"));
}

// Export failures give the system's text after a fixed prefix, and a settings value JSON cannot
// hold or a poisoned lock fails before any file is created.
TEST_F(BackupTest, ExportFailures) {
    const auto missing = store::export_backup(root() / "no-such-folder" / "b.json", settings_);
    EXPECT_EQ(missing.error(), "Could not write the file: No such file or directory");

    {
        auto guard = settings_.lock();
        // JSON has no number for infinity, so serializing these settings must fail.
        guard->micVolume = std::numeric_limits<float>::infinity();
    }
    const auto unwritable = store::export_backup(root() / "b.json", settings_);
    ASSERT_FALSE(unwritable.ok());
    // A failed serialization leaves no file behind, not even an empty or partial one.
    EXPECT_FALSE(fs::exists(root() / "b.json"));

    poison(settings_);
    EXPECT_EQ(store::export_backup(root() / "b.json", settings_).error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(root() / "b.json"));
}

// ------------------------------------------------------------------ reading

TEST_F(BackupTest, FilesThatAreNotBackupsChangeNothing) {
    // The existing data files are snapshotted so the test can prove that every refusal leaves them
    // byte for byte unchanged.
    plant("contacts.json", R"([{"name":"Bob","number":"1002"}])");
    plant("accounts.json", R"([{"displayName":"A","username":"a","domain":"d","transport":"udp"}])");
    const auto contacts_before = contents("contacts.json");
    const auto accounts_before = contents("accounts.json");

    // Each refused text still carries a well-formed contacts member, so any refusal comes from the
    // other part of the text; if one were accepted, Eve would be added.
    const std::string contacts = R"("contacts":[{"name":"Eve","number":"666"}])";
    // The cases cover text that is not JSON, a wrong top-level type, an app that is missing,
    // differs in case or spacing, or is not a string, and a version that is missing, negative,
    // 4294967296, fractional or a string. They also cover repeated top-level keys, trailing data,
    // a byte-order mark, mistyped settings, a shortcut action "Call" where "call" is accepted, an
    // account without transport or with "UDP", a numeric contact number, deep nesting and oversize
    // input.
    const std::vector<std::string> refused{
        "",
        "not json",
        "[]",
        R"(["Quenby",1,null,[],null,[]])",
        "null",
        R"({"version":1,)" + contacts + "}",
        R"({"app":"quenby","version":1,)" + contacts + "}",
        R"({"app":"QUENBY","version":1,)" + contacts + "}",
        R"({"app":"Quenby ","version":1,)" + contacts + "}",
        R"({"app":1,"version":1,)" + contacts + "}",
        R"({"app":"Quenby",)" + contacts + "}",
        R"({"app":"Quenby","version":-1,)" + contacts + "}",
        R"({"app":"Quenby","version":4294967296,)" + contacts + "}",
        R"({"app":"Quenby","version":1.5,)" + contacts + "}",
        R"({"app":"Quenby","version":"1",)" + contacts + "}",
        R"({"app":"Quenby","app":"Quenby","version":1,)" + contacts + "}",
        R"({"app":"Quenby","version":1,)" + contacts + "," + contacts + "}",
        R"({"app":"Quenby","version":1,)" + contacts + "} []",
        "\xEF\xBB\xBF" R"({"app":"Quenby","version":1,)" + contacts + "}",
        R"({"app":"Quenby","version":1,"settings":{"micVolume":"loud"},)" + contacts + "}",
        R"({"app":"Quenby","version":1,"settings":{"shortcuts":[{"label":"x","number":"1","action":"Call"}]},)" +
            contacts + "}",
        R"({"app":"Quenby","version":1,"settings":[],)" + contacts + "}",
        R"({"app":"Quenby","version":1,"accounts":null,)" + contacts + "}",
        R"({"app":"Quenby","version":1,"accounts":[{"displayName":"A","username":"a","domain":"d"}],)" + contacts + "}",
        R"({"app":"Quenby","version":1,"account":{"displayName":"A","username":"a","domain":"d","transport":"UDP"},)" +
            contacts + "}",
        R"({"app":"Quenby","version":1,"contacts":[{"name":"Eve","number":666}]})",
        R"({"app":"Quenby","version":1,"contacts":{}})",
        // Nested far deeper than any backup, in a member that is read.
        R"({"app":"Quenby","version":1,"contacts":[)" + std::string(100'000, '[') + std::string(100'000, ']') + "]}",
        // Larger than any backup.
        R"({"app":"Quenby","version":1,"extra":")" + std::string(store::kMaxBackupBytes, 'x') + "\"," + contacts + "}",
    };
    for (const std::string& text : refused) {
        const auto answer = import_text(text);
        // Every refusal gives the same text; the substr keeps the failure message short for the
        // 100,000-character cases.
        EXPECT_EQ(answer.error(), "That file is not a Quenby backup") << text.substr(0, 120);
    }
    EXPECT_EQ(contents("contacts.json"), contacts_before);
    EXPECT_EQ(contents("accounts.json"), accounts_before);
    // No data file was created, not even a leftover temporary file.
    EXPECT_EQ(names(), (std::set<std::string>{"contacts.json", "accounts.json"}));
    // A refused file never reaches the apply hook.
    EXPECT_TRUE(applied_.settings.empty());
}

TEST_F(BackupTest, UnreadableFiles) {
    // The system's error text follows the fixed prefix "Could not read the file: ".
    const auto missing = store::import_backup(root() / "missing.json", settings_, hooks());
    EXPECT_EQ(missing.error(), "Could not read the file: No such file or directory");

    const auto folder = store::import_backup(root(), settings_, hooks());
    EXPECT_EQ(folder.error(), "Could not read the file: Is a directory");

    // A 0xFF byte inside a string gets its own UTF-8 reason, distinct from the not-a-backup text.
    const auto not_utf8 = import_text("{\"app\":\"Quenby\",\"version\":1,\"contacts\":[{\"name\":\"\xFF\",\"number\":\"1\"}]}");
    EXPECT_EQ(not_utf8.error(), "Could not read the file: the file is not valid UTF-8 text");

    // An endless device is read only up to the bound.
    const auto endless = store::import_backup("/dev/zero", settings_, hooks());
    // The test expects the read to stop at the size bound and give the refusal text instead of
    // running forever.
    EXPECT_EQ(endless.error(), "That file is not a Quenby backup");

    // Failed reads never create the contacts file and never apply settings.
    EXPECT_FALSE(fs::exists(file("contacts.json")));
    EXPECT_TRUE(applied_.settings.empty());
}

TEST_F(BackupTest, AcceptedForms) {
    // Any version, unknown keys with any value, no settings: only the contacts file is written.
    const auto answer = import_text(
        R"({"extra":{"deep":[[{"x":null}]]},"app":"Quenby","version":7,"settings":null,"account":null,"future":true})");
    // Members may come in any order, version 7 is accepted, and null settings and account count as
    // absent.
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The contacts file is written even for an empty list, as "[]", while the accounts file is
    // only written when an account is taken.
    EXPECT_EQ(summary_text(*answer), R"({"contacts":0,"accounts":0,"settings":false,"accountsDropped":0})");
    EXPECT_EQ(contents("contacts.json"), "[]");
    EXPECT_FALSE(fs::exists(file("accounts.json")));
    EXPECT_TRUE(applied_.settings.empty());

    // The bounds 4294967295 and 0 are accepted, against 4294967296 and -1, which are refused
    // above.
    EXPECT_TRUE(import_text(R"({"app":"Quenby","version":4294967295})").ok());
    EXPECT_TRUE(import_text(R"({"app":"Quenby","version":0})").ok());
}

// A key outside the table is skipped whatever its value holds; only a key of the table given
// twice makes the file unreadable; `settings` follows the settings file's rule, and accounts
// and contacts that of their files, where every key counts. Only what is read is bounded in depth.
TEST_F(BackupTest, ReadingRulesForRepeatedKeysAndNesting) {
    // A valid head of app and version to which each case appends its members and a contact.
    const std::string head = R"({"app":"Quenby","version":1,)";
    const std::string contact = R"("contacts":[{"name":"Eve","number":"666"}])";
    // 100,000 nested brackets, far deeper than any backup holds.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // readable tells whether the import must succeed; unknown keys may repeat or nest freely, but
    // a repeated known key, any repeat inside accounts or contacts, or deep nesting in a known
    // member must be refused.
    const Case cases[] = {
        {"unknown key twice", head + R"("x":1,"x":2,)" + contact + "}", true},
        {"repeated key inside an unknown member", head + R"("x":{"a":1,"a":{"b":1,"b":2}},)" + contact + "}", true},
        {"unknown member nested far deeper than a backup", head + R"("x":)" + deep + "," + contact + "}", true},
        {"unknown key twice in settings", head + R"("settings":{"y":1,"ice":true,"y":2},)" + contact + "}", true},
        {"repeated key inside an unknown member of settings",
         head + R"("settings":{"y":[{"a":1,"a":1}],"ice":true},)" + contact + "}", true},
        {"unknown member of settings nested deep", head + R"("settings":{"y":)" + deep + R"(,"ice":true},)" + contact + "}",
         true},
        {"unknown key twice in a shortcut",
         head + R"("settings":{"shortcuts":[{"label":"a","z":1,"z":2,"number":"1","action":"call"}]},)" + contact + "}",
         true},
        {"known key of settings twice", head + R"("settings":{"ice":true,"ice":true},)" + contact + "}", false},
        {"known key of a shortcut twice",
         head + R"("settings":{"shortcuts":[{"label":"a","label":"b","number":"1","action":"call"}]},)" + contact + "}",
         false},
        {"version twice", head + R"("version":1,)" + contact + "}", false},
        {"settings twice", head + R"("settings":null,"settings":null,)" + contact + "}", false},
        {"account twice", head + R"("account":null,"account":null,)" + contact + "}", false},
        {"unknown key twice in a contact", head + R"("contacts":[{"name":"Eve","x":1,"x":1,"number":"666"}]})", false},
        {"repeated key inside an account",
         head + R"("accounts":[{"displayName":"A","username":"a","domain":"d","transport":"udp","x":{"y":1,"y":1}}],)" +
             contact + "}",
         false},
        {"known member of settings nested deep", head + R"("settings":{"codecs":)" + deep + "}," + contact + "}", false},
    };
    for (const Case& c : cases) {
        // Cleared per case so the size check below counts only this case's applied settings.
        applied_.settings.clear();
        const auto answer = import_text(c.text);
        if (!c.readable) {
            EXPECT_EQ(answer.error(), "That file is not a Quenby backup") << c.name;
            EXPECT_TRUE(applied_.settings.empty()) << c.name;
            continue;
        }
        if (!answer.ok()) {
            // ADD_FAILURE rather than ASSERT lets the remaining cases still run after one fails.
            ADD_FAILURE() << c.name << ": " << answer.error();
            continue;
        }
        // Every case imports Eve with number 666; matching by exact number keeps a single entry
        // across the cases.
        EXPECT_EQ(store::load_contacts(), (std::vector<Contact>{{"Eve", "666"}})) << c.name;
        // Only cases with a settings member apply settings, exactly once; each readable one sets
        // ice or holds a shortcut, so the check shows the known members were read despite the
        // unknown keys around them.
        if (c.text.find("\"settings\"") != std::string::npos) {
            ASSERT_EQ(applied_.settings.size(), 1u) << c.name;
            EXPECT_TRUE(applied_.settings[0].ice || !applied_.settings[0].shortcuts.empty()) << c.name;
        }
    }
}

// ------------------------------------------------------------------ merging

TEST_F(BackupTest, ContactsMergeByExactNumber) {
    // Three saved contacts that the backup's entries match or miss by number.
    ASSERT_TRUE(store::save_contacts({{"Bob", "1002"}, {"Carol", "sip:carol@example.org"}, {"Dan", "1004"}}).ok());
    // Matching is by the exact number string, with no trimming and case counted. The count traces
    // as Caroline 1, Dan " 1004" 2, Carol SIP 3, Eve 4, the repeated Eve 0 since nothing changes,
    // and Evelyn's rename of 1005 5.
    const auto answer = import_text(R"({"app":"Quenby","version":1,"contacts":[)"
                                    R"({"name":"Bob","number":"1002"},)"                     // same: not counted
                                    R"({"name":"Caroline","number":"sip:carol@example.org"},)"  // renamed in place
                                    R"({"name":"Dan","number":" 1004"},)"                   // another number
                                    R"({"name":"Carol","number":"SIP:carol@example.org"},)" // case counts
                                    R"({"name":"Eve","number":"1005"},)"                    // new
                                    R"({"name":"Eve","number":"1005"},)"                    // now known: not counted
                                    R"({"name":"Evelyn","number":"1005"}]})");              // renames the new one
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->contacts, 5u);
    // Renames keep their place, and new contacts follow the saved ones in backup order.
    EXPECT_EQ(store::load_contacts(), (std::vector<Contact>{{"Bob", "1002"},
                                                            {"Caroline", "sip:carol@example.org"},
                                                            {"Dan", "1004"},
                                                            {"Dan", " 1004"},
                                                            {"Carol", "SIP:carol@example.org"},
                                                            {"Evelyn", "1005"}}));
}

TEST_F(BackupTest, AccountsBeyondTheFourthAreDroppedAndCounted) {
    // Four saved accounts fill the list to the limit the test name gives.
    const std::vector<AccountConfig> saved{make_account("A", "a", "one.example"), make_account("B", "b", "one.example"),
                                           make_account("C", "c", "one.example"), make_account("D", "d", "one.example")};
    ASSERT_TRUE(store::save_accounts(saved).ok());
    // Fifth and Sixth are new but the list is full, so both are dropped. "B again" matches B
    // despite the spaces around its username and domain, and replaces it, keeping those spaces;
    // the summary is 1 taken and 2 dropped.
    const auto answer = import_text(
        R"({"app":"Quenby","version":1,"accounts":[)"
        R"({"displayName":"Fifth","username":"e","domain":"one.example","transport":"udp"},)"
        R"({"displayName":"B again","username":" b ","domain":"one.example ","transport":"tcp","password":"leak"},)"
        R"({"displayName":"Sixth","username":"f","domain":"one.example","transport":"udp"}]})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(summary_text(*answer), R"({"contacts":0,"accounts":1,"settings":false,"accountsDropped":2})");
    std::vector<AccountConfig> expected = saved;
    expected[1] = make_account("B again", " b ", "one.example ", TransportKind::Tcp);
    EXPECT_EQ(store::load_accounts(), expected);
    // The imported password never reaches the accounts file.
    EXPECT_EQ(contents("accounts.json")->find("leak"), std::string::npos);
}

TEST_F(BackupTest, TheLegacyAccountComesLastAndReplacesItsTwin) {
    // Only the older single-account file exists; it stands for the saved account list.
    plant("account.json", R"({"displayName":"Old","username":"old","domain":"old.example","transport":"udp"})");
    // Although "account" comes first in the text, it is merged after "accounts": Listed is added,
    // then Legacy, with the same username and domain, replaces it.
    const auto answer = import_text(
        R"({"app":"Quenby","version":1,)"
        R"("account":{"displayName":"Legacy","username":"x","domain":"x.example","transport":"tls"},)"
        R"("accounts":[{"displayName":"Listed","username":"x","domain":"x.example","transport":"udp"}]})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Both merges count, giving 2, though only one of them stays in the list.
    EXPECT_EQ(answer->accounts, 2u);
    // The older file's account was the saved list; it is now in accounts.json and its file gone.
    EXPECT_EQ(store::load_accounts(), (std::vector{make_account("Old", "old", "old.example"),
                                                   make_account("Legacy", "x", "x.example", TransportKind::Tls)}));
    EXPECT_FALSE(fs::exists(file("account.json")));
}

TEST_F(BackupTest, WithNothingTakenNoAccountFileIsWritten) {
    const std::vector<AccountConfig> saved{make_account("A", "a", "one.example"), make_account("B", "b", "one.example"),
                                           make_account("C", "c", "one.example"), make_account("D", "d", "one.example")};
    ASSERT_TRUE(store::save_accounts(saved).ok());
    // The saved file is rewritten with an extra trailing newline, so any rewrite by the import
    // would show as a changed byte.
    const std::string before = contents("accounts.json").value();
    ASSERT_TRUE(store::remove_data_file("accounts.json").ok());
    plant("accounts.json", before + "\n");  // a byte that a rewrite would not keep
    plant("account.json", R"({"displayName":"Old","username":"old","domain":"old.example","transport":"udp"})");

    // The list is already full, so the one account is dropped and nothing is taken.
    const auto answer =
        import_text(R"({"app":"Quenby","version":1,"accounts":[{"displayName":"E","username":"e","domain":"x","transport":"udp"}]})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(summary_text(*answer), R"({"contacts":0,"accounts":0,"settings":false,"accountsDropped":1})");
    // With nothing taken, accounts.json keeps its exact bytes and account.json is not migrated or
    // removed.
    EXPECT_EQ(contents("accounts.json"), before + "\n");
    EXPECT_TRUE(fs::exists(file("account.json")));
}

// ------------------------------------------------------------------ settings

TEST_F(BackupTest, SettingsKeepStartAtLoginAndTheLinkHandlerAsTheyAre) {
    // The backup asks for start at login and link handling; the import ignores both and keeps the
    // current values.
    const std::string backup =
        R"({"app":"Quenby","version":1,"settings":{"micVolume":0.25,"runAtStartup":true,"handleLinks":true,)"
        R"("stunServer":"stun.example.org","presence":true}})";

    const auto answer = import_text(backup);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(summary_text(*answer), R"({"contacts":0,"accounts":0,"settings":true,"accountsDropped":0})");
    ASSERT_EQ(applied_.settings.size(), 1u);
    // Both stay false as in a default Settings, because settings_ and the link-handler hook both
    // start off.
    Settings expected;
    expected.micVolume = 0.25f;
    expected.stunServer = "stun.example.org";
    expected.presence = true;
    EXPECT_EQ(applied_.settings[0], expected);

    // The other way round: both on here, both off in the backup.
    settings_.lock()->runAtStartup = true;
    // The current state is now the opposite: start at login is on here and the link handler is
    // registered.
    applied_.link_handler_registered = true;
    const auto again = import_text(
        R"({"app":"Quenby","version":1,"settings":{"runAtStartup":false,"handleLinks":false}})");
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(applied_.settings.size(), 2u);
    // Both stay true even though the backup turns them off.
    EXPECT_TRUE(applied_.settings[1].runAtStartup);
    EXPECT_TRUE(applied_.settings[1].handleLinks);
}

TEST_F(BackupTest, LaterFailuresKeepWhatWasDone) {
    const std::string backup = R"({"app":"Quenby","version":1,"settings":{},)"
                               R"("accounts":[{"displayName":"A","username":"a","domain":"d","transport":"udp"}],)"
                               R"("contacts":[{"name":"Eve","number":"1005"}]})";
    // The contacts and accounts were saved before the apply hook failed, and the failure does not
    // undo them.
    applied_.fail_with = "Could not apply the settings";
    EXPECT_EQ(import_text(backup).error(), "Could not apply the settings");
    EXPECT_EQ(store::load_contacts(), (std::vector<Contact>{{"Eve", "1005"}}));
    EXPECT_EQ(store::load_accounts().size(), 1u);

    applied_.fail_with.reset();
    poison(settings_);
    // A poisoned lock fails before the hook is called, so the applied count stays at the one from
    // the first import.
    EXPECT_EQ(import_text(backup).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(applied_.settings.size(), 1u);
}

TEST_F(BackupTest, AContactsFileThatCannotBeSavedIsTheAnswer) {
    // The chosen file is written before the folder is blocked, so reading it succeeds and only the
    // save fails.
    const fs::path chosen = backup_file(R"({"app":"Quenby","version":1,"contacts":[{"name":"Eve","number":"1005"}]})");
    block_data_folder();
    const auto saved = store::save_contacts({});
    ASSERT_FALSE(saved.ok());
    // The import passes on the save's own error text unchanged.
    EXPECT_EQ(store::import_backup(chosen, settings_, hooks()).error(), saved.error());
}

// Fixed texts and the extension that the file dialogs for export and import use.
TEST_F(BackupTest, TheDialogsFixedTexts) {
    EXPECT_EQ(store::kExportDialogTitle, "Export Quenby settings");
    EXPECT_EQ(store::kImportDialogTitle, "Import Quenby settings");
    EXPECT_EQ(store::kBackupProposedName, "quenby-backup.json");
    EXPECT_EQ(store::kBackupFilterName, "Quenby backup");
    EXPECT_EQ(store::kBackupFilterExtension, "json");
}

}  // namespace
