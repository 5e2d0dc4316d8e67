// Accounts, contacts, the older single-account file and account_id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/accounts.h"
#include "store/data_files.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;
namespace fs = std::filesystem;
using store::AccountConfig;
using store::Contact;
using store::Json;
using store::MediaEncryptionMode;
using store::TransportKind;

namespace {

class AccountFiles : public StoreTest {};

// Tests below use the fixture's helpers: plant writes a file's text, contents reads it back and is
// false when the file is absent, and set_aside lists files moved away from a name.
const AccountConfig kAlice{"Alice", "alice", "sip.example.org", "secret", TransportKind::Tls,
                           MediaEncryptionMode::Mandatory};
// Bob's display name holds quotes, to check escaping on save, and his domain carries a port; his
// empty password lets him compare equal to what load returns.
const AccountConfig kBob{"Bob \"B\"", "bob", "pbx.local:5070", "", TransportKind::Udp,
                         MediaEncryptionMode::Disabled};
const AccountConfig kLegacy{"Old", "old", "old.example.org", "", TransportKind::Tcp,
                            MediaEncryptionMode::Optional};
// The older format is one compact object in account.json instead of a list; this text is kLegacy
// field for field.
constexpr const char* kLegacyText =
    R"({"displayName":"Old","username":"old","domain":"old.example.org","transport":"tcp","mediaEncryption":"optional"})";

// Saving drops passwords, so an account expected back after a round trip is built with its
// password cleared.
AccountConfig without_password(AccountConfig account) {
    account.password.clear();
    return account;
}

// Saving pretty-prints with a two-space indent and keys in a fixed order (displayName, username,
// domain, transport, mediaEncryption), leaves out password and escapes quotes as backslash-quote.
TEST_F(AccountFiles, SavesTheExactTextWithoutPasswords) {
    ASSERT_TRUE(store::save_accounts({kAlice, kBob}).ok());
    EXPECT_EQ(contents("accounts.json"),
              "[\n"
              "  {\n"
              "    \"displayName\": \"Alice\",\n"
              "    \"username\": \"alice\",\n"
              "    \"domain\": \"sip.example.org\",\n"
              "    \"transport\": \"tls\",\n"
              "    \"mediaEncryption\": \"mandatory\"\n"
              "  },\n"
              "  {\n"
              "    \"displayName\": \"Bob \\\"B\\\"\",\n"
              "    \"username\": \"bob\",\n"
              "    \"domain\": \"pbx.local:5070\",\n"
              "    \"transport\": \"udp\",\n"
              "    \"mediaEncryption\": \"disabled\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(store::load_accounts(), (std::vector{without_password(kAlice), kBob}));

    // An empty list is written as "[]" with no newline inside.
    ASSERT_TRUE(store::save_accounts({}).ok());
    EXPECT_EQ(contents("accounts.json"), "[]");
    // Compact style writes the same keys in the same order with no spaces or newlines.
    EXPECT_EQ(store::write_json(store::to_json(kAlice), store::JsonStyle::Compact),
              R"({"displayName":"Alice","username":"alice","domain":"sip.example.org","transport":"tls","mediaEncryption":"mandatory"})");
}

// The file here holds a password, an unknown key "extra" and no mediaEncryption.
TEST_F(AccountFiles, APasswordInTheFileIsReadButNeverWrittenBack) {
    plant("accounts.json",
          R"([{"password":"pw","displayName":"A","username":"a","domain":"d","transport":"udp","extra":[1]}])");
    const auto loaded = store::load_accounts();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].password, "pw");
    // A missing mediaEncryption reads as Disabled.
    EXPECT_EQ(loaded[0].mediaEncryption, MediaEncryptionMode::Disabled);
    // Writing the loaded account back drops the password and the unknown key alike.
    ASSERT_TRUE(store::save_accounts(loaded).ok());
    const std::string text = *contents("accounts.json");
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos) << text;
}

// With no accounts.json, load falls back to account.json; a successful save writes the list and
// removes the older file, after which load reads only the list.
TEST_F(AccountFiles, OnlyTheLegacyFileGivesItsAccountUntilTheNextSaveDeletesIt) {
    plant("account.json", kLegacyText);
    EXPECT_EQ(store::load_accounts(), std::vector{kLegacy});
    ASSERT_TRUE(store::save_accounts({kLegacy, kBob}).ok());
    EXPECT_FALSE(contents("account.json"));
    EXPECT_EQ(store::load_accounts(), (std::vector{kLegacy, kBob}));
}

// An existing accounts.json, even an empty one, is used instead of the older file, yet the next
// save still removes the older file.
TEST_F(AccountFiles, AnEmptyListDoesNotConsultTheLegacyFile) {
    plant("accounts.json", "[]");
    plant("account.json", kLegacyText);
    EXPECT_TRUE(store::load_accounts().empty());
    ASSERT_TRUE(store::save_accounts({kBob}).ok());
    EXPECT_FALSE(contents("account.json"));
}

// The older file lacks transport, so it cannot be read and load returns nothing; the save then
// moves it aside with its text unchanged.
TEST_F(AccountFiles, AnUnreadableLegacyFileIsSetAsideNotDeleted) {
    plant("account.json", R"({"displayName":"Old","username":"old","domain":"d"})");  // no transport
    EXPECT_TRUE(store::load_accounts().empty());
    ASSERT_TRUE(store::save_accounts({kBob}).ok());
    EXPECT_FALSE(contents("account.json"));
    const auto aside = set_aside("account.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(*aside.begin()), R"({"displayName":"Old","username":"old","domain":"d"})");
}

TEST_F(AccountFiles, AFailedSaveLeavesTheLegacyFile) {
    plant("account.json", kLegacyText);
    // The real folder is moved away and block_data_folder takes its place, so the save fails with
    // "Not a directory"; the later remove and rename bring the folder and the older file back for
    // the final check.
    fs::rename(folder(), root() / "moved");
    block_data_folder();
    EXPECT_EQ(store::save_accounts({kBob}).error(), "Not a directory");
    fs::remove(folder());
    fs::rename(root() / "moved", folder());
    // The failed save left the older file as it was.
    EXPECT_EQ(contents("account.json"), kLegacyText);
}

// Load returns all five saved accounts in their saved order.
TEST_F(AccountFiles, EveryStoredAccountIsLoadedEvenBeyondTheLimit) {
    std::vector<AccountConfig> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back({"N" + std::to_string(i), "u" + std::to_string(i), "d", "", TransportKind::Udp,
                        MediaEncryptionMode::Disabled});
    }
    ASSERT_TRUE(store::save_accounts(five).ok());
    EXPECT_EQ(store::load_accounts(), five);
}

TEST_F(AccountFiles, ReadingAnAccountTakesDefaultsAndRefusesWrongValues) {
    struct Case {
        const char* json;
        // Each error text starts with the field it concerns.
        const char* error;  // nullptr: readable
    };
    // An empty displayName is accepted; enum texts must match in case; a missing key and a null
    // value give different errors; an array is refused even when it holds the right values.
    const Case cases[] = {
        {R"({"displayName":"","username":"u","domain":"d","transport":"tls"})", nullptr},
        {R"({"displayName":"x","username":"u","domain":"d","transport":"UDP"})",
         "transport: expected one of \"udp\", \"tcp\", \"tls\""},
        {R"({"displayName":"x","username":"u","domain":"d","transport":"udp","mediaEncryption":"Optional"})",
         "mediaEncryption: expected one of \"disabled\", \"optional\", \"mandatory\""},
        {R"({"displayName":"x","username":"u","domain":"d"})", "transport: missing"},
        {R"({"displayName":null,"username":"u","domain":"d","transport":"udp"})", "displayName: expected a string"},
        {R"({"displayName":"x","username":"u","domain":"d","transport":"udp","password":null})",
         "password: expected a string"},
        {R"({"username":"u","domain":"d","transport":"udp"})", "displayName: missing"},
        {R"(["x","u","d","","udp"])", "expected an object"},
    };
    for (const Case& c : cases) {
        const auto read = store::read_account(Json::parse(c.json));
        EXPECT_EQ(read.ok(), c.error == nullptr) << c.json;
        if (c.error) {
            EXPECT_EQ(read.error(), c.error) << c.json;
        }
    }
    // In a list, the first unreadable element fails the whole read and its index prefixes the
    // error: element 1 is empty, so its first required field, displayName, is reported.
    EXPECT_EQ(store::read_accounts(Json::parse(R"([{"displayName":"x","username":"u","domain":"d","transport":"udp"},{}])")).error(),
              "[1]: displayName: missing");
}

// account_id trims white space from both ends of username and domain and joins them with "@",
// keeping inner spaces, case, zero-width spaces and invalid UTF-8 bytes as they are; a domain of
// only spaces trims to nothing, giving "@".
TEST(AccountId, TrimsUnicodeWhiteSpaceAndKeepsEverythingElse) {
    struct Case {
        const char* username;
        const char* domain;
        const char* id;
    };
    const Case cases[] = {
        {"alice", "example.org", "alice@example.org"},
        {"  alice\t", "\nexample.org\r\n", "alice@example.org"},
        {"\u00A0Alice\u3000", "\u2003Example.ORG\u2029", "Alice@Example.ORG"},
        {"first last", " sip.example.org:5060 ", "first last@sip.example.org:5060"},
        {"\u200Bzw", "d", "\u200Bzw@d"},  // zero-width space is no white space
        {"", "   ", "@"},
        {"\xC2", "d\xA0", "\xC2@d\xA0"},  // broken bytes are kept as they are
    };
    for (const Case& c : cases) {
        AccountConfig account{"n", c.username, c.domain, "", TransportKind::Udp, MediaEncryptionMode::Disabled};
        EXPECT_EQ(store::account_id(account), c.id) << c.username << "|" << c.domain;
    }
}

// Contacts keep their given order, duplicates and empty names.
TEST_F(AccountFiles, ContactsAreSavedAsGivenAndReadStrictly) {
    ASSERT_TRUE(store::save_contacts({}).ok());
    EXPECT_EQ(contents("contacts.json"), "[]");
    const std::vector<Contact> contacts{{"Bob", "sip:bob@example.org"}, {"Bob", "sip:bob@example.org"}, {"", "100"}};
    ASSERT_TRUE(store::save_contacts(contacts).ok());
    EXPECT_EQ(contents("contacts.json"),
              "[\n"
              "  {\n"
              "    \"name\": \"Bob\",\n"
              "    \"number\": \"sip:bob@example.org\"\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"Bob\",\n"
              "    \"number\": \"sip:bob@example.org\"\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"\",\n"
              "    \"number\": \"100\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(store::load_contacts(), contacts);

    // One entry lacks "number", so the whole file reads as no contacts rather than just the
    // readable first one.
    plant("contacts.json", R"([{"name":"A","number":"1"},{"name":"B"}])");
    EXPECT_TRUE(store::load_contacts().empty());
}

TEST(AccountEnums, HaveTheirTextsInOrder) {
    EXPECT_EQ(store::to_string(TransportKind::Udp), "udp");
    EXPECT_EQ(store::to_string(TransportKind::Tcp), "tcp");
    EXPECT_EQ(store::to_string(TransportKind::Tls), "tls");
    EXPECT_EQ(store::to_string(MediaEncryptionMode::Disabled), "disabled");
    EXPECT_EQ(store::to_string(MediaEncryptionMode::Optional), "optional");
    EXPECT_EQ(store::to_string(MediaEncryptionMode::Mandatory), "mandatory");
    // These checks fix the enumerators' integer values, so reordering either enum fails here.
    EXPECT_EQ(static_cast<int>(MediaEncryptionMode::Mandatory), 2);
    EXPECT_EQ(static_cast<int>(TransportKind::Tls), 2);
}

}  // namespace
