// The memory that update_install takes while it downloads, against a release server on
// 127.0.0.1 (tests/update/https_server.py): signed installers of 64 MiB and of 512 MiB (the
// download limit, kMaxInstallerBytes) that are downloaded, verified and started, and a body
// without end that the limit stops; and the memory that update_check and update_install take
// against answers whose head has no end (header lines without end, one header line without end,
// a status line without end, a chunk-size line without end), with what the server managed to
// send before the request ended (it stops at 256 MiB). Each case runs in a process of its own,
// which first installs a small release once
// (so that TLS, the network layer and process start-up are loaded), takes its resident memory as
// the idle figure, resets its peak and then runs the case; the peak (VmHWM) and the highest of
// samples every 5 ms are set against the idle figure. An installer with a legacy signature (which
// signs the file itself, not its digest) is checked from the file mapped into memory: its pages
// count as resident while they are read.
//
// Build it without sanitizers for figures that mean something, and run it inside the test
// sandbox (loopback only):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUENBY_SANITIZE=OFF ...
//   cmake --build build/bench --target update_bench
//   scripts/test-sandbox.sh build/bench/bench/update_bench
// It needs about 600 MiB free in its temporary folder; the installers are sparse files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_shell.h"
#include "https_fixture.h"
#include "update/https_fetch.h"
#include "update/update_commands.h"
#include "update/updater.h"

namespace fs = std::filesystem;
namespace test = quenby::test;
namespace update = quenby::update;
using quenby::store::Json;
using namespace std::chrono_literals;

namespace {

struct Case {
    Case(std::string case_name, std::string path, bool for_check = false, fs::path record_file = {})
        : name(std::move(case_name)), manifest_path(std::move(path)), check(for_check), record(std::move(record_file)) {}

    std::string name;
    std::string manifest_path;
    bool check;       // update_check instead of update_install
    fs::path record;  // where the server writes how much of an endless head it sent
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

bool minisign(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUENBY_MINISIGN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_quietly(argv);
}

// A shell script that ends at once, padded with zeros (a hole) to `size` bytes, and its signature
// (pre-hashed, as minisign makes them, unless `legacy`).
std::string make_installer(const fs::path& file, std::size_t size, const fs::path& secret_key, bool legacy = false) {
    test::write_file(file, "#!/bin/sh\nexit 0\n");
    fs::resize_file(file, size);
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", secret_key, "-m", file, "-x", signature, "-t", "bench"};
    if (legacy) args.emplace_back("-l");
    if (!minisign(args)) {
        std::fprintf(stderr, "minisign could not sign %s\n", file.c_str());
        std::exit(1);
    }
    return test::read_file(signature);
}

Json manifest(const std::string& url, const std::string& signature) {
    Json platform = Json::object();
    platform["url"] = url;
    platform["signature"] = signature;
    Json json = Json::object();
    json["version"] = "0.2.0";
    json["notes"] = "bench";
    json["platforms"] = Json::object();
    json["platforms"][std::string(update::kPlatformKey)] = platform;
    return json;
}

quenby::Result<update::InstallerStarted> install(const update::UpdaterSettings& settings) {
    test::FakeShell shell;
    std::promise<quenby::Result<update::InstallerStarted>> done;
    auto result = done.get_future();
    QThreadPool::globalInstance()->start([&] { done.set_value(update::run_update_install(shell, settings)); });
    return result.get();
}

quenby::Result<Json> check(const update::UpdaterSettings& settings) {
    std::promise<quenby::Result<Json>> done;
    auto result = done.get_future();
    QThreadPool::globalInstance()->start([&] { done.set_value(update::run_update_check(settings)); });
    return result.get();
}

// One case in this process: warm up, then measure.
int run_case(const test::HttpsServer& server, const fs::path& authority, const fs::path& public_key,
             const fs::path& temp, const Case& warm_up, const Case& measured) {
    int argc = 1;
    char name[] = "update_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    if (!update::trust_only_for_tests(test::read_file(authority)).ok()) return 1;

    update::UpdaterSettings settings;
    settings.public_key = test::read_file(public_key);
    settings.endpoint = server.url(warm_up.manifest_path);
    if (const auto warm = install(settings); !warm) {
        std::fprintf(stderr, "the warm-up install failed: %s\n", warm.error().c_str());
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    const long idle = status_kib("VmRSS");
    // Writing 5 to clear_refs resets the peak resident size to the current one.
    { std::ofstream("/proc/self/clear_refs") << "5"; }

    std::atomic<bool> running{true};
    std::atomic<long> sampled{0};
    std::thread sampler([&] {
        while (running.load()) {
            const long now = status_kib("VmRSS");
            if (now > sampled.load()) sampled.store(now);
            std::this_thread::sleep_for(5ms);
        }
    });
    settings.endpoint = server.url(measured.manifest_path);
    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    if (measured.check) {
        const auto checked = check(settings);
        outcome = checked ? "checked" : checked.error();
    } else {
        const auto installed = install(settings);
        outcome = installed ? "installed and started" : installed.error();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    running.store(false);
    sampler.join();
    const long peak = status_kib("VmHWM");
    const long after = status_kib("VmRSS");

    // What the server sent of an endless head, once it has stopped.
    std::string sent;
    if (!measured.record.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!fs::exists(measured.record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        char text[64];
        std::snprintf(text, sizeof text, "  server sent %.1f MiB",
                      fs::exists(measured.record) ? std::stod(test::read_file(measured.record)) / 1048576.0 : -1.0);
        sent = text;
    }

    std::printf("%-26s idle %7.1f MiB  peak %7.1f MiB (+%6.1f)  sampled %7.1f MiB (+%6.1f)  after %7.1f MiB  %6.1f s%s  %s\n",
                measured.name.c_str(), mib(idle), mib(peak), mib(peak - idle), mib(sampled.load()),
                mib(sampled.load() - idle), mib(after), seconds, sent.c_str(), outcome.c_str());
    std::fflush(stdout);
    // The started installers end at once; their files go with the bench's folder.
    return 0;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenby-update-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root(pattern);

    test::TestPki pki(root / "pki");
    pki.make_authority("ca");
    pki.make_server("server", "ca", "IP:127.0.0.1");
    const fs::path public_key = root / "release.pub";
    const fs::path secret_key = root / "release.key";
    if (!fs::exists(pki.cert("server")) || !minisign({"-G", "-W", "-p", public_key, "-s", secret_key})) {
        std::fprintf(stderr, "the certificates or the key pair could not be made\n");
        return 1;
    }
    auto server = std::make_unique<test::HttpsServer>(root / "www", pki.cert("server"), pki.key("server"));
    if (!server->running()) return 1;

    Json routes = Json::object();
    const auto add = [&](const std::string& id, const Json& installer_route, const std::string& signature) {
        const std::string installer_path = "/download/" + id;
        routes[installer_path] = installer_route;
        routes["/manifest/" + id] = Json{{"text", manifest(server->url(installer_path), signature).dump()}};
        return "/manifest/" + id;
    };
    const auto file_route = [](const fs::path& file) { return Json{{"file", file.string()}}; };

    const fs::path small = root / "installer-small";
    const fs::path medium = root / "installer-64";
    const fs::path large = root / "installer-512";
    const fs::path legacy = root / "installer-64-legacy";
    const Case warm_up{"4 KiB", add("small", file_route(small), make_installer(small, 4096, secret_key))};
    const std::string small_signature = test::read_file(small.string() + ".minisig");
    std::vector<Case> cases{
        {"64 MiB, signed", add("64", file_route(medium), make_installer(medium, std::size_t{64} << 20, secret_key))},
        {"512 MiB, signed", add("512", file_route(large), make_installer(large, std::size_t{512} << 20, secret_key))},
        {"64 MiB, legacy signed",
         add("64-legacy", file_route(legacy), make_installer(legacy, std::size_t{64} << 20, secret_key, true))},
        {"without end", add("endless", Json{{"endless", true}}, make_installer(small, 4096, secret_key))},
    };
    // Heads without end: the manifest's for a check, the installer's for an install.
    for (const std::string kind : {"lines", "line", "status", "chunk"}) {
        for (const bool for_check : {true, false}) {
            const std::string id = "head-" + kind + (for_check ? "-check" : "-install");
            const fs::path record = root / ("sent-" + id);
            const Json endless{{"endless_head", kind}, {"head_limit", std::size_t{256} << 20}, {"record", record.string()}};
            std::string manifest_path = add(id, for_check ? file_route(small) : endless, small_signature);
            if (for_check) routes[manifest_path] = endless;
            const std::string name = std::string(for_check ? "check" : "install") + ", endless " + kind;
            cases.push_back(Case{name, manifest_path, for_check, record});
        }
    }
    server->set_routes(routes);

    std::printf("update_install and update_check against a local release server (limit %zu MiB)\n",
                update::kMaxInstallerBytes >> 20);
    for (const Case& c : cases) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) std::_Exit(run_case(*server, pki.cert("ca"), public_key, root / "tmp", warm_up, c));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-22s the case failed\n", c.name.c_str());
    }
    server.reset();
    fs::remove_all(root);
    return 0;
}
