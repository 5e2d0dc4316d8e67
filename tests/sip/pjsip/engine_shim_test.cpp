// The engine over the real shim, with a sipp registrar on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include "account_ids.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip_engine.h"
#include "audio_support.h"
#include "long_party.h"
#include "sip_peer.h"

namespace quenby::sip {
namespace {

using namespace std::chrono_literals;

// A sink that copies what it gets and never blocks for long.
class Events {
public:
    EventSink sink() {
        return [this](SipEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(e), std::this_thread::get_id()});
        };
    }
    std::vector<SipEvent> all() {
        std::lock_guard lock(mutex_);
        std::vector<SipEvent> out;
        for (const auto& seen : events_) out.push_back(seen.event);
        return out;
    }
    // What an operation reported itself: the events that reached the sink on the calling
    // thread while it ran. Reports from pjsua's own threads (a registration of earlier that
    // fails or succeeds now) may arrive at any moment and are left out.
    std::vector<SipEvent> during(const std::function<void()>& operation) {
        std::size_t first = 0;
        {
            std::lock_guard lock(mutex_);
            first = events_.size();
        }
        operation();
        std::lock_guard lock(mutex_);
        std::vector<SipEvent> out;
        for (std::size_t i = first; i < events_.size(); ++i) {
            if (events_[i].thread == std::this_thread::get_id()) out.push_back(events_[i].event);
        }
        return out;
    }
    std::vector<RegistrationEvent> registrations() {
        std::vector<RegistrationEvent> out;
        for (const auto& e : all()) {
            if (auto* r = std::get_if<RegistrationEvent>(&e)) out.push_back(*r);
        }
        return out;
    }
    bool wait_registration(const std::string& account, RegistrationState state,
                           std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : registrations()) {
                if (r.account == account && r.state == state) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    struct Seen {
        SipEvent event;
        std::thread::id thread;
    };
    std::mutex mutex_;
    std::vector<Seen> events_;
};

std::vector<RegistrationEvent> registrations_in(const std::vector<SipEvent>& events) {
    std::vector<RegistrationEvent> out;
    for (const auto& e : events) {
        if (auto* r = std::get_if<RegistrationEvent>(&e)) out.push_back(*r);
    }
    return out;
}

store::AccountConfig account(const std::string& user, const std::string& domain,
                             store::TransportKind transport = store::TransportKind::Udp) {
    store::AccountConfig a;
    a.displayName = "User " + user;
    a.username = user;
    a.domain = domain;
    a.transport = transport;
    a.password = "secret";
    return a;
}

class EngineShim : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = events.sink();
        ASSERT_EQ(shim_init(1, 0, &on_shim_event, &sink_), 0);
        engine = std::make_unique<PjsipEngine>(events.sink());
    }
    void TearDown() override {
        if (engine) engine->shutdown();
        shim_test_fail_start_step(0);
    }
    // A registrar that answers 200 to every REGISTER, for as long as the test runs.
    void start_registrar() {
        registrar_port = test::free_port();
        test::start_sipp(
            registrar,
            [&](int) -> std::vector<std::string> {
                return {"sipp", "-sf", std::string(QUENBY_SIPP_SCENARIOS) + "/engine_registrar.xml", "-i",
                        "127.0.0.1", "-p", std::to_string(registrar_port), "-m", "1000", "-nostdin"};
            },
            test::temp_dir("registrar") + "/sipp.log");
    }
    std::string registrar_domain() const { return "127.0.0.1:" + std::to_string(registrar_port); }

    Events events;
    EventSink sink_;
    std::unique_ptr<PjsipEngine> engine;
    test::Process registrar;
    int registrar_port = 0;
};

TEST_F(EngineShim, RegistersThenReportsRegistered) {
    start_registrar();
    const auto alice = account("alice", " " + registrar_domain() + " ");
    const std::string id = "alice@" + registrar_domain();
    ASSERT_TRUE(engine->register_account(alice).ok());
    ASSERT_TRUE(events.wait_registration(id, RegistrationState::Registered)) << registrar.log();
    const auto regs = events.registrations();
    ASSERT_GE(regs.size(), 2u);
    EXPECT_EQ(regs[0], (RegistrationEvent{RegistrationState::Registering, id, std::nullopt}));
    EXPECT_EQ(regs[1].state, RegistrationState::Registered);
    EXPECT_EQ(engine->default_account(), 0);
    ASSERT_TRUE(engine->slot(0).has_value());
    EXPECT_EQ(engine->slot(0)->domain, registrar_domain());

    // The identity carries the display name and the account id.
    pjsua_acc_config config;
    pj_pool_t* pool = pjsua_pool_create("test", 1000, 1000);
    ASSERT_EQ(pjsua_acc_get_config(shim::g_shim.slot_accounts[0].load(), pool, &config), PJ_SUCCESS);
    EXPECT_EQ(std::string(config.id.ptr, config.id.slen), "\"User alice\" <sip:" + id + ">");
    EXPECT_EQ(std::string(config.reg_uri.ptr, config.reg_uri.slen), "sip:" + registrar_domain());
    pj_pool_release(pool);

    const auto after = registrations_in(events.during([&] { ASSERT_TRUE(engine->unregister(id).ok()); }));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], (RegistrationEvent{RegistrationState::Unregistered, id, std::nullopt}));
    EXPECT_FALSE(engine->slot(0).has_value());
    EXPECT_FALSE(engine->default_account().has_value());
}

TEST_F(EngineShim, RefusalsBeforeTheShimEmitNothing) {
    struct Case {
        store::AccountConfig account;
        const char* error;
    };
    auto blank_user = account("   ", "example.com");
    auto nul_password = account("bob", "example.com");
    nul_password.password = std::string("a\0b", 3);
    const Case cases[] = {
        {blank_user, "Username and domain are required"},
        {account("bob", " \t"), "Username and domain are required"},
        // White space in the Unicode sense is no user name or domain either.
        {account("\xC2\xA0", "example.com"), "Username and domain are required"},
        {account("\xE3\x80\x80\xC2\xA0 ", "example.com"), "Username and domain are required"},
        {account("bob", "\xE2\x80\xA8\xE3\x80\x80"), "Username and domain are required"},
        {nul_password, "Value contains an invalid character"},
    };
    for (const auto& c : cases) {
        const Status status = engine->register_account(c.account);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
    }
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(account_ids().lock()->at(0), "");
}

// Texts pasted with Unicode white space around them register as if typed clean: the
// registrar, the identity, the credential and the account id all use the same trim.
TEST_F(EngineShim, UnicodePaddedAccountRegistersTrimmed) {
    start_registrar();
    struct Pad {
        const char* name;
        const char* text;
    };
    const Pad pads[] = {
        {"no-break space", "\xC2\xA0"},
        {"ideographic space", "\xE3\x80\x80"},
        {"line separator", "\xE2\x80\xA8"},
        {"mixed with ASCII", " \xC2\xA0\t\xE3\x80\x80"},
    };
    const std::string id = "alice@" + registrar_domain();
    for (const auto& pad : pads) {
        SCOPED_TRACE(pad.name);
        const std::string p = pad.text;
        store::AccountConfig padded = account(p + "alice" + p, p + registrar_domain() + p);
        padded.displayName = p + "Alice" + p;
        // The unregistration of the round before may still be answered: it is left out.
        events.clear();
        Status status = ok();
        const auto reported = registrations_in(events.during([&] { status = engine->register_account(padded); }));
        ASSERT_TRUE(status.ok()) << status.error();
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.front(), (RegistrationEvent{RegistrationState::Registering, id, std::nullopt}));
        ASSERT_TRUE(events.wait_registration(id, RegistrationState::Registered)) << registrar.log();
        ASSERT_TRUE(engine->slot(0).has_value());
        EXPECT_EQ(engine->slot(0)->id, id);
        EXPECT_EQ(engine->slot(0)->domain, registrar_domain());

        pjsua_acc_config config;
        pj_pool_t* pool = pjsua_pool_create("test", 1000, 1000);
        ASSERT_EQ(pjsua_acc_get_config(shim::g_shim.slot_accounts[0].load(), pool, &config), PJ_SUCCESS);
        EXPECT_EQ(std::string(config.id.ptr, config.id.slen), "\"Alice\" <sip:" + id + ">");
        EXPECT_EQ(std::string(config.reg_uri.ptr, config.reg_uri.slen), "sip:" + registrar_domain());
        ASSERT_EQ(config.cred_count, 1u);
        EXPECT_EQ(std::string(config.cred_info[0].username.ptr, config.cred_info[0].username.slen), "alice");
        pj_pool_release(pool);

        // Dialling a bare number goes to the trimmed domain.
        EXPECT_EQ(engine->normalize_target("123").value(), "sip:123@" + registrar_domain());
        ASSERT_TRUE(engine->unregister(id).ok());
    }
}

TEST_F(EngineShim, StunServerIsTrimmedOfUnicodeWhiteSpace) {
    ASSERT_TRUE(engine->set_stun_server("\xC2\xA0 127.0.0.1:3478\xE3\x80\x80\xE2\x80\xA8").ok());
    ASSERT_EQ(pjsua_var.ua_cfg.stun_srv_cnt, 1u);
    const pj_str_t& server = pjsua_var.ua_cfg.stun_srv[0];
    EXPECT_EQ(std::string(server.ptr, server.slen), "127.0.0.1:3478");
}

TEST_F(EngineShim, FourAccountsAtMostAndSlotsAreReused) {
    // Nothing answers on port 9: the registrations stay pending or fail on pjsua's threads
    // whenever they do, so the checks look at what each operation reported itself.
    for (const char* user : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(engine->register_account(account(user, "127.0.0.1:9")).ok()) << user;
    }
    EXPECT_EQ(account_ids().lock()->at(3), "d@127.0.0.1:9");

    Status fifth = ok();
    EXPECT_TRUE(events.during([&] { fifth = engine->register_account(account("e", "127.0.0.1:9")); }).empty());
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error(), "Quenby supports up to 4 accounts");
    for (const auto& r : events.registrations()) EXPECT_NE(r.account, "e@127.0.0.1:9");

    // Registering one of the four again keeps its slot and reports registering again.
    auto again = account("c", "127.0.0.1:9", store::TransportKind::Tcp);
    const auto reported = registrations_in(events.during([&] { ASSERT_TRUE(engine->register_account(again).ok()); }));
    ASSERT_TRUE(engine->slot(2).has_value());
    EXPECT_EQ(engine->slot(2)->transport_param, ";transport=tcp");
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported[0], (RegistrationEvent{RegistrationState::Registering, "c@127.0.0.1:9", std::nullopt}));

    // Unregistering an unknown id is fine and silent.
    EXPECT_TRUE(events.during([&] { EXPECT_TRUE(engine->unregister("nobody@nowhere").ok()); }).empty());

    // Removing the default moves it to the lowest occupied slot.
    ASSERT_EQ(engine->default_account(), 0);
    ASSERT_TRUE(engine->unregister("a@127.0.0.1:9").ok());
    EXPECT_EQ(engine->default_account(), 1);
    ASSERT_TRUE(engine->set_default_account("d@127.0.0.1:9").ok());
    EXPECT_EQ(engine->default_account(), 3);
    EXPECT_EQ(engine->set_default_account("a@127.0.0.1:9").error(), "That account is not registered");
}

TEST_F(EngineShim, NormalizesDialTargets) {
    EXPECT_EQ(engine->normalize_target("123").error(), "No account registered");
    EXPECT_EQ(engine->normalize_target(" \t ").error(), "Enter a number to call");
    ASSERT_TRUE(engine->register_account(account("alice", "pbx.invalid:5999", store::TransportKind::Tcp)).ok());
    struct Case {
        const char* target;
        const char* address;
    };
    const Case cases[] = {
        {" 12 3\t4 ", "sip:1234@pbx.invalid:5999;transport=tcp"},
        {"bob@example.com", "sip:bob@example.com"},
        {"sips:carol@example.com", "sips:carol@example.com"},
        {"sip:dave@example.com", "sip:dave@example.com"},
        {"SIP:eve@example.com", "sip:SIP:eve@example.com"},  // the scheme test is case-sensitive
        {"+49 (30) 1234", "sip:+49(30)1234@pbx.invalid:5999;transport=tcp"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine->normalize_target(c.target).value(), c.address) << c.target;

    // A refused address comes back as the shim's text; no call exists.
    const auto call = engine->make_call("sip:");
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), "Invalid URI (PJSIP_EINVALIDURI)");
    EXPECT_EQ(engine->make_call("").error(), "Enter a number to call");
}

// Callers whose From does not fit pjsip's fixed URI buffers: a 300-character display name in
// several scripts, a 300-character number, and long URI parameters; and callers whose From
// holds angle brackets inside a quoted parameter value, which pjsip takes and prints back as
// they came. The call and the message still name the caller by the number, never by an error
// text, a piece of the name or an address inside a parameter.
TEST_F(EngineShim, CallerTextsKeepTheNumber) {
    auto cases = test::long_party_cases();
    cases.push_back({"an address in a quoted parameter", "Alice", "1001", ";x=\"<sip:666@evil>\""});
    cases.push_back({"an opening bracket in a quoted parameter", "Alice", "1001", ";x=\"a<b\""});
    cases.push_back({"a closing bracket in a quoted parameter", "Alice", "1001", ";x=\"a>b\";y=\"<sip:666@evil>\""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        test::Sipp caller("uac_party.xml");
        caller.call(test::shim_udp_port(), c.sipp_keys());
        std::optional<CallEvent> incoming;
        for (int i = 0; i < 500 && !incoming; ++i) {
            for (const auto& e : events.all()) {
                if (auto* call = std::get_if<CallEvent>(&e); call && call->state == CallState::Incoming) incoming = *call;
            }
            if (!incoming) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(incoming.has_value()) << caller.log();
        EXPECT_EQ(incoming->remote, c.user);
        ASSERT_TRUE(engine->hangup(static_cast<int>(incoming->id)).ok());
        EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();

        test::Sipp sender("uac_message_party.xml");
        sender.call(test::shim_udp_port(), c.sipp_keys());
        EXPECT_EQ(sender.wait(), 0) << sender.log() << sender.messages();
        std::optional<MessageEvent> message;
        for (int i = 0; i < 500 && !message; ++i) {
            for (const auto& e : events.all()) {
                if (auto* m = std::get_if<MessageEvent>(&e)) message = *m;
            }
            if (!message) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->remote, c.user);
        EXPECT_EQ(message->text, "hello\r\n");
    }
}

TEST_F(EngineShim, TlsAccountWithoutTlsTransport) {
    engine->shutdown();
    shim_test_fail_start_step(-7);
    ASSERT_EQ(shim_init(1, 0, &on_shim_event, &sink_), 0);
    ASSERT_EQ(shim_tls_available(), 0);
    const Status status = engine->register_account(account("alice", "example.com", store::TransportKind::Tls));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "This build of PJSIP has no TLS support");
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(engine->register_account(account("alice", "127.0.0.1:9", store::TransportKind::Tcp)).ok());
}

TEST_F(EngineShim, CodecsAndLevels) {
    const auto codecs = engine->list_codecs();
    ASSERT_GE(codecs.size(), 3u);
    for (const auto& c : codecs) {
        EXPECT_EQ(std::count(c.id.begin(), c.id.end(), '/'), 2) << c.id;
    }
    EXPECT_TRUE(engine->set_codecs({}).ok());
    EXPECT_EQ(engine->list_codecs(), codecs) << "an empty list leaves the order alone";
    EXPECT_EQ(engine->set_codecs({"NOPE/1/1", "pcmu/8000/1"}).error(), "Enable at least one codec");
    EXPECT_EQ(engine->list_codecs(), codecs);

    ASSERT_TRUE(engine->set_codecs({"PCMA/8000/1", "NOPE/1/1", "PCMU/8000/1"}).ok());
    const auto after = engine->list_codecs();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], (CodecInfo{"PCMA/8000/1", true}));
    EXPECT_EQ(after[1], (CodecInfo{"PCMU/8000/1", true}));
    for (std::size_t i = 2; i < after.size(); ++i) EXPECT_FALSE(after[i].enabled) << after[i].id;
    char id[64];
    int priority = -1;
    ASSERT_EQ(shim_codec_info(0, id, sizeof(id), &priority), 0);
    EXPECT_EQ(priority, 250);
    ASSERT_EQ(shim_codec_info(1, id, sizeof(id), &priority), 0);
    EXPECT_EQ(priority, 248) << "the unknown id still takes its place";

    engine->set_levels(-1.0f, 9.0f);
    pjsua_conf_port_info info;
    ASSERT_EQ(pjsua_conf_get_port_info(0, &info), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(info.rx_level_adj, 0.0f);
    EXPECT_FLOAT_EQ(info.tx_level_adj, 4.0f);
}

TEST_F(EngineShim, AfterShutdownOperationsAnswerInvalidOperation) {
    // A registrar that takes every request and never answers: the registration stays pending
    // on pjsua's side, so nothing it reports of its own can arrive during the shut-down.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string domain = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ASSERT_TRUE(engine->register_account(account("alice", domain)).ok());
    events.clear();
    engine->shutdown();
    EXPECT_TRUE(events.all().empty()) << "shut-down reports nothing";
    EXPECT_EQ(account_ids().lock()->at(0), "");
    EXPECT_EQ(engine->make_call("sip:bob@127.0.0.1").error(), "Invalid operation (PJ_EINVALIDOP)");
    EXPECT_EQ(engine->set_conference(true).error(), "Invalid operation (PJ_EINVALIDOP)");
    EXPECT_EQ(engine->start_recording("/tmp/x.wav").error(),
              "Could not start recording: Invalid operation (PJ_EINVALIDOP)");
    EXPECT_TRUE(engine->list_codecs().empty());
    EXPECT_TRUE(engine->list_audio_devices().empty());
    engine.reset();
    ::close(silent);
}

TEST_F(EngineShim, WordsItsOwnErrors) {
    EXPECT_EQ(engine->start_recording("bad\xff.wav").error(), "Invalid recording path");
    EXPECT_EQ(engine->set_ringtone(std::string("bad\xff.wav")).error(), "Invalid ringtone path");
    const std::string missing = test::temp_dir("ring") + "/missing.wav";
    const Status ring = engine->set_ringtone(missing);
    ASSERT_FALSE(ring.ok());
    EXPECT_EQ(ring.error().rfind("Could not use that ringtone (it must be a 16-bit PCM WAV file): ", 0), 0u)
        << ring.error();
    EXPECT_TRUE(engine->set_ringtone(std::nullopt).ok());
    EXPECT_TRUE(engine->set_stun_server("  ").ok());
    EXPECT_EQ(engine->send_dtmf(0, std::string("1\0", 2)).error(), "Value contains an invalid character");
    const std::string folder = test::temp_dir("rec");
    ASSERT_TRUE(engine->start_recording(folder + "/a.wav").ok());
    EXPECT_EQ(engine->start_recording(folder + "/b.wav").error(),
              "Could not start recording: Object already exists (PJ_EEXISTS)");
    engine->stop_recording();
}

// The application's locking, modelled: engine operations run one at a time under an engine
// lock on several threads; the sink takes a second lock (the settings lock) for every event,
// also for the events an operation reports on its own thread under the engine lock; another
// thread takes the settings lock on its own. Events from pjsua's threads (an incoming call,
// its end by the caller, a registration and its refresh) must arrive while all that runs.
class EngineShimLocks : public EngineShim {
protected:
    struct Seen {
        SipEvent event;
        std::thread::id thread;
    };

    void SetUp() override {
        EngineShim::SetUp();
        engine->shutdown();
        locked_sink = [this](SipEvent e) {
            // Never the engine lock: `register` reports "registering" on its caller's thread,
            // which holds the engine lock already.
            std::lock_guard settings(settings_lock);
            seen.push_back({std::move(e), std::this_thread::get_id()});
        };
        ASSERT_EQ(shim_init(1, 0, &on_shim_event, &locked_sink), 0);
        engine = std::make_unique<PjsipEngine>(locked_sink);
    }
    void TearDown() override {
        {
            std::lock_guard lock(engine_lock);
            if (engine) engine->shutdown();
        }
        EngineShim::TearDown();
    }

    std::vector<Seen> snapshot() {
        std::lock_guard settings(settings_lock);
        return seen;
    }
    // Waits, taking no engine lock, until some event seen so far matches.
    bool wait_for(const std::function<bool(const Seen&)>& match, std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& s : snapshot()) {
                if (match(s)) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::mutex engine_lock;
    std::mutex settings_lock;
    std::vector<Seen> seen;  // under settings_lock
    EventSink locked_sink;
};

TEST_F(EngineShimLocks, EventsFromPjsuaThreadsArriveWhileLockedOperationsRun) {
    const int port = test::free_port();
    test::Process brief_registrar;
    test::start_sipp(
        brief_registrar,
        [&](int) -> std::vector<std::string> {
            return {"sipp", "-sf", std::string(QUENBY_SIPP_SCENARIOS) + "/engine_registrar_brief.xml", "-i",
                    "127.0.0.1", "-p", std::to_string(port), "-m", "1000", "-nostdin",
                    // A refresh reuses the Call-ID: it must start a new "call" at once.
                    "-deadcall_wait", "0"};
        },
        test::temp_dir("registrar") + "/sipp.log");
    const std::string domain = "127.0.0.1:" + std::to_string(port);
    const std::string id = "alice@" + domain;

    // A deadlock would hang the test: say so and stop rather than wait for CTest's timeout.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(done_mutex);
        if (!done_changed.wait_for(lock, 60s, [&] { return done; })) {
            std::fprintf(stderr, "engine operations and event delivery deadlocked\n");
            std::abort();
        }
    });

    std::atomic<bool> stop{false};
    std::mutex ids_mutex;
    std::vector<std::thread::id> engine_threads{std::this_thread::get_id()};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            {
                std::lock_guard lock(ids_mutex);
                engine_threads.push_back(std::this_thread::get_id());
            }
            while (!stop) {
                std::lock_guard engine_guard(engine_lock);
                (void)engine->list_codecs();
                engine->set_levels(1.0f, 1.0f);
                if (i == 0) {
                    // Applying settings: the engine lock, then the settings lock.
                    std::lock_guard settings(settings_lock);
                    engine->set_dnd_mode(false);
                }
            }
        });
    }
    // A command copying the settings: the settings lock alone.
    threads.emplace_back([&] {
        while (!stop) {
            std::lock_guard settings(settings_lock);
            std::this_thread::yield();
        }
    });

    {
        std::lock_guard engine_guard(engine_lock);
        ASSERT_TRUE(engine->register_account(account("alice", domain)).ok());
    }
    test::Sipp caller("uac_cancel.xml");
    caller.call(test::shim_udp_port(), {"-s", "quenby", "-d", "500"});

    auto engine_thread = [&](std::thread::id thread) {
        std::lock_guard lock(ids_mutex);
        return std::find(engine_threads.begin(), engine_threads.end(), thread) != engine_threads.end();
    };
    auto registered = [&](const Seen& s) {
        const auto* r = std::get_if<RegistrationEvent>(&s.event);
        return r && r->account == id && r->state == RegistrationState::Registered;
    };
    auto call_in = [&](CallState state) {
        return [&, state](const Seen& s) {
            const auto* c = std::get_if<CallEvent>(&s.event);
            return c && c->state == state && c->remote == "caller";
        };
    };

    EXPECT_TRUE(wait_for(call_in(CallState::Incoming))) << caller.log();
    EXPECT_TRUE(wait_for(call_in(CallState::Ended))) << caller.log();
    EXPECT_EQ(caller.wait(), 0) << caller.log() << caller.messages();
    // The registration, then its refresh 5 s later.
    EXPECT_TRUE(wait_for([&](const Seen&) {
        int count = 0;
        for (const auto& s : snapshot()) count += registered(s);
        return count >= 2;
    }));

    stop = true;
    for (auto& t : threads) t.join();
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_changed.notify_all();
    watchdog.join();

    // What pjsua reported came from its own threads, not from the threads running operations;
    // "registering" came from the caller's thread.
    int from_pjsua = 0;
    for (const auto& s : snapshot()) {
        if (const auto* r = std::get_if<RegistrationEvent>(&s.event)) {
            if (r->state == RegistrationState::Registering) {
                EXPECT_TRUE(engine_thread(s.thread));
                continue;
            }
        }
        if (registered(s) || call_in(CallState::Incoming)(s) || call_in(CallState::Ended)(s)) {
            EXPECT_FALSE(engine_thread(s.thread)) << "event kind " << s.event.index();
            ++from_pjsua;
        }
    }
    EXPECT_GE(from_pjsua, 4);
}

}  // namespace
}  // namespace quenby::sip
