// Times the reading of the data files at start-up (the settings, then what the page asks for
// first: accounts, contacts, messages, call log) and the peak memory it takes, with a data
// folder of ordinary files against one where a file is 50 MiB of unterminated nesting, and
// against a genuine 50 MB call log. Each case runs in a process of its own, so that its peak
// memory is its own. Build it without sanitizers for figures that mean something:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUENBY_SANITIZE=OFF ...
//   cmake --build build/bench --target data_files_bench && build/bench/bench/data_files_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_config.h"
#include "store/accounts.h"
#include "store/history.h"
#include "store/settings.h"

namespace fs = std::filesystem;
namespace store = quenby::store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHuge = 50u << 20;
constexpr int kRounds = 5;

const char* const kFiles[] = {"settings.json", "accounts.json", "contacts.json", "messages.json", "call-log.json"};

std::string ordinary(const std::string& name) {
    if (name == "settings.json") return R"({"ice": true, "codecs": ["opus/48000/2"], "shortcuts": []})";
    if (name == "accounts.json") {
        return R"([{"displayName":"A","username":"a","domain":"example.org","transport":"udp"}])";
    }
    if (name == "contacts.json") return R"([{"name":"Bob","number":"1002"}])";
    if (name == "messages.json") return R"([{"peer":"sip:b@example.org","outgoing":true,"text":"hi","at":1}])";
    return R"([{"remote":"sip:b@example.org","direction":"in","startedAt":1,"answered":true,"durationSecs":3}])";
}

std::string genuine_call_log(std::size_t at_least) {
    std::string text = "[";
    for (std::uint64_t i = 0; text.size() < at_least; ++i) {
        if (i > 0) text += ",\n  ";
        text += R"({"remote": "sip:)" + std::to_string(1000 + i) + R"(@example.org", "direction": ")" +
                (i % 2 ? "in" : "out") + R"(", "startedAt": )" + std::to_string(1700000000000 + i) +
                R"(, "answered": true, "durationSecs": )" + std::to_string(i % 600) + "}";
    }
    return text + "]";
}

struct Case {
    std::string name;
    std::string file;       // the file that is not ordinary, or empty
    std::string (*text)();  // its content, made only while it is planted
};

struct Figures {
    double millis;
    double peak_mib;
};

// Plants the folder, then reads it in a child process: its time and peak resident memory.
Figures run(const fs::path& root, const Case& c) {
    const fs::path folder = root / "data" / quenby::config::kAppIdentifier;
    fs::remove_all(root / "data");
    fs::create_directories(folder);
    // The text is freed before the child starts, so that it does not count in the child's memory.
    for (const char* name : kFiles) {
        std::ofstream(folder / name, std::ios::binary) << (c.file == name ? c.text() : ordinary(name));
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        const auto start = Clock::now();
        const store::Settings settings = store::load_settings();
        const auto accounts = store::load_accounts();
        const auto contacts = store::load_contacts();
        const auto messages = store::load_messages();
        const auto calls = store::load_call_log();
        const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const std::size_t taken = accounts.size() + contacts.size() + (messages ? messages->size() : 0) +
                                  (calls ? calls->size() : 0) + (settings.ice ? 1 : 0);
        if (::write(pipe_fds[1], &millis, sizeof millis) != sizeof millis) ::_exit(2);
        ::_exit(taken > 0 ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    double millis = 0;
    if (::read(pipe_fds[0], &millis, sizeof millis) != sizeof millis) std::abort();
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return {millis, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quenby-data-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;

    std::vector<Case> cases{{"ordinary files", "", nullptr}};
    const auto nested = [] { return std::string(kHuge, '['); };
    for (const char* name : kFiles) cases.push_back({std::string(name) + " 50 MiB nested", name, nested});
    cases.push_back({"call-log.json 50 MB genuine", "call-log.json", [] { return genuine_call_log(kHuge); }});

    std::printf("%-34s %12s %14s\n", "data folder", "time (ms)", "peak (MiB)");
    double base_peak = 0;
    for (const Case& c : cases) {
        std::vector<Figures> rounds;
        for (int i = 0; i < kRounds; ++i) rounds.push_back(run(root, c));
        std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.millis < b.millis; });
        const Figures median = rounds[kRounds / 2];
        if (c.file.empty()) base_peak = median.peak_mib;
        std::printf("%-34s %12.1f %8.1f (%+.1f)\n", c.name.c_str(), median.millis, median.peak_mib,
                    median.peak_mib - base_peak);
    }
    fs::remove_all(root);
    return 0;
}
