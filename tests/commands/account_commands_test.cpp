// The account commands with the real engine on the SIP stack, a sipp registrar on loopback and
// the session's Secret Service: what "accounts.json", the credential store and the engine's
// slots hold after each command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "commands/account_commands.h"
#include "audio_support.h"
#include "desktop_fixture.h"
#include "event_log.h"
#include "invoke.h"
#include "platform/secret_store.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip/pjsip/sip_engine.h"
#include "sip_peer.h"
#include "store/accounts.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own engine, which records registration events, plus a sipp registrar on a
// free loopback port. Ids carry this process's pid, and every id a test builds is remembered so
// TearDown can delete its password from the session keyring.
class Accounts : public DesktopTest {
protected:
    // The order matters: the sink must exist before shim_init is handed its address, and the
    // engine is built with that same sink. AppState then owns the engine, while `engine` keeps a
    // raw pointer that stays valid until TearDown resets app_state.
    void SetUp() override {
        DesktopTest::SetUp();
        // Only registration events are kept, under the mutex that registered() also takes while it
        // polls the list.
        sink_ = [this](sip::SipEvent event) {
            if (auto* r = std::get_if<sip::RegistrationEvent>(&event)) {
                std::lock_guard lock(mutex_);
                registrations_.push_back(*r);
            }
        };
        ASSERT_EQ(shim_init(1, 0, &sip::on_shim_event, &sink_), 0);
        // no_audio is set, so these tests need no sound device.
        auto owned = std::make_unique<sip::PjsipEngine>(sink_, /*no_audio=*/true);
        engine = owned.get();
        // AppState takes ownership of the engine; `owned` is empty after the move, which is why
        // the pointer was taken first.
        shell.app_state = std::make_unique<AppState>(store::Settings{}, std::nullopt, std::move(owned));

        registrar_port = free_port();
        start_sipp(
            registrar,
            [&](int) -> std::vector<std::string> {
                return {"sipp", "-sf", std::string(QUENBY_SIPP_SCENARIOS) + "/engine_registrar.xml", "-i",
                        "127.0.0.1", "-p", std::to_string(registrar_port), "-m", "1000", "-nostdin"};
            },
            temp_dir("registrar") + "/sipp.log");
        // Registrations must not go out before sipp listens, so this waits for the UDP port to be
        // bound and prints sipp's log on failure.
        ASSERT_TRUE(eventually([this] { return udp_port_bound(registrar_port); })) << registrar.log();
    }
    // Passwords go first because the keyring outlives the test process. The engine is shut down
    // only when its lock is not poisoned and an engine is present. app_state is reset before the
    // registrar is killed.
    void TearDown() override {
        for (const auto& id : used_ids_) (void)commands::delete_password(id);
        {
            auto locked = shell.app_state->engine.lock();
            if (!locked.poisoned() && *locked) (*locked)->shutdown();
        }
        shell.app_state.reset();
        registrar.kill();
        DesktopTest::TearDown();
    }

    std::string domain() const { return "127.0.0.1:" + std::to_string(registrar_port); }
    // An account id no other test process shares: the keyring is the session's.
    std::string user(const std::string& name) const { return name + std::to_string(::getpid()); }
    std::string id(const std::string& name) {
        std::string value = user(name) + "@" + domain();
        used_ids_.insert(value);
        return value;
    }
    // The display name defaults to the account name. The password is placed in the JSON as given,
    // so "" sends an empty password, which the register cases use to mean "keep the stored one".
    std::string account_json(const std::string& name, const std::string& password,
                             const std::string& display = "") {
        (void)id(name);
        return R"({"displayName": ")" + (display.empty() ? name : display) + R"(", "username": ")" + user(name) +
               R"(", "domain": ")" + domain() + R"(", "transport": "udp", "password": ")" + password + R"("})";
    }
    // Each invoke must produce exactly one reply. Its text is collected in replies_ so the leak
    // test can search every answer for the password.
    Answer sip_register(const std::string& name, const std::string& password, const std::string& replaces_json = "") {
        std::string args = R"({"account": )" + account_json(name, password);
        // replaces_json is raw JSON, either null or a quoted id; when it is empty the "replaces"
        // key is left out entirely.
        if (!replaces_json.empty()) args += R"(, "replaces": )" + replaces_json;
        args += "}";
        Answer answer = invoke(shell, "sip_register", args);
        EXPECT_EQ(answer.replies, 1);
        replies_ += answer.text + "\n";
        return answer;
    }

    // Back to no accounts, without restarting the engine: every saved account removed by the
    // command, every password of this test deleted.
    void forget_everything() {
        // Removal goes through the command rather than the file, so the engine's slots are emptied
        // too; each removal must answer "null".
        for (const auto& account_id : file_ids()) {
            EXPECT_EQ(invoke(shell, "account_remove", R"({"account": ")" + account_id + R"("})").text, "null");
        }
        // This also covers ids that never reached the file, such as a refused account whose
        // password was still stored.
        for (const auto& account_id : used_ids_) (void)commands::delete_password(account_id);
        ASSERT_TRUE(file_ids().empty());
        ASSERT_TRUE(slot_ids().empty());
    }

    // The ids keep the order of accounts.json, and the tests compare that order, because the first
    // entry is the default.
    std::vector<std::string> file_ids() {
        std::vector<std::string> ids;
        for (const auto& a : store::load_accounts()) ids.push_back(store::account_id(a));
        return ids;
    }
    // The lookup uses the "Quenby" credential entry for the id. It returns nullopt both when no
    // password is stored and when the store fails; the failure is also recorded as a test error.
    std::optional<std::string> secret(const std::string& account_id) {
        auto entry = platform::secrets::credential_entry("Quenby", account_id);
        EXPECT_TRUE(entry.ok()) << entry.error();
        if (!entry) return std::nullopt;
        auto password = platform::secrets::read_password(*entry);
        EXPECT_TRUE(password.ok()) << password.error();
        return password ? *password : std::nullopt;
    }
    // Every one of the kShimSlots slots is scanned, and empty slots are skipped.
    std::set<std::string> slot_ids() {
        std::set<std::string> ids;
        for (std::size_t i = 0; i < sip::kShimSlots; ++i) {
            if (const auto& slot = engine->slot(static_cast<int>(i))) ids.insert(slot->id);
        }
        return ids;
    }
    // The password the engine's account holds for an id.
    std::string engine_password(const std::string& account_id) {
        // The slot index doubles as the index into g_shim.slot_accounts, which gives the pjsua
        // account whose configuration is read. Only the first credential is returned; the answer
        // is "" when no slot holds the id or the account has no credentials.
        for (std::size_t i = 0; i < sip::kShimSlots; ++i) {
            const auto& slot = engine->slot(static_cast<int>(i));
            if (!slot || slot->id != account_id) continue;
            pjsua_acc_config config;
            pj_pool_t* pool = pjsua_pool_create("test", 1000, 1000);
            std::string password;
            if (pjsua_acc_get_config(shim::g_shim.slot_accounts[i].load(), pool, &config) == PJ_SUCCESS &&
                config.cred_count > 0) {
                password.assign(config.cred_info[0].data.ptr, static_cast<std::size_t>(config.cred_info[0].data.slen));
            }
            // The pool is released on every path once the slot is found, before the password is
            // returned.
            pj_pool_release(pool);
            return password;
        }
        return "";
    }
    // The poll succeeds on any Registered event ever seen for the id, so a registration from
    // earlier in the test also counts.
    bool registered(const std::string& account_id) {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            for (const auto& r : registrations_) {
                if (r.account == account_id && r.state == sip::RegistrationState::Registered) return true;
            }
            return false;
        });
    }

    FakeShell shell;
    sip::PjsipEngine* engine = nullptr;
    Process registrar;
    int registrar_port = 0;
    std::string replies_;  // every answer's text, to look for passwords in

private:
    sip::EventSink sink_;
    std::mutex mutex_;
    std::vector<sip::RegistrationEvent> registrations_;
    std::set<std::string> used_ids_;
};

// One registration is checked in all five places it reaches: the file, the keyring, the engine
// slot, the default account and the registrar. The listing answer leaves the password out and adds
// mediaEncryption "disabled".
TEST_F(Accounts, ANewAccountIsStoredSavedRegisteredAndMadeDefault) {
    const Answer answer = sip_register("alice", "pa-1");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(file_ids(), std::vector<std::string>{id("alice")});
    EXPECT_EQ(secret(id("alice")), "pa-1");
    EXPECT_EQ(slot_ids(), std::set<std::string>{id("alice")});
    EXPECT_EQ(engine->default_account(), 0);
    EXPECT_TRUE(registered(id("alice"))) << registrar.log();
    EXPECT_EQ(read(file("accounts.json")).value_or("").find("pa-1"), std::string::npos);

    const Answer listed = invoke(shell, "accounts_get");
    EXPECT_EQ(listed.text, R"([{"displayName":"alice","username":")" + user("alice") + R"(","domain":")" + domain() +
                               R"(","transport":"udp","mediaEncryption":"disabled"}])");
}

// The test is table-driven. Each case starts from no accounts, registers `before` in order, then
// makes one sip_register call and compares the file, the keyring, the slots, the stored engine
// password and the default against the expected values.
TEST_F(Accounts, RegisterScenarios) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before;  // accounts registered first: name, password
        std::string account, password, replaces;                  // the call; replaces as JSON, "" for none
        std::string answer;
        std::vector<std::string> file;                            // names, in order
        std::map<std::string, std::optional<std::string>> secrets;  // name -> stored password
        std::set<std::string> slots;
        std::string engine_password;                              // of `account`, when it is registered
    };
    // This answer is expected only when a fifth account is added without replacing one. With
    // "replaces" naming a2, a5 instead takes a2's place in the file and in the slots.
    const std::string limit = "Quenby supports up to 4 accounts";
    // Two rules show in the table: a renamed account keeps its position, so carol becomes first
    // and the default, and the old id's password is deleted (nullopt). A "replaces" naming an id
    // that is not saved adds a new account.
    const Case cases[] = {
        {"again with the stored password", {{"alice", "pa"}}, "alice", "", "", "null", {"alice"}, {{"alice", "pa"}},
         {"alice"}, "pa"},
        {"again with a new password", {{"alice", "pa"}}, "alice", "pa-new", "null", "null", {"alice"},
         {{"alice", "pa-new"}}, {"alice"}, "pa-new"},
        {"renamed in place", {{"alice", "pa"}, {"bob", "pb"}}, "carol", "pc", "\"@alice\"", "null", {"carol", "bob"},
         {{"alice", std::nullopt}, {"carol", "pc"}, {"bob", "pb"}}, {"carol", "bob"}, "pc"},
        {"replaces naming itself", {{"alice", "pa"}}, "alice", "", "\"@alice\"", "null", {"alice"}, {{"alice", "pa"}},
         {"alice"}, "pa"},
        {"replaces naming an unsaved id", {{"alice", "pa"}}, "bob", "pb", "\"nobody@nowhere\"", "null",
         {"alice", "bob"}, {{"alice", "pa"}, {"bob", "pb"}}, {"alice", "bob"}, "pb"},
        {"renamed onto another saved id", {{"alice", "pa"}, {"bob", "pb"}}, "bob", "", "\"@alice\"", "null", {"bob"},
         {{"alice", std::nullopt}, {"bob", "pb"}}, {"bob"}, "pb"},
        {"a fifth account", {{"a1", "p1"}, {"a2", "p2"}, {"a3", "p3"}, {"a4", "p4"}}, "a5", "p5", "", limit,
         {"a1", "a2", "a3", "a4"}, {{"a5", std::nullopt}, {"a4", "p4"}}, {"a1", "a2", "a3", "a4"}, ""},
        {"a fifth account replacing one", {{"a1", "p1"}, {"a2", "p2"}, {"a3", "p3"}, {"a4", "p4"}}, "a5", "p5",
         "\"@a2\"", "null", {"a1", "a5", "a3", "a4"}, {{"a2", std::nullopt}, {"a5", "p5"}}, {"a1", "a5", "a3", "a4"},
         "p5"},
        {"new without a password", {}, "alice", "", "", "Enter the account password", {}, {{"alice", std::nullopt}},
         {}, ""},
        {"renamed without a password for the new id", {{"alice", "pa"}}, "carol", "", "\"@alice\"",
         "Enter the account password", {"alice"}, {{"alice", "pa"}, {"carol", std::nullopt}}, {"alice"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This resets the file, the keyring and the slots between cases without restarting the
        // engine, so slots are reused from case to case.
        forget_everything();
        for (const auto& [name, password] : c.before) ASSERT_TRUE(sip_register(name, password).ok) << name;
        // "@name" stands for that account's id.
        std::string replaces = c.replaces;
        // Example: "\"@alice\"" has 8 characters; substr(2, 5) gives "alice", which is rebuilt as
        // the quoted full id.
        if (replaces.starts_with("\"@")) replaces = "\"" + id(replaces.substr(2, replaces.size() - 3)) + "\"";
        const Answer answer = sip_register(c.account, c.password, replaces);
        // A call succeeds exactly when the expected answer is "null"; every other expected answer
        // is an error text.
        EXPECT_EQ(answer.ok, c.answer == "null") << answer.text;
        EXPECT_EQ(answer.text, c.answer);
        std::vector<std::string> file;
        for (const auto& name : c.file) file.push_back(id(name));
        EXPECT_EQ(file_ids(), file);
        // A nullopt here asserts that the keyring holds nothing for that id.
        for (const auto& [name, password] : c.secrets) EXPECT_EQ(secret(id(name)), password) << name;
        std::set<std::string> slots;
        for (const auto& name : c.slots) slots.insert(id(name));
        EXPECT_EQ(slot_ids(), slots);
        // Cases where the call fails expect "" and skip this check, because the account is then
        // not in a slot.
        if (!c.engine_password.empty()) {
            EXPECT_EQ(engine_password(id(c.account)), c.engine_password);
        }
        // The first saved account the engine holds is the default.
        if (!file.empty()) {
            ASSERT_TRUE(engine->default_account().has_value());
            // The default is compared with the first id in the file, as the comment above
            // describes.
            EXPECT_EQ(engine->slot(*engine->default_account())->id, file.front());
        }
    }
}

// A username of a single space gives an id of "@" + the domain, which is saved and has its
// password stored even though the engine refuses the account, so no slot is filled.
TEST_F(Accounts, TheEngineRefusingKeepsTheSavedEntryAndPassword) {
    const std::string args = R"({"account": {"displayName": "", "username": " ", "domain": ")" + domain() +
                             R"(", "transport": "udp", "password": "px"}, "replaces": null})";
    const std::string refused_id = "@" + domain();
    const Answer answer = invoke(shell, "sip_register", args);
    EXPECT_EQ(answer.text, "Username and domain are required");
    EXPECT_EQ(file_ids(), std::vector<std::string>{refused_id});
    // This id is shared by every process with the same registrar port; remove it at once.
    EXPECT_EQ(secret(refused_id), "px");
    EXPECT_TRUE(commands::delete_password(refused_id));
    EXPECT_TRUE(slot_ids().empty());
}

TEST_F(Accounts, RemovingAndChoosingTheDefault) {
    ASSERT_TRUE(sip_register("alice", "pa").ok);
    ASSERT_TRUE(sip_register("bob", "pb").ok);
    ASSERT_TRUE(sip_register("carol", "pc").ok);

    EXPECT_EQ(engine->slot(*engine->default_account())->id, id("alice"));
    // Choosing carol as the default moves carol to the front of the file; the order of the other
    // entries is unchanged.
    Answer answer = invoke(shell, "account_set_default", R"({"account": ")" + id("carol") + R"("})");
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(file_ids(), (std::vector<std::string>{id("carol"), id("alice"), id("bob")}));
    EXPECT_EQ(engine->slot(*engine->default_account())->id, id("carol"));
    EXPECT_EQ(invoke(shell, "account_set_default", R"({"account": "nobody@nowhere"})").text, "That account is not saved");

    answer = invoke(shell, "account_remove", R"({"account": ")" + id("carol") + R"("})");
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(file_ids(), (std::vector<std::string>{id("alice"), id("bob")}));
    EXPECT_EQ(secret(id("carol")), std::nullopt);
    EXPECT_EQ(slot_ids(), (std::set<std::string>{id("alice"), id("bob")}));
    // Once the default carol is removed, the first remaining saved account, alice, becomes the
    // default.
    EXPECT_EQ(engine->slot(*engine->default_account())->id, id("alice"));

    // An id the engine does not hold: no error; its password and entries go.
    answer = invoke(shell, "sip_unregister", R"({"account": ")" + id("bob") + R"("})");
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(file_ids(), (std::vector<std::string>{id("alice"), id("bob")})) << "unregistering keeps the file";
    answer = invoke(shell, "account_remove", R"({"account": ")" + id("bob") + R"("})");
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(file_ids(), std::vector<std::string>{id("alice")});
    EXPECT_EQ(secret(id("bob")), std::nullopt);
}

TEST_F(Accounts, APasswordNeverAppearsInAFileAnAnswerOrTheErrorStream) {
    // The password contains the pid, so it is unique to this process, and a match in any shared
    // file can only come from this test.
    const std::string password = "pw-" + std::to_string(::getpid()) + "-never-shown";
    ::testing::internal::CaptureStderr();
    // The calls cover a new account, a re-registration that reuses the stored password, a rename,
    // and an over-limit failure, so error paths are searched as well.
    ASSERT_TRUE(sip_register("alice", password).ok);
    ASSERT_TRUE(sip_register("alice", "").ok);
    ASSERT_TRUE(sip_register("bob", password, "\"" + id("alice") + "\"").ok);
    (void)sip_register("a2", password);
    (void)sip_register("a3", password);
    (void)sip_register("a4", password);
    (void)sip_register("a5", password);  // over the limit
    replies_ += invoke(shell, "accounts_get").text;
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find(password), std::string::npos);
    EXPECT_EQ(replies_.find(password), std::string::npos) << replies_;

    // Every file of the test sandbox: this test's user, and the session's own folders, where
    // the keyring keeps its (encrypted) files.
    std::vector<fs::path> folders = {root()};
    const char* tmp = std::getenv("TMPDIR");
    // Inside the sandbox the parent of TMPDIR is scanned, so the session's keyring files are
    // included; otherwise only the test's root is scanned.
    if (std::getenv("QUENBY_IN_SANDBOX") && tmp) folders = {fs::path(tmp).parent_path()};
    std::size_t files = 0;
    for (const auto& folder : folders) {
        std::error_code ec;
        // skip_permission_denied and the error_code overloads keep an unreadable or vanishing
        // entry from ending the scan.
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec || !it->is_regular_file(ec)) continue;
            ++files;
            const auto text = read(it->path());
            EXPECT_EQ(text.value_or("").find(password), std::string::npos) << it->path();
        }
    }
    // The count must exceed one, so a scan that found almost nothing cannot pass without checking
    // anything.
    EXPECT_GT(files, 1u);
}

TEST_F(Accounts, WithoutASecretServiceNothingIsSaved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenby-no-bus", 1);
    const Answer answer = sip_register("alice", "pa");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("No Secret Service (the desktop's password store, such as GNOME Keyring) "
                                        "is reachable: "))
        << answer.text;
    // Because the password cannot be stored, the account reaches neither the file nor the engine.
    EXPECT_TRUE(file_ids().empty());
    EXPECT_TRUE(slot_ids().empty());
    // Removal also needs the store and fails with the same message prefix, even for an id that was
    // never saved.
    EXPECT_TRUE(invoke(shell, "account_remove", R"({"account": "x@y"})").text.starts_with("No Secret Service"));
}

}  // namespace
}  // namespace quenby::test
