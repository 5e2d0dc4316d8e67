// Times the engine against plain pjsua on loopback: calls until they are active, and four
// accounts registering at once until they are registered; then the shim's start-up and what
// the started stack costs while idle (wake-ups of its threads, CPU). Run it inside the test
// sandbox:
//   scripts/test-sandbox.sh build/test/bench/engine_bench
// "engine_bench startup" measures only start-up and idle.
#include <pjsua-lib/pjsua.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shim.h"
#include "sip_engine.h"
#include "sip_peer.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Measures latency of the engine against plain pjsua, and then the shim's start-up and idle cost.
// Each run starts its own Peers: two sipp processes, one answering calls and one acting as
// registrar. Callbacks on the SIP stack's threads record named times in a Moments, and the driver
// thread blocks on those names. Both runs do ten rounds of registering four accounts at once, then
// place calls one after another, each hung up before the next. The samples become median and p95
// figures, printed side by side with their ratios.
constexpr int kCalls = 100;
constexpr int kRegistrationRounds = 10;
// Each round registers all four users at once; on the engine side their ids are "user@domain" and
// on the pjsua side they are account indexes.
const char* const kUsers[] = {"a", "b", "c", "d"};

// Moments at which named things happened, waited on by the driver.
class Moments {
public:
    // Several marks under one key are all kept in the multimap; waiters are notified only after
    // the lock is released.
    void mark(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            moments_.emplace(key, Clock::now());
        }
        changed_.notify_all();
    }
    // Blocks up to 10 s and ends the whole process on timeout; it erases the entry it returns, so
    // each mark satisfies exactly one wait and a reused key can be waited on again.
    Clock::time_point wait(const std::string& key) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return moments_.count(key) != 0; })) {
            std::fprintf(stderr, "timed out waiting for %s\n", key.c_str());
            std::exit(1);
        }
        const auto found = moments_.find(key);
        const auto at = found->second;
        moments_.erase(found);
        return at;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::string, Clock::time_point> moments_;
};

// pjlib keeps a closed socket's slot for half a second before reusing it, and the media
// stack has 64 slots: calls placed back to back faster than that run out of them.
void pace() { std::this_thread::sleep_for(30ms); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median;
    double p95;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // Picks a sample by rounded rank: with 100 samples the median is index 49.5 + 0.5 = 50 and p95
    // is index 94.05 + 0.5, truncated to 94.
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.95)};
}

struct Peers {
    // Ports are chosen before sipp starts; the helper only reports a port free at that moment.
    int uas_port = quenby::test::free_port();
    int registrar_port = quenby::test::free_port();
    quenby::test::Process uas;
    quenby::test::Process registrar;
    Peers() {
        const std::string dir = quenby::test::temp_dir("bench");
        // Each peer on media ports of its own; start_sipp returns once it has bound them.
        quenby::test::start_sipp(
            uas,
            [&](int) {
                // The answering peer exits after kCalls calls, the same number both runs place.
                return std::vector<std::string>{"sipp", "-sf", std::string(QUENBY_BENCH_PEERS) + "/uas_answer.xml", "-i",
                                                "127.0.0.1", "-p", std::to_string(uas_port), "-m",
                                                std::to_string(kCalls), "-nostdin"};
            },
            dir + "/uas.log");
        quenby::test::start_sipp(
            registrar,
            [&](int) {
                // The registrar's limit of 100000 is set far above the 80 registrations of both
                // runs, so it stays up throughout.
                return std::vector<std::string>{"sipp", "-sf", std::string(QUENBY_SIPP_SCENARIOS) + "/engine_registrar.xml",
                                                "-i", "127.0.0.1", "-p", std::to_string(registrar_port), "-m", "100000",
                                                "-nostdin"};
            },
            dir + "/registrar.log");
    }
    // The domain carries the registrar's port, so every account registers against the local sipp.
    std::string domain() const { return "127.0.0.1:" + std::to_string(registrar_port); }
    std::string target() const { return "sip:bench@127.0.0.1:" + std::to_string(uas_port); }
};

struct Run {
    std::vector<double> calls;
    std::vector<double> registrations;
};

// ---------------------------------------------------------------- through the engine
Run run_engine() {
    Peers peers;
    Moments moments;
    // Its address is handed to shim_init as the callback's context and the sink is also given to
    // the engine, so both refer to this one object.
    static quenby::sip::EventSink sink;
    sink = [&](quenby::sip::SipEvent event) {
        if (auto* call = std::get_if<quenby::sip::CallEvent>(&event)) {
            if (call->state == quenby::sip::CallState::Active) moments.mark("active " + std::to_string(call->id));
            if (call->state == quenby::sip::CallState::Ended) moments.mark("ended " + std::to_string(call->id));
        } else if (auto* reg = std::get_if<quenby::sip::RegistrationEvent>(&event)) {
            if (std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "reg %s %d\n", reg->account.c_str(), int(reg->state));
            if (reg->state == quenby::sip::RegistrationState::Registered) moments.mark("registered " + reg->account);
            // An unregistration that names no account is ignored, since no wait could match it.
            if (reg->state == quenby::sip::RegistrationState::Unregistered && reg->account.empty() == false) {
                moments.mark("unregistered " + reg->account);
            }
        }
    };
    // Started with arguments other than the (0, 1) that run_startup uses for the application's own
    // start.
    if (shim_init(1, 0, &quenby::sip::on_shim_event, &sink) != 0) std::exit(1);
    quenby::sip::PjsipEngine engine(sink);
    Run run;

    for (int round = 0; round < kRegistrationRounds; ++round) {
        std::map<std::string, Clock::time_point> started;
        for (const char* user : kUsers) {
            quenby::store::AccountConfig account;
            account.username = user;
            account.domain = peers.domain();
            account.password = "secret";
            // The key matches the account field of RegistrationEvent, and the time is taken before
            // register_account so the call's own cost is counted.
            started[std::string(user) + "@" + peers.domain()] = Clock::now();
            if (!engine.register_account(account).ok()) std::exit(1);
        }
        // Waits run in map order rather than arrival order; each wait returns the recorded time,
        // so the order does not change the figures.
        for (const auto& [id, at] : started) run.registrations.push_back(ms(moments.wait("registered " + id) - at));
        // Unregistrations run one at a time and each is awaited, so the next round starts with no
        // account left.
        for (const auto& [id, at] : started) {
            (void)engine.unregister(id);
            (void)moments.wait("unregistered " + id);
        }
        std::this_thread::sleep_for(50ms);  // let the unregistrations finish on the wire
    }

    for (int i = 0; i < kCalls; ++i) {
        // The time includes make_call itself, up to the Active event.
        const auto start = Clock::now();
        auto call = engine.make_call(peers.target());
        if (!call.ok()) {
            std::fprintf(stderr, "call failed: %s\n", call.error().c_str());
            std::exit(1);
        }
        const std::string id = std::to_string(call.value());
        // The engine's call id is the key the sink uses for this call's events.
        run.calls.push_back(ms(moments.wait("active " + id) - start));
        (void)engine.hangup(static_cast<int>(call.value()));
        (void)moments.wait("ended " + id);
        pace();
    }
    engine.shutdown();
    return run;
}

// ---------------------------------------------------------------- plain pjsua
Moments* g_plain = nullptr;

// Runs on pjsua's threads; CONFIRMED is taken as the counterpart of the engine's Active state.
void plain_call_state(pjsua_call_id call_id, pjsip_event*) {
    pjsua_call_info info;
    if (pjsua_call_get_info(call_id, &info) != PJ_SUCCESS) return;
    if (info.state == PJSIP_INV_STATE_CONFIRMED) g_plain->mark("active " + std::to_string(call_id));
    if (info.state == PJSIP_INV_STATE_DISCONNECTED) g_plain->mark("ended " + std::to_string(call_id));
}

void plain_reg_state(pjsua_acc_id acc_id) {
    pjsua_acc_info info;
    if (pjsua_acc_get_info(acc_id, &info) != PJ_SUCCESS) return;
    // Only a 2xx with a real positive expiry counts; deregistrations (expires 0) mark nothing,
    // which is why deletions below are not awaited.
    if (info.status / 100 == 2 && info.expires > 0 && info.expires != PJSIP_EXPIRES_NOT_SPECIFIED) {
        g_plain->mark("registered " + std::to_string(acc_id));
    }
}

Run run_plain() {
    Peers peers;
    Moments moments;
    // The pjsua callbacks carry no user data, so they reach this run's Moments through the global.
    g_plain = &moments;
    pjsua_create();
    pjsua_config config;
    pjsua_config_default(&config);
    // Four calls at once is enough, since only one call is ever up at a time.
    config.max_calls = 4;
    config.cb.on_call_state = &plain_call_state;
    config.cb.on_reg_state = &plain_reg_state;
    pjsua_logging_config logging;
    pjsua_logging_config_default(&logging);
    logging.level = 3;
    logging.console_level = 3;
    pjsua_init(&config, &logging, nullptr);
    pjsua_transport_config transport;
    pjsua_transport_config_default(&transport);
    pjsua_transport_id udp;
    pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &udp);
    pjsua_acc_id local;
    // A local account lets calls be placed without registering.
    pjsua_acc_add_local(udp, PJ_TRUE, &local);
    // No sound hardware is opened, so audio devices do not affect the timings.
    pjsua_set_null_snd_dev();
    pjsua_start();
    Run run;

    for (int round = 0; round < kRegistrationRounds; ++round) {
        std::vector<std::pair<pjsua_acc_id, Clock::time_point>> started;
        std::vector<std::string> texts;
        for (const char* user : kUsers) {
            const std::string id = "sip:" + std::string(user) + "@" + peers.domain();
            const std::string reg = "sip:" + peers.domain();
            pjsua_acc_config acc;
            pjsua_acc_config_default(&acc);
            acc.id = pj_str(const_cast<char*>(id.c_str()));
            acc.reg_uri = pj_str(const_cast<char*>(reg.c_str()));
            acc.cred_count = 1;
            acc.cred_info[0].realm = pj_str(const_cast<char*>("*"));
            acc.cred_info[0].scheme = pj_str(const_cast<char*>("digest"));
            acc.cred_info[0].username = pj_str(const_cast<char*>(user));
            acc.cred_info[0].data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
            acc.cred_info[0].data = pj_str(const_cast<char*>("secret"));
            pjsua_acc_id acc_id;
            // Taken just before pjsua_acc_add, matching where the engine run takes its time.
            const auto at = Clock::now();
            if (pjsua_acc_add(&acc, PJ_FALSE, &acc_id) != PJ_SUCCESS) std::exit(1);
            started.emplace_back(acc_id, at);
        }
        for (const auto& [acc_id, at] : started) {
            run.registrations.push_back(ms(moments.wait("registered " + std::to_string(acc_id)) - at));
        }
        // Deletion is not awaited; the 50 ms sleep stands in for the engine run's wait for
        // unregistration.
        for (const auto& [acc_id, at] : started) pjsua_acc_del(acc_id);
        std::this_thread::sleep_for(50ms);
    }

    const std::string target = peers.target();
    for (int i = 0; i < kCalls; ++i) {
        pj_str_t to = pj_str(const_cast<char*>(target.c_str()));
        const auto start = Clock::now();
        pjsua_call_id call_id;
        if (pjsua_call_make_call(local, &to, nullptr, nullptr, nullptr, &call_id) != PJ_SUCCESS) std::exit(1);
        const std::string id = std::to_string(call_id);
        run.calls.push_back(ms(moments.wait("active " + id) - start));
        pjsua_call_hangup(call_id, 0, nullptr, nullptr);
        (void)moments.wait("ended " + id);
        pace();
    }
    pjsua_destroy();
    return run;
}

void print(const char* what, const std::vector<double>& engine, const std::vector<double>& plain) {
    const Figures e = figures(engine);
    const Figures p = figures(plain);
    // A ratio above 1 means the engine is slower than plain pjsua at that figure.
    std::printf("%-36s %6zu  %9.2f %9.2f  %9.2f %9.2f  %6.2f %6.2f\n", what, engine.size(), e.median, e.p95,
                p.median, p.p95, e.median / p.median, e.p95 / p.p95);
}

// ---------------------------------------------------------------- start-up and idle
void null_event(const ShimEvent*, void*) {}

// Context switches of every thread of this process so far: each one a wake-up of a thread
// that had waited (voluntary) or was pre-empted.
long context_switches() {
    long total = 0;
    // Each entry under /proc/self/task is one live thread; threads that have already exited do not
    // count.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            long n = 0;
            // Both kinds are summed, so pre-emptions count along with wake-ups.
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1 ||
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
                total += n;
            }
        }
    }
    return total;
}

// The proportional set size of this process, in MiB.
double pss_mib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        long kib = 0;
        // Returns 0 if no Pss line is found, for example when the file cannot be read.
        if (std::sscanf(line.c_str(), "Pss: %ld kB", &kib) == 1) return static_cast<double>(kib) / 1024;
    }
    return 0;
}

double cpu_seconds() {
    timespec t{};
    // Process CPU time covers every thread, including the SIP stack's.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// shim_init as the application calls it (a sound device, TLS verified) and shim_shutdown,
// several times; then one start left idle for 10 s.
void run_startup() {
    constexpr int kStarts = 15;
    std::vector<double> starts;
    std::vector<double> stops;
    for (int i = 0; i < kStarts; ++i) {
        const auto at = Clock::now();
        // Only shim_init is inside this interval; shim_shutdown is timed on its own, from
        // "started" onward.
        if (shim_init(0, 1, &null_event, nullptr) != 0) std::exit(1);
        const auto started = Clock::now();
        shim_shutdown();
        starts.push_back(ms(started - at));
        stops.push_back(ms(Clock::now() - started));
    }
    const Figures start = figures(starts);
    const Figures stop = figures(stops);
    std::printf("\n%-36s %6s  %9s %9s\n", "milliseconds", "n", "p50", "p95");
    std::printf("%-36s %6d  %9.2f %9.2f\n", "shim_init (TLS verified)", kStarts, start.median, start.p95);
    std::printf("%-36s %6d  %9.2f %9.2f\n", "shim_shutdown", kStarts, stop.median, stop.p95);

    if (shim_init(0, 1, &null_event, nullptr) != 0) std::exit(1);
    // The 2 s pause lets start-up activity settle before the idle window opens.
    std::this_thread::sleep_for(2s);
    constexpr double kIdleSeconds = 10;
    const long switches = context_switches();
    const double cpu = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    // For example, 150 switches over the 10 s window give 15 wake-ups per second.
    const double wakeups = static_cast<double>(context_switches() - switches) / kIdleSeconds;
    // For example, 0.05 s of CPU in 10 s gives 0.5 % of a core.
    const double cpu_percent = (cpu_seconds() - cpu) / kIdleSeconds * 100;
    const double pss = pss_mib();
    shim_shutdown();
    std::printf("%-36s %9.1f\n", "idle: thread wake-ups per second", wakeups);
    std::printf("%-36s %9.3f\n", "idle: CPU, % of a core", cpu_percent);
    std::printf("%-36s %9.1f\n", "idle: PSS of the process, MiB", pss);
}

}  // namespace

int main(int argc, char** argv) {
    // "startup" skips the comparison runs and their sipp peers entirely.
    if (argc > 1 && std::strcmp(argv[1], "startup") == 0) {
        run_startup();
        return 0;
    }
    // The engine runs first and plain pjsua second; each starts fresh sipp peers on new ports.
    const Run engine = run_engine();
    const Run plain = run_plain();
    std::printf("\n%-36s %6s  %9s %9s  %9s %9s  %6s %6s\n", "milliseconds", "n", "engine p50", "p95",
                "pjsua p50", "p95", "x p50", "x p95");
    print("make_call -> active", engine.calls, plain.calls);
    print("register (4 at once) -> registered", engine.registrations, plain.registrations);
    // Start-up and idle are measured last, after both SIP stacks have been torn down.
    run_startup();
    return 0;
}
