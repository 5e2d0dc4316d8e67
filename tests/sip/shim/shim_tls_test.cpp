// Accounts and calls over TLS, on the real stack. sipp has no TLS of its own here, so the
// registrar is sipp over TCP behind stunnel, which holds a certificate made for the test;
// the callee is the pjsua sample application with its own TLS listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "event_log.h"
#include "shim.h"
#include "shim_internal.h"
#include "sip_peer.h"

using namespace std::chrono_literals;
using quenby::test::describe;
using quenby::test::eventually;
using quenby::test::EventLog;
using quenby::test::PjsuaApp;
using quenby::test::Process;
using quenby::test::Sipp;

namespace {

// A TCP socket listening on 127.0.0.1 at the port.
bool tcp_listening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

// A throwaway certificate authority and a server certificate signed by it, made out for
// 127.0.0.1 unless another name is given (as "DNS:name").
struct Certificates {
    std::string dir = quenby::test::temp_dir("tls");
    std::string ca_cert = dir + "/ca.pem";
    std::string server_cert = dir + "/server.pem";
    std::string server_key = dir + "/server.key";

    explicit Certificates(const std::string& subject_alt_name = "IP:127.0.0.1") {
        const std::string common_name = subject_alt_name.substr(subject_alt_name.find(':') + 1);
        const std::string script =
            "set -e; cd '" + dir +
            "'; "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Quenby Test CA' "
            "-keyout ca.key -out ca.pem; "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
            common_name +
            "' -keyout server.key -out server.csr; "
            "printf 'subjectAltName=" +
            subject_alt_name +
            "\\n' > server.ext; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.pem";
        const std::string command = "sh -c \"" + script + "\" > '" + dir + "/openssl.log' 2>&1";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "openssl failed: " << quenby::test::read_file(dir + "/openssl.log");
        }
    }
};

// sipp behind stunnel: TLS on port() for the shim, plain TCP to sipp inside.
class TlsSipp {
public:
    TlsSipp(const std::string& scenario, const Certificates& certificates)
        : sipp_(scenario), port_(quenby::test::free_port()), dir_(quenby::test::temp_dir("stunnel")) {
        sipp_.serve({"-t", "t1"});
        const std::string config = dir_ + "/stunnel.conf";
        std::ofstream(config) << "foreground = yes\n"
                                 "pid =\n"
                                 "debug = info\n"
                                 "[sip]\n"
                                 "accept = 127.0.0.1:"
                              << port_ << "\nconnect = 127.0.0.1:" << sipp_.port()
                              << "\ncert = " << certificates.server_cert << "\nkey = " << certificates.server_key
                              << "\n";
        stunnel_.start({"stunnel", config}, dir_ + "/stunnel.log");
    }

    bool ready() const { return eventually([&] { return tcp_listening(port_) && tcp_listening(sipp_.port()); }); }
    int port() const { return port_; }
    Sipp& sipp() { return sipp_; }
    std::string log() const { return sipp_.log() + sipp_.messages() + stunnel_.log(); }

private:
    Sipp sipp_;
    int port_;
    std::string dir_;
    Process stunnel_;
};

// The pjsua sample application answering calls on its TLS listener.
class TlsCallee {
public:
    explicit TlsCallee(const Certificates& certificates)
        : app_({"--use-tls", "--tls-cert-file=" + certificates.server_cert,
                "--tls-privkey-file=" + certificates.server_key, "--auto-answer=200"}) {}

    // Its TLS listener takes the port after its UDP port.
    int tls_port() const { return app_.port() + 1; }
    bool ready() const { return eventually([&] { return tcp_listening(tls_port()); }); }
    std::string uri() const { return "sip:peer@127.0.0.1:" + std::to_string(tls_port()) + ";transport=tls"; }
    std::string log() const { return app_.log(); }

private:
    PjsuaApp app_;
};

// Sets an environment variable for as long as it lives, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ShimTls : public ::testing::Test {
protected:
    void start(int verify_tls) {
        ASSERT_EQ(shim_init(1, verify_tls, &EventLog::receive, &log), 0);
        ASSERT_EQ(shim_tls_available(), 1);
    }
    void TearDown() override {
        shim_test_hold_authorities(0);
        shim_shutdown();
    }

    // Sets slot 0 to alice, registering at the registrar over TLS.
    void set_tls_account(int registrar_port) {
        const std::string registrar = "sip:127.0.0.1:" + std::to_string(registrar_port) + ";transport=tls";
        // The identity's host takes no part here (pjsua subscribes for message waiting there).
        ASSERT_EQ(shim_account_set(0, "sip:alice@127.0.0.1:9", registrar.c_str(), "alice", "secret", 0, 0), 0);
    }

    // Sets slot 0 to register at `registrar` and waits for the registration's outcome: well inside
    // the 32 s a request waits for its answer, as a refusal comes with the handshake.
    void register_at(TlsSipp& registrar) {
        ASSERT_TRUE(registrar.ready()) << registrar.log();
        set_tls_account(registrar.port());
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION, -1, -1, 20s)) << registrar.log();
    }

    // Registering at `registrar` succeeds, and the registrar's scenario runs to its end.
    void expect_registered(TlsSipp& registrar) {
        ASSERT_NO_FATAL_FAILURE(register_at(registrar));
        const auto registrations = log.of_kind(SHIM_EVENT_REGISTRATION);
        EXPECT_EQ(registrations[0].state, SHIM_REG_REGISTERED) << describe(log.events()) << registrar.log();
        EXPECT_EQ(registrations[0].code, 200);
        EXPECT_EQ(registrations[0].account_slot, 0);
        EXPECT_EQ(registrar.sipp().wait(), 0) << registrar.log();
    }

    // Registering at `registrar` fails at once, with a reason, before any request reaches it.
    void expect_registration_refused(TlsSipp& registrar) {
        ASSERT_NO_FATAL_FAILURE(register_at(registrar));
        const auto registrations = log.of_kind(SHIM_EVENT_REGISTRATION);
        EXPECT_EQ(registrations[0].state, SHIM_REG_FAILED) << describe(log.events());
        EXPECT_STRNE(registrations[0].reason, "") << describe(log.events());
        EXPECT_EQ(registrar.sipp().messages().find("REGISTER"), std::string::npos)
            << "nothing reaches the registrar\n"
            << registrar.sipp().messages();
    }

    // A call to `callee` goes out over TLS to its TLS address, comes up and ends.
    void expect_call_over_tls(const TlsCallee& callee) {
        ASSERT_TRUE(callee.ready()) << callee.log();
        int call = -1;
        ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ACTIVE, call, 20s)) << describe(log.events()) << callee.log();
        EXPECT_NE(callee.log().find("INVITE sip:peer@127.0.0.1:" + std::to_string(callee.tls_port())), std::string::npos);
        EXPECT_NE(callee.log().find("from TLS 127.0.0.1:"), std::string::npos) << "the callee took the call over TLS\n"
                                                                                << callee.log();
        EXPECT_EQ(shim_hangup(call), 0);
        EXPECT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call)) << describe(log.events());
    }

    Certificates certificates;
    EventLog log;
};

// Without verification, a TLS account registers through the server's certificate, and a call
// to a TLS address goes out over TLS, comes up and ends.
TEST_F(ShimTls, AccountRegistersAndCallsOverTlsWithoutVerification) {
    start(0);
    TlsSipp registrar("reg_challenge_ok.xml", certificates);
    ASSERT_NO_FATAL_FAILURE(expect_registered(registrar));
    EXPECT_NE(registrar.sipp().messages().find("Via: SIP/2.0/TLS 127.0.0.1"), std::string::npos)
        << "the REGISTER names TLS as its transport\n"
        << registrar.sipp().messages();

    TlsCallee callee(certificates);
    ASSERT_TRUE(callee.ready()) << callee.log();
    ASSERT_NO_FATAL_FAILURE(expect_call_over_tls(callee));
}

// With verification on, a server whose certificate no trusted authority signed is refused:
// the registration fails and the call ends, each with a reported reason, and the stack stays
// usable for the next attempt.
TEST_F(ShimTls, VerificationRefusesAnUntrustedServer) {
    start(1);
    TlsSipp registrar("reg_challenge_ok.xml", certificates);
    ASSERT_NO_FATAL_FAILURE(expect_registration_refused(registrar));

    TlsCallee callee(certificates);
    ASSERT_TRUE(callee.ready()) << callee.log();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log.clear();
        int call = -1;
        ASSERT_EQ(shim_make_call(callee.uri().c_str(), &call), 0);
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_CALL, SHIM_CALL_ENDED, call, 20s)) << describe(log.events());
        const auto states = log.call_states(call);
        EXPECT_EQ(std::count(states.begin(), states.end(), SHIM_CALL_ACTIVE), 0) << describe(log.events());
        const auto ended = log.of_kind(SHIM_EVENT_CALL).back();
        EXPECT_NE(std::string(ended.reason).find("certificate"), std::string::npos) << describe(log.events());
        EXPECT_EQ(callee.log().find("INVITE sip:peer@"), std::string::npos) << "no INVITE reaches the callee";
    }
}

// With verification on, the shim trusts the authorities the system trusts: OpenSSL's own
// locations, which its SSL_CERT_FILE variable points elsewhere. Trusted so, the server's
// certificate passes: the account registers over TLS and a call comes up.
TEST_F(ShimTls, VerificationTrustsTheSystemAuthorities) {
    ScopedEnv trusted("SSL_CERT_FILE", certificates.ca_cert);
    start(1);
    TlsSipp registrar("reg_challenge_ok.xml", certificates);
    ASSERT_NO_FATAL_FAILURE(expect_registered(registrar));

    TlsCallee callee(certificates);
    ASSERT_NO_FATAL_FAILURE(expect_call_over_tls(callee));
}

// The system's authorities are read when the first TLS connection needs them, not at start-up:
// an authority the system gains after the stack has started is trusted by that connection.
TEST_F(ShimTls, AuthoritiesAreReadWhenTheFirstConnectionNeedsThem) {
    const std::string later = certificates.dir + "/added-after-start.pem";
    ScopedEnv trusted("SSL_CERT_FILE", later);
    start(1);
    // Time enough for a load at start-up to have read the file that is not there yet.
    std::this_thread::sleep_for(1s);
    {
        std::ifstream from(certificates.ca_cert, std::ios::binary);
        std::ofstream to(later, std::ios::binary);
        to << from.rdbuf();
        ASSERT_TRUE(to.good());
    }
    TlsSipp registrar("reg_challenge_ok.xml", certificates);
    ASSERT_NO_FATAL_FAILURE(expect_registered(registrar));
}

// With verification on, a server is refused at once, before any request reaches it, when
// its certificate comes from an authority the system does not trust, or names another host
// than the one the account registers at.
TEST_F(ShimTls, VerificationRefusesAnAuthorityOrNameThatDoesNotMatch) {
    const Certificates other_authority;
    const Certificates other_name("DNS:sip.example.invalid");
    struct Case {
        const char* what;
        const std::string& trusted_ca;
        const Certificates& server;
    };
    const Case cases[] = {
        {"authority the system does not trust", other_authority.ca_cert, certificates},
        {"certificate for another host name", other_name.ca_cert, other_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv trusted("SSL_CERT_FILE", c.trusted_ca);
        log.clear();
        start(1);
        TlsSipp registrar("reg_challenge_ok.xml", c.server);
        ASSERT_NO_FATAL_FAILURE(expect_registration_refused(registrar));
        shim_shutdown();
    }
}

// With verification on, a connection that starts while the authorities are still loading
// waits for them: nothing goes out over it until they are there, and then the server's
// certificate is checked against them, so that a trusted server is registered at and one from
// another authority is refused.
TEST_F(ShimTls, ConnectionMadeBeforeTheAuthoritiesAreLoadedIsVerified) {
    const Certificates other_authority;
    struct Case {
        const char* what;
        const std::string& trusted_ca;
        bool accepted;
    };
    const Case cases[] = {
        {"server the authorities trust", certificates.ca_cert, true},
        {"server from an authority the system does not trust", other_authority.ca_cert, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv trusted("SSL_CERT_FILE", c.trusted_ca);
        log.clear();
        shim_test_hold_authorities(1);
        start(1);
        TlsSipp registrar("reg_challenge_ok.xml", certificates);
        ASSERT_TRUE(registrar.ready()) << registrar.log();
        {
            // The handshake may start on the thread that sets the account, which then waits
            // for the authorities too: the account is set on a thread of its own.
            std::thread setter([&] { set_tls_account(registrar.port()); });
            struct Release {
                std::thread& setter;
                ~Release() {
                    shim_test_hold_authorities(0);
                    setter.join();
                }
            } release{setter};
            ASSERT_TRUE(eventually([&] { return registrar.log().find("accepted connection") != std::string::npos; }))
                << "the connection is made while the authorities are held back\n"
                << registrar.log();
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(log.of_kind(SHIM_EVENT_REGISTRATION).empty()) << describe(log.events());
            EXPECT_EQ(registrar.sipp().messages().find("REGISTER"), std::string::npos)
                << "nothing goes out before the authorities are there\n"
                << registrar.sipp().messages();
        }
        ASSERT_TRUE(log.wait_kind(SHIM_EVENT_REGISTRATION, -1, -1, 20s)) << registrar.log();
        const auto registration = log.of_kind(SHIM_EVENT_REGISTRATION)[0];
        if (c.accepted) {
            EXPECT_EQ(registration.state, SHIM_REG_REGISTERED) << describe(log.events()) << registrar.log();
            EXPECT_EQ(registrar.sipp().wait(), 0) << registrar.log();
        } else {
            EXPECT_EQ(registration.state, SHIM_REG_FAILED) << describe(log.events());
            EXPECT_EQ(registrar.sipp().messages().find("REGISTER"), std::string::npos)
                << "nothing reaches the registrar\n"
                << registrar.sipp().messages();
        }
        shim_shutdown();
    }
}

}  // namespace
