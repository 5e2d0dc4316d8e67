// The updater over HTTPS: a local server on 127.0.0.1 with a certificate of the test's own
// authority, which the test variant of the network layer trusts instead of the system's; key
// pairs and signatures made with the minisign tool; a fake shell that records the exit asked.
// Every request runs on a pool thread, as the command bodies do in the application.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThreadPool>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "https_fixture.h"
#include "lib/desktop/shell_core.h"
#include "update/https_fetch.h"
#include "update/update_commands.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace quenby::update {
namespace {

using namespace std::chrono_literals;
using store::Json;
namespace fs = std::filesystem;

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "update_network_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

const std::string kManifestPath = "/orvane/quenby/releases/latest/download/latest.json";
const std::string kInstallerPath = "/orvane/quenby/releases/download/v0.2.0/quenby_0.2.0_amd64.run";

class UpdateNetworkTest : public test::UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        pki_ = std::make_unique<test::TestPki>(root() / "pki");
        ASSERT_NO_FATAL_FAILURE(pki_->make_authority("trusted-ca"));
        ASSERT_NO_FATAL_FAILURE(pki_->make_server("server", "trusted-ca", "IP:127.0.0.1"));
        server_ = start_server("server");
        ASSERT_TRUE(server_->running());
        const auto trusted = trust_only_for_tests(read(pki_->cert("trusted-ca")));
        ASSERT_TRUE(trusted.ok()) << trusted.error();
        key_ = make_key("release");
        pool_.setMaxThreadCount(4);
    }

    void TearDown() override {
        pool_.waitForDone();
        EXPECT_TRUE(trust_only_for_tests("").ok());
        servers_.clear();
        UpdateTest::TearDown();
    }

    test::HttpsServer* start_server(const std::string& cert_name) {
        servers_.push_back(std::make_unique<test::HttpsServer>(root() / ("www-" + cert_name), pki_->cert(cert_name),
                                                               pki_->key(cert_name)));
        return servers_.back().get();
    }

    // Runs `work` on a pool thread, as the dispatcher does, and waits for its result.
    template <class Work>
    auto on_pool(Work work) -> decltype(work()) {
        std::promise<decltype(work())> done;
        auto result = done.get_future();
        pool_.start([&] { done.set_value(work()); });
        return result.get();
    }

    Result<HttpsResponse> fetch(const HttpsRequest& request) {
        return on_pool([&] { return https_get(request); });
    }
    Result<HttpsResponse> fetch(const std::string& url, const std::string& accept = "") {
        return fetch(request(url, accept));
    }

    static HttpsRequest request(const std::string& url, const std::string& accept = "",
                                std::size_t max_bytes = kMaxManifestBytes,
                                std::chrono::milliseconds total_timeout = 60s,
                                std::chrono::milliseconds idle_timeout = 60s) {
        HttpsRequest r;
        r.url = url;
        r.accept = accept;
        r.max_bytes = max_bytes;
        r.total_timeout = total_timeout;
        r.idle_timeout = idle_timeout;
        return r;
    }

    UpdaterSettings settings() const {
        UpdaterSettings s;
        s.endpoint = server_->url(kManifestPath);
        s.public_key = key_.public_text();
        s.manifest_timeout = 60s;
        s.download_timeout = 60s;
        s.idle_timeout = 60s;
        return s;
    }

    static Json manifest(const std::string& version, const Json& notes, const std::string& url,
                         const std::string& signature) {
        Json platform = Json::object();
        platform["url"] = url;
        platform["signature"] = signature;
        Json json = Json::object();
        json["version"] = version;
        json["notes"] = notes;
        json["pub_date"] = "2026-12-01T10:00:00Z";
        json["platforms"] = Json::object();
        json["platforms"]["linux-x86_64"] = platform;
        return json;
    }

    // A file in the server's folder, as a route that serves it.
    Json file_route(const std::string& name, const std::string& bytes) const {
        const fs::path path = root() / name;
        write(path, bytes);
        Json route = Json::object();
        route["file"] = path.string();
        return route;
    }

    // The manifest of release 0.2.0 at the endpoint, naming kInstallerPath with `signature`.
    Json release_routes(const std::string& signature) const {
        Json routes = Json::object();
        routes[kManifestPath] =
            file_route("latest.json", store::write_json(manifest("0.2.0", "Fixes", server_->url(kInstallerPath), signature),
                                                        store::JsonStyle::Compact));
        return routes;
    }

    // An installer that records how it was started: its own path and its number of arguments.
    std::string installer_script() const {
        const fs::path marker = root() / "installer-ran";
        return "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$#\" > '" + marker.string() + ".part' && mv '" +
               marker.string() + ".part' '" + marker.string() + "'\n";
    }

    bool installer_ran() const { return fs::exists(root() / "installer-ran"); }

    std::vector<Json> requests_for(const std::string& path) const {
        std::vector<Json> found;
        for (const Json& request : server_->requests()) {
            if (request["path"] == path) found.push_back(request);
        }
        return found;
    }

    QThreadPool pool_;
    std::unique_ptr<test::TestPki> pki_;
    std::vector<std::unique_ptr<test::HttpsServer>> servers_;
    test::HttpsServer* server_ = nullptr;
    KeyPair key_;
};

TEST_F(UpdateNetworkTest, FetchAnswersAnyStatusWithItsBody) {
    Json routes = Json::object();
    routes["/ok"] = Json{{"text", "hello"}};
    routes["/empty"] = Json{{"status", 204}};
    routes["/broken"] = Json{{"status", 500}, {"text", "oops"}};
    routes["/gone"] = Json{{"status", 410}, {"text", "gone"}};
    server_->set_routes(routes);

    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {"/ok", 200, "hello"}, {"/empty", 204, ""}, {"/missing", 404, "not found"},
        {"/broken", 500, "oops"}, {"/gone", 410, "gone"},
    };
    for (const auto& [path, status, body] : cases) {
        const auto answer = fetch(server_->url(path));
        ASSERT_TRUE(answer.ok()) << path << ": " << answer.error();
        EXPECT_EQ(answer->status, status) << path;
        EXPECT_EQ(answer->body, body) << path;
    }

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Quenby/0.1.3");
    EXPECT_FALSE(requests[0]["headers"].contains("accept")) << requests[0].dump();

    const auto with_accept = fetch(server_->url("/ok"), "application/octet-stream");
    ASSERT_TRUE(with_accept.ok()) << with_accept.error();
    EXPECT_EQ(server_->requests().back()["headers"]["accept"], "application/octet-stream");

    // Requests at the same time, each on a pool thread of its own with its own event loop.
    routes["/slow-ok"] = Json{{"text", "late hello"}, {"delay", 0.5}};
    server_->set_routes(routes);
    std::vector<std::optional<Result<HttpsResponse>>> answers(4);
    for (auto& answer : answers) {
        pool_.start([this, &answer] { answer = https_get(request(server_->url("/slow-ok"))); });
    }
    pool_.waitForDone();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error() : "no answer");
        EXPECT_EQ((*answer)->body, "late hello");
    }
}

TEST_F(UpdateNetworkTest, OnlyHttpsAddressesAndRedirectsAreFollowed) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/target";
    Json routes = Json::object();
    routes["/target"] = Json{{"text", "target body"}};
    routes["/to-https"] = Json{{"status", 302}, {"location", server_->url("/target")}};
    routes["/to-relative"] = Json{{"status", 301}, {"location", "/target"}};
    routes["/to-http"] = Json{{"status", 302}, {"location", plain}};
    routes["/to-file"] = Json{{"status", 307}, {"location", "file:///etc/passwd"}};
    routes["/loop"] = Json{{"status", 302}, {"location", server_->url("/loop")}};
    routes["/to-nowhere"] = Json{{"status", 308}, {"location", "https://exa mple.org/x"}};
    routes["/no-location"] = Json{{"status", 302}, {"text", "moved"}};
    server_->set_routes(routes);

    for (const std::string path : {"/to-https", "/to-relative"}) {
        const auto followed = fetch(server_->url(path));
        ASSERT_TRUE(followed.ok()) << path << ": " << followed.error();
        EXPECT_EQ(followed->status, 200);
        EXPECT_EQ(followed->body, "target body");
    }
    EXPECT_EQ(requests_for("/target").size(), 2u);

    const std::vector<std::pair<std::string, std::string>> refused{
        {plain, "the address is not an https address"},
        {"file:///etc/passwd", "the address is not an https address"},
        {"https://", "the address is not an https address"},
        {server_->url("/to-http"), "the server redirected to an address that is not an https address"},
        {server_->url("/to-file"), "the server redirected to an address that is not an https address"},
        {server_->url("/to-nowhere"), "the server redirected to an address that is not an https address"},
        {server_->url("/loop"), "the server redirected more than 10 times"},
    };
    for (const auto& [url, error] : refused) {
        const auto answer = fetch(url);
        ASSERT_FALSE(answer.ok()) << url << ": " << answer->status;
        EXPECT_EQ(answer.error(), error) << url;
    }
    // The refused addresses were never asked for.
    EXPECT_EQ(requests_for("/target").size(), 2u);
    EXPECT_EQ(requests_for("/loop").size(), static_cast<std::size_t>(kMaxRedirects + 1));

    // A redirect without a target is the answer itself.
    const auto unfinished = fetch(server_->url("/no-location"));
    ASSERT_TRUE(unfinished.ok()) << unfinished.error();
    EXPECT_EQ(unfinished->status, 302);
}

TEST_F(UpdateNetworkTest, SizeAndTimeLimitsEndTheRequest) {
    Json routes = Json::object();
    routes["/exact"] = Json{{"text", std::string(4096, 'x')}};
    routes["/large"] = Json{{"text", std::string(5000, 'x')}};
    routes["/declared-large"] = Json{{"text", std::string(10, 'x')}, {"content_length", 1'000'000'000}};
    routes["/cut"] = Json{{"text", std::string(5000, 'x')}, {"send", 100}};
    routes["/slow"] = Json{{"text", "late"}, {"delay", 30}};
    server_->set_routes(routes);

    const auto exact = fetch(request(server_->url("/exact"), "", 4096));
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->body.size(), 4096u);

    struct Case {
        std::string path;
        HttpsRequest request;
        std::string error;  // empty: the network layer's own text
    };
    const std::vector<Case> cases{
        {"/large", request(server_->url("/large"), "", 4096), "the answer is larger than 4096 bytes"},
        {"/declared-large", request(server_->url("/declared-large"), "", 4096), "the answer is larger than 4096 bytes"},
        {"/cut", request(server_->url("/cut"), "", 1'000'000), ""},
        {"/slow", request(server_->url("/slow"), "", 4096, 1s, 60s), "no complete answer within 1 s"},
        {"/slow", request(server_->url("/slow"), "", 4096, 60s, 1500ms), "the server sent nothing for 1500 ms"},
    };
    for (const Case& c : cases) {
        const auto answer = fetch(c.request);
        ASSERT_FALSE(answer.ok()) << c.path;
        if (c.error.empty()) {
            EXPECT_FALSE(answer.error().empty()) << c.path;
        } else {
            EXPECT_EQ(answer.error(), c.error) << c.path;
        }
    }
}

TEST_F(UpdateNetworkTest, CertificatesNotFromTheTrustedAuthorityAreRefused) {
    ASSERT_NO_FATAL_FAILURE(pki_->make_authority("other-ca"));
    ASSERT_NO_FATAL_FAILURE(pki_->make_server("foreign", "other-ca", "IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(pki_->make_server("self-signed", "", "IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(pki_->make_server("wrong-name", "trusted-ca", "DNS:updates.example.invalid"));

    Json routes = Json::object();
    routes["/ok"] = Json{{"text", "hello"}};
    routes[kManifestPath] = routes["/ok"];
    // The authority's own certificate is trusted, so the refusals below are the certificates'.
    ASSERT_TRUE(fetch(server_->url("/ok")).ok());

    for (const std::string name : {"foreign", "self-signed", "wrong-name"}) {
        test::HttpsServer* server = start_server(name);
        ASSERT_TRUE(server->running()) << name;
        server->set_routes(routes);
        const auto answer = fetch(server->url("/ok"));
        ASSERT_FALSE(answer.ok()) << name;
        EXPECT_NE(answer.error().find("SSL handshake failed"), std::string::npos) << name << ": " << answer.error();

        UpdaterSettings s = settings();
        s.endpoint = server->url(kManifestPath);
        const auto checked = on_pool([&] { return run_update_check(s); });
        ASSERT_FALSE(checked.ok()) << name;
        EXPECT_TRUE(checked.error().starts_with("Could not check for updates: SSL handshake failed")) << checked.error();
        EXPECT_TRUE(server->requests().empty()) << name;
    }
}

TEST_F(UpdateNetworkTest, CheckAnswersNullOrTheNewerRelease) {
    const std::string url = server_->url(kInstallerPath);
    struct Case {
        Json manifest_route;
        std::string answer;  // the JSON answer, or the error text it begins with
        bool ok;
    };
    const std::vector<Case> cases{
        {file_route("same.json", manifest("0.1.3", "Same", url, "sig").dump()), "null", true},
        {file_route("older.json", manifest("0.1.2", nullptr, url, "sig").dump()), "null", true},
        {file_route("newer.json", manifest("0.2.0", "Fixes", url, "sig").dump()),
         R"({"version":"0.2.0","notes":"Fixes"})", true},
        {file_route("no-notes.json", manifest("0.1.4-beta.1", nullptr, url, "sig").dump()),
         R"({"version":"0.1.4-beta.1","notes":null})", true},
        // Notes are passed on without control and text-direction characters; line breaks stay.
        {file_route("odd-notes.json", manifest("0.2.0", "Fixes\n\u202Esllac\u202C\u0007 \u2067x\u2069", url, "sig").dump()),
         R"({"version":"0.2.0","notes":"Fixes\nsllac x"})", true},
        // A valid version, but longer than any real one, is not offered.
        {file_route("long.json", manifest("0.2.0-" + std::string(200'000, 'a'), "Long", url, "sig").dump()),
         "Could not check for updates: the update manifest's version \"0.2.0-" + std::string(57, 'a') +
             "\u2026\" is not a semantic version",
         false},
        {Json{{"status", 404}},
         "Could not check for updates: the update manifest request failed with status: 404", false},
        {Json{{"text", "<html>Moved</html>"}}, "Could not check for updates: the update manifest could not be read",
         false},
        {Json{{"text", std::string(kMaxManifestBytes + 1, ' ')}},
         "Could not check for updates: the answer is larger than 1048576 bytes", false},
    };
    for (const Case& c : cases) {
        Json routes = Json::object();
        routes[kManifestPath] = c.manifest_route;
        server_->set_routes(routes);
        const auto checked = on_pool([&] { return run_update_check(settings()); });
        ASSERT_EQ(checked.ok(), c.ok) << c.answer.substr(0, 200) << ": " << checked.error();
        if (c.ok) {
            EXPECT_EQ(store::write_json(*checked, store::JsonStyle::Compact), c.answer);
        } else {
            EXPECT_TRUE(checked.error().starts_with(c.answer)) << checked.error().substr(0, 400);
        }
    }
    // A check fetches the manifest and nothing else.
    EXPECT_EQ(server_->requests().size(), cases.size());
    EXPECT_TRUE(requests_for(kInstallerPath).empty());

    // Nobody listening.
    UpdaterSettings offline = settings();
    servers_.clear();
    const auto refused = on_pool([&] { return run_update_check(offline); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Could not check for updates: Connection refused");
}

TEST_F(UpdateNetworkTest, InstallWithoutANewerReleaseIsAnError) {
    test::FakeShell shell;
    Json routes = Json::object();
    routes[kManifestPath] = file_route("same.json", manifest("0.1.3", "Same", server_->url(kInstallerPath), "sig").dump());
    routes[kInstallerPath] = file_route("installer", installer_script());
    server_->set_routes(routes);
    const auto same = on_pool([&] { return run_update_install(shell, settings()); });
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error(), "Quenby is already up to date");

    routes[kManifestPath] = Json{{"status", 500}};
    server_->set_routes(routes);
    const auto broken = on_pool([&] { return run_update_install(shell, settings()); });
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "Could not check for updates: the update manifest request failed with status: 500");

    EXPECT_TRUE(requests_for(kInstallerPath).empty());
    EXPECT_TRUE(shell.exits().empty());
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(UpdateNetworkTest, NothingStartsUnlessTheSignatureHolds) {
    const std::string installer = installer_script();
    const KeyPair other = make_key("other");
    const std::string good_signature = sign(key_, installer, false);

    struct Case {
        std::string name;
        std::string signature;
        Json download_route;
        std::string error;  // the answer begins with it
    };
    const std::vector<Case> cases{
        {"not found", good_signature, Json{{"status", 404}, {"text", installer}},
         "The update could not be installed: Download request failed with status: 404"},
        {"signature of other bytes", sign(key_, installer + "# changed\n", false),
         file_route("installer", installer), "The update could not be installed: the signature does not match the file"},
        {"truncated file", good_signature, Json{{"text", installer.substr(0, installer.size() / 2)}},
         "The update could not be installed: the signature does not match the file"},
        {"connection cut", good_signature, Json{{"text", installer}, {"send", 20}},
         "The update could not be installed: "},
        {"signed by another key", sign(other, installer, false), file_route("installer", installer),
         "The update could not be installed: the signature was made with another key"},
        {"no signature", "", file_route("installer", installer), "The update could not be installed: "},
        {"over the size limit", good_signature,
         Json{{"text", installer}, {"content_length", kMaxInstallerBytes + 1}},
         "The update could not be installed: the answer is larger than 536870912 bytes"},
    };
    for (const Case& c : cases) {
        Json routes = release_routes(c.signature);
        routes[kInstallerPath] = c.download_route;
        server_->set_routes(routes);
        test::FakeShell shell;
        const auto install = on_pool([&] { return run_update_install(shell, settings()); });
        ASSERT_FALSE(install.ok()) << c.name;
        EXPECT_TRUE(install.error().starts_with(c.error)) << c.name << ": " << install.error();
        EXPECT_GT(install.error().size(), std::string("The update could not be installed: ").size()) << c.name;
        EXPECT_TRUE(shell.exits().empty()) << c.name;
        EXPECT_TRUE(temp_entries().empty()) << c.name;
    }
    // Every case asked for the installer with the one header the download adds.
    const auto downloads = requests_for(kInstallerPath);
    ASSERT_EQ(downloads.size(), cases.size());
    for (const Json& request : downloads) EXPECT_EQ(request["headers"]["accept"], "application/octet-stream");
    EXPECT_FALSE(installer_ran());
}

// A compressed answer is never decoded: the request asks for none, and one sent anyway is a
// failure of its own, never the server's answer with bytes it did not send.
TEST_F(UpdateNetworkTest, ACompressedAnswerIsRefusedNotDecoded) {
    const std::string installer = installer_script();
    Json bomb = Json{{"zeros", 64 << 20}, {"gzip", true}};
    Json routes = release_routes(sign(key_, installer, false));
    routes["/bomb"] = bomb;
    routes["/small"] = Json{{"text", "hello"}, {"gzip", true}};
    routes[kInstallerPath] = bomb;
    server_->set_routes(routes);

    const std::string refused = "the server sent a compressed answer, which was not asked for";
    for (const std::string path : {"/bomb", "/small"}) {
        const auto answer = fetch(server_->url(path));
        ASSERT_FALSE(answer.ok()) << path << ": status " << answer->status << ", " << answer->body.size() << " bytes";
        EXPECT_EQ(answer.error(), refused) << path;
        EXPECT_EQ(server_->requests().back()["headers"]["accept-encoding"], "identity") << path;
    }

    test::FakeShell shell;
    const auto install = on_pool([&] { return run_update_install(shell, settings()); });
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), "The update could not be installed: " + refused);
    EXPECT_TRUE(temp_entries().empty());

    routes[kManifestPath] = bomb;
    server_->set_routes(routes);
    const auto checked = on_pool([&] { return run_update_check(settings()); });
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Could not check for updates: " + refused);
    EXPECT_TRUE(shell.exits().empty());
    EXPECT_FALSE(installer_ran());
}

// The installer goes into its private file as it arrives, readable by the user alone until its
// signature holds; a download past the limit ends there and leaves nothing behind.
TEST_F(UpdateNetworkTest, TheInstallerIsWrittenToItsFileAsItArrives) {
    const std::size_t half = 1 << 20;
    const std::string installer = installer_script() + "# " + std::string(2 * half, 'x') + "\n";
    const fs::path go_on = root() / "go-on";
    Json routes = release_routes(sign(key_, installer, false));
    routes[kInstallerPath] = file_route("installer", installer);
    routes[kInstallerPath]["pause_after"] = half;
    routes[kInstallerPath]["pause_until"] = go_on.string();
    server_->set_routes(routes);

    test::FakeShell shell;
    std::promise<Result<InstallerStarted>> done;
    auto result = done.get_future();
    pool_.start([&] { done.set_value(run_update_install(shell, settings())); });

    // While the server holds the rest back, the first half is in the file.
    std::optional<fs::path> partial;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!partial && std::chrono::steady_clock::now() < deadline) {
        for (const fs::path& entry : temp_entries()) {
            std::error_code ec;
            if (fs::is_regular_file(entry, ec) && fs::file_size(entry, ec) == half) partial = entry;
        }
        if (!partial) std::this_thread::sleep_for(20ms);
    }
    struct stat file{};
    const bool seen = partial && ::lstat(partial->c_str(), &file) == 0;
    const bool first_half = seen && read(*partial) == installer.substr(0, half);
    // The server goes on once the test has looked, whatever it found.
    write(go_on, "");
    const auto install = result.get();
    ASSERT_TRUE(seen) << "the first half never showed in a file of its own";
    EXPECT_TRUE(first_half);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    ASSERT_TRUE(install.ok()) << install.error();
    EXPECT_EQ(install->installer, *partial);
    EXPECT_TRUE(read(*partial) == installer);
    EXPECT_EQ(shell.exits(), std::vector<int>{0});

    // A body without end, and the limit at 1 MiB.
    fs::remove_all(partial->parent_path());
    routes[kInstallerPath] = Json{{"endless", true}};
    server_->set_routes(routes);
    UpdaterSettings limited = settings();
    limited.max_installer_bytes = half;
    test::FakeShell other;
    const auto endless = on_pool([&] { return run_update_install(other, limited); });
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error(), "The update could not be installed: the answer is larger than 1048576 bytes");
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_TRUE(other.exits().empty());
}

// A server whose answer's head has no end: header lines without end, one header line without end,
// a status line without end, a chunk-size line without end; for the check (the manifest) and the
// install (the installer). The request ends with an error after a bounded part of it, long
// before the server could send 64 MiB (it stops at 96 MiB or when the client goes, and then
// writes down how much it sent).
TEST_F(UpdateNetworkTest, AnEndlessHeadEndsTheRequestEarly) {
    const std::string installer = installer_script();
    constexpr std::size_t kFarTooMuch = std::size_t{64} << 20;
    for (const std::string kind : {"lines", "line", "status", "chunk"}) {
        for (const bool install : {false, true}) {
            const std::string name = kind + (install ? ", install" : ", check");
            const fs::path record = root() / ("sent-" + kind + (install ? "-install" : "-check"));
            Json routes = release_routes(sign(key_, installer, false));
            routes[install ? kInstallerPath : kManifestPath] =
                Json{{"endless_head", kind}, {"record", record.string()}};
            server_->set_routes(routes);

            test::FakeShell shell;
            const std::string answer = on_pool([&]() -> std::string {
                if (install) {
                    const auto installed = run_update_install(shell, settings());
                    return installed ? "installed" : installed.error();
                }
                const auto checked = run_update_check(settings());
                return checked ? "checked" : checked.error();
            });
            const std::string prefix =
                install ? "The update could not be installed: " : "Could not check for updates: ";
            EXPECT_TRUE(answer.starts_with(prefix) && answer.size() > prefix.size()) << name << ": " << answer;
            // A chunk-size line has its own, shorter bound in libcurl; every other head ends at its limit.
            if (kind != "chunk") {
                EXPECT_EQ(answer, prefix + "the answer's head is larger than " + std::to_string(kMaxHeadBytes) + " bytes")
                    << name;
            }

            // The server has stopped sending: it says how much it sent.
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(record)) << name << ": the server is still sending";
            const std::size_t sent = std::stoull(read(record));
            EXPECT_LT(sent, kFarTooMuch) << name << ": the request took " << sent << " bytes of the head (" << answer
                                         << ")";
            EXPECT_TRUE(shell.exits().empty()) << name;
            EXPECT_TRUE(temp_entries().empty()) << name;
        }
    }
    EXPECT_FALSE(installer_ran());
}

// A server that sends a byte now and then ends the download well before its time limit.
TEST_F(UpdateNetworkTest, ADownloadThatBarelyMovesEnds) {
    const std::string installer = installer_script();
    Json routes = release_routes(sign(key_, installer, false));
    routes[kInstallerPath] = file_route("installer", installer);
    routes[kInstallerPath]["drip"] = 0.25;
    server_->set_routes(routes);

    UpdaterSettings s = settings();
    s.download_rate_window = 2s;
    s.download_min_bytes_per_window = 64;
    test::FakeShell shell;
    const auto started = std::chrono::steady_clock::now();
    const auto install = on_pool([&] { return run_update_install(shell, s); });
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), "The update could not be installed: the server sent fewer than 64 bytes in 2 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "the download went on to its time limit";
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_TRUE(shell.exits().empty());
    EXPECT_FALSE(installer_ran());
}

TEST_F(UpdateNetworkTest, AVerifiedInstallerIsStartedAndTheApplicationEnds) {
    const std::string installer = installer_script();
    // Release downloads usually answer with a redirect to the file's storage.
    const std::string stored = "/storage/objects/7f3a?sig=abc";
    Json routes = release_routes(sign(key_, installer, false));
    routes[kInstallerPath] = Json{{"status", 302}, {"location", server_->url(stored)}};
    routes["/storage/objects/7f3a"] = file_route("installer", installer);
    server_->set_routes(routes);

    test::FakeShell shell;
    const auto install = on_pool([&] { return run_update_install(shell, settings()); });
    ASSERT_TRUE(install.ok()) << install.error();
    EXPECT_EQ(shell.exits(), std::vector<int>{0});

    const fs::path& path = install->installer;
    EXPECT_EQ(path.filename(), "quenby_0.2.0_amd64.run");
    EXPECT_TRUE(fs::equivalent(path.parent_path().parent_path(), root() / "tmp"));
    struct stat folder{};
    ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(read(path), installer);

    // The started installer records its path and that it got no arguments.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!installer_ran() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(installer_ran());
    EXPECT_EQ(read(root() / "installer-ran"), path.string() + " 0\n");

    const auto downloads = requests_for(kInstallerPath);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(downloads[0]["headers"]["user-agent"], "Quenby/0.1.3");
    // Beside Accept and the user agent, only what HTTP itself needs.
    std::set<std::string> names;
    for (const auto& [name, value] : downloads[0]["headers"].items()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept", "connection", "accept-encoding",
                                            "accept-language"}));
    EXPECT_EQ(requests_for(stored).size(), 1u);
}

// Another user who may rename entries of the temporary folder (a folder that user made, as
// `mkdir -p /tmp/$USER` leaves one made first by someone else, or one open to all without the
// sticky bit) swaps the update's folder for one of their own while the installer downloads. Only
// the verified installer ever starts: the download goes where no other user can change a folder
// on its path (here the user's cache folder), and it is that file which starts.
TEST_F(UpdateNetworkTest, AnotherUserCannotSwapTheInstaller) {
    constexpr uid_t kOtherUid = 65534;
    if (::geteuid() != 0) GTEST_SKIP() << "no right to run a process as another user";
    const std::size_t half = 1 << 20;
    const std::string installer = installer_script() + "# " + std::string(2 * half, 'x') + "\n";
    const std::string file_name = "quenby_0.2.0_amd64.run";
    const fs::path go_on = root() / "go-on";
    Json routes = release_routes(sign(key_, installer, false));
    routes[kInstallerPath] = file_route("installer", installer);
    routes[kInstallerPath]["pause_after"] = half;
    routes[kInstallerPath]["pause_until"] = go_on.string();
    server_->set_routes(routes);

    // Folders the other user can reach (the test's own are for this user alone).
    std::string pattern = "/tmp/quenby-update-users-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path shared(pattern);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    const fs::path evil_ran = root() / "evil-ran";
    const std::string evil = "#!/bin/sh\necho \"EVIL ran as uid $(id -u)\" > '" + evil_ran.string() + "'\n";
    const char* cache_before = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> saved_cache = cache_before ? std::optional<std::string>(cache_before) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } const restore{[&] {
        if (saved_cache) {
            ::setenv("XDG_CACHE_HOME", saved_cache->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        std::error_code ignored;
        fs::remove_all(shared, ignored);
    }};

    struct Case {
        std::string name;
        uid_t owner;
    };
    const std::vector<Case> cases{{"made by another user", kOtherUid}, {"open to all, not sticky", ::geteuid()}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path tmp = shared / ("tmp-" + std::to_string(i));
        const fs::path go = shared / ("go-" + std::to_string(i));
        ASSERT_TRUE(fs::create_directory(tmp));
        if (::chown(tmp.c_str(), c.owner, c.owner) != 0) GTEST_SKIP() << "no other user id here: " << std::strerror(errno);
        ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        fs::remove(go_on);

        const std::vector<std::string> args{QUENBY_SWAP_FOLDER, std::to_string(kOtherUid), go.string(), tmp.string(),
                                            "quenby-update-", file_name, evil};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t swapper = ::fork();
        if (swapper == 0) {
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        ASSERT_GT(swapper, 0);

        test::FakeShell shell;
        std::promise<Result<InstallerStarted>> done;
        auto result = done.get_future();
        pool_.start([&] { done.set_value(run_update_install(shell, settings())); });

        // The download is under way, held with its first half in the file, wherever that is.
        bool held = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!held && std::chrono::steady_clock::now() < deadline) {
            for (const fs::path& place : {tmp, root() / "cache"}) {
                std::error_code ec;
                for (auto it = fs::recursive_directory_iterator(place, ec); !ec && it != fs::recursive_directory_iterator();
                     it.increment(ec)) {
                    if (it->is_regular_file(ec) && it->path().filename() == file_name && fs::file_size(it->path(), ec) == half) {
                        held = true;
                    }
                }
            }
            if (!held) std::this_thread::sleep_for(20ms);
        }
        // The other user swaps what they can reach, then the server goes on.
        write(go, "");
        int status = 0;
        ::waitpid(swapper, &status, 0);
        write(go_on, "");
        const auto install = result.get();
        ASSERT_TRUE(held) << c.name << ": the download never showed";
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to run a process as another user";
        ASSERT_NE(WEXITSTATUS(status), 1) << c.name << ": the swap itself failed";

        if (install.ok()) {
            const auto ran_by = std::chrono::steady_clock::now() + 60s;
            while (!installer_ran() && !fs::exists(evil_ran) && std::chrono::steady_clock::now() < ran_by) {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_FALSE(fs::exists(evil_ran)) << c.name << ": " << read(evil_ran);
        ASSERT_TRUE(install.ok()) << c.name << ": " << install.error();
        EXPECT_EQ(shell.exits(), std::vector<int>{0}) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 3) << c.name << ": the other user found the update's folder";
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(install->installer.parent_path().parent_path(), root() / "cache" / "quenby", ec))
            << c.name << ": " << install->installer;
        ASSERT_TRUE(installer_ran()) << c.name;
        EXPECT_EQ(read(root() / "installer-ran"), install->installer.string() + " 0\n") << c.name;

        fs::remove(root() / "installer-ran");
        fs::remove(evil_ran);
        fs::remove_all(install->installer.parent_path());
    }
}

// The application's shell without its window: the page's update commands and exit_app, run
// through the bridge as the dispatcher runs them (the update bodies on the blocking pool; the
// install holds the shell, which it asks to exit once the installer runs).
class UpdateShell final : public desktop::ShellCore {
public:
    explicit UpdateShell(UpdaterSettings settings) : settings_(std::move(settings)) {}
    MainWindow* main_window() override { return nullptr; }
    AppState* state() override { return nullptr; }

protected:
    void dispatch(std::string_view command, std::string_view, std::function<void(bool, std::string)> answer) override {
        if (command == "update_check") {
            run_blocking([settings = settings_, answer = std::move(answer)] {
                const Result<Json> checked = run_update_check(settings);
                answer(checked.ok(), checked ? store::write_json(*checked, store::JsonStyle::Compact) : checked.error());
            });
        } else if (command == "update_install") {
            run_blocking([&shell = *this, answer = std::move(answer)] {
                const auto started = run_update_install(shell, shell.settings_);
                if (!started) answer(false, started.error());
            });
        } else if (command == "exit_app") {
            answer(true, "null");
            exit(0);
        }
    }
    std::optional<std::string> show_file_dialog(const FileDialog&) override { return std::nullopt; }
    void end_network_work() override { end_all_requests(); }

private:
    UpdaterSettings settings_;
};

// Exit chosen while an update command waits for the network: the request is ended, the exit is
// prompt, the command answers nobody, nothing touches the shell or its bridge once they are gone
// (AddressSanitizer watches), and no installer starts. The exit ends the process's network work
// for good, so each command has a test (a process) of its own.
class ExitWhileInFlight : public UpdateNetworkTest {
protected:
    void exit_during(const std::string& command, UpdaterSettings s, const std::function<bool()>& in_flight) {
        s.manifest_timeout = 20s;
        s.download_timeout = 20s;
        s.idle_timeout = 20s;
        auto shell = std::make_unique<UpdateShell>(s);
        QSignalSpy replies(shell->bridge(), &desktop::Bridge::reply);

        shell->bridge()->invoke(1, QString::fromStdString(command), QStringLiteral("{}"));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!in_flight() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(in_flight());

        // The page's exit_app, then the application's own end: the loop returns, the tasks end,
        // the shell goes, and last the application object waits for Qt's pool.
        shell->bridge()->invoke(2, QStringLiteral("exit_app"), QStringLiteral("{}"));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(QCoreApplication::exec(), 0);
        shell->end_tasks();
        shell.reset();
        const qint64 ended = timer.elapsed();
        QThreadPool::globalInstance()->waitForDone();

        EXPECT_LT(ended, 10000) << "the exit waited for the request's own time limit";
        ASSERT_EQ(replies.count(), 1);
        EXPECT_EQ(replies[0][0].toInt(), 2);  // exit_app's answer, and no other
        EXPECT_TRUE(temp_entries().empty());
        EXPECT_FALSE(installer_ran());
    }
};

TEST_F(ExitWhileInFlight, ACheckAgainstASilentServer) {
    // A server that takes the connection and never says a word.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    UpdaterSettings s = settings();
    s.endpoint = "https://127.0.0.1:" + std::to_string(silent.serverPort()) + kManifestPath;
    exit_during("update_check", s, [&] { return silent.hasPendingConnections() || silent.waitForNewConnection(100); });
}

TEST_F(ExitWhileInFlight, AnInstallWhoseDownloadIsUnderWay) {
    const std::string installer = installer_script();
    Json routes = release_routes(sign(key_, installer, false));
    // The server holds the verified installer back for a while.
    routes[kInstallerPath] = file_route("installer", installer);
    routes[kInstallerPath]["delay"] = 8;
    server_->set_routes(routes);
    exit_during("update_install", settings(), [&] { return !requests_for(kInstallerPath).empty(); });
}

}  // namespace
}  // namespace quenby::update
