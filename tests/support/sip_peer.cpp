/*
 * Finds free loopback ports, runs child processes and starts sipp scenarios for tests. Process
 * wraps fork, execvp and waitpid, with output sent to a log file. start_sipp builds on it: it
 * picks media ports with free_media_port, watches /proc through udp_ports_of until sipp has bound
 * them, and starts sipp again when a port was taken meanwhile. Sipp holds one scenario's
 * arguments, port and temporary folder and starts it through start_sipp. Every probe socket is
 * closed before returning, so a free port is only free at the moment of asking.
 */
#include "sip_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pjsua-lib/pjsua.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "event_log.h"

namespace quenby::test {

int free_port() {
    // The kernel picks a UDP port, the same number is tried for TCP, and it is returned only when
    // both binds succeed; up to 50 tries.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(udp);
            continue;
        }
        int port = ntohs(addr.sin_port);
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        bool tcp_free = ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(tcp);
        ::close(udp);
        if (tcp_free) return port;
    }
    throw std::runtime_error("no free port");
}

int free_media_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = free_port();
        // Only p and p + 2 are checked; a p above 65533 is skipped since p + 2 would be no port.
        if (port + 2 > 65535) continue;
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port + 2));
        const bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(udp);
        if (free) return port;
    }
    throw std::runtime_error("no free media port pair");
}

std::vector<int> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    // A socket's fd entry links to "socket:[inode]", and the digits between the brackets are kept;
    // errors, such as a process that has ended, just leave the set partial or empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    // Only the IPv4 table is read; its second field holds the local port in hex after the colon,
    // so ":1F90" gives 8080, and the tenth field is the inode matched against the set.
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (colon == std::string::npos || !inodes.count(inode)) continue;
        ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

int shim_udp_port() {
    pjsua_transport_id ids[8];
    unsigned count = 8;
    // Looks at most at the first eight transports and returns the first UDP one's port.
    if (pjsua_enum_transports(ids, &count) != PJ_SUCCESS) return -1;
    for (unsigned i = 0; i < count; ++i) {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(ids[i], &info) == PJ_SUCCESS && info.type == PJSIP_TRANSPORT_UDP) {
            return info.local_name.port;
        }
    }
    return -1;
}

Process::~Process() { kill(); }

void Process::start(const std::vector<std::string>& argv, const std::string& log_path) {
    log_path_ = log_path;
    // Reset so a new run never reports the previous run's exit code.
    exit_code_ = -1;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // In the child, stdout and stderr go to the log, truncated on each start, and stdin to
        // /dev/null so the program never waits for input.
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // execvp searches PATH; if it fails, _Exit(127) ends the child without running the
        // parent's atexit handlers.
        std::_Exit(127);
    }
    pid_ = pid;
}

void Process::reaped(int status) {
    pid_ = -1;
    // A death by signal gives -1, the same value wait() returns on timeout.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Process::ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    // WNOHANG makes this a non-blocking check; waitpid returns 0 while the child runs.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped(status);
    return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
    // An already reaped process returns its stored code at once; otherwise ended() is polled every
    // 20 ms until the deadline.
    if (pid_ <= 0) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) return exit_code_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Process::kill() {
    // SIGTERM first, then up to 50 checks 20 ms apart, about one second, before SIGKILL and a
    // blocking waitpid that always reaps.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped(status);
}

std::string Process::log() const { return read_file(log_path_); }

std::string read_file(const std::string& path) {
    // A missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place and
    // creates the folder.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

int start_sipp(Process& process, const std::function<std::vector<std::string>(int attempt)>& args,
               const std::string& log_path) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        const int media_port = free_media_port();
        auto argv = args(attempt);
        // "-mp" goes right after the program name: media port 40000 gives "sipp -mp 40000 -sf
        // ...", and the check below then looks for 40002.
        argv.insert(argv.begin() + 1, {"-mp", std::to_string(media_port)});
        process.start(argv, log_path);
        // sipp binds its SIP socket, then the audio and the video echo sockets, and only then
        // starts the scenario; a datagram sent to it from then on waits in its socket.
        const pid_t pid = process.pid();
        eventually(
            [&] {
                // Done when sipp has ended or holds a socket on media_port + 2, the one it binds
                // last.
                if (process.ended()) return true;
                const auto ports = udp_ports_of(pid);
                return std::find(ports.begin(), ports.end(), media_port + 2) != ports.end();
            },
            std::chrono::seconds(20));
        // A sipp still starting after that long is left to the test's own checks.
        if (!process.ended() || attempt == kAttempts) return media_port;
        // Reached only when sipp ended early with attempts left; the loop starts it again only
        // when its log shows a port clash, any other ending is left for the test to see.
        if (process.log().find("Address already in use") == std::string::npos) return media_port;
    }
}

Sipp::Sipp(std::string scenario, int port)
    : scenario_(std::move(scenario)), own_port_(port == 0), port_(port ? port : free_port()), dir_(temp_dir("sipp")) {}

std::vector<std::string> Sipp::base_args(int attempt) {
    // A SIP port chosen here that was taken meanwhile is chosen again.
    if (attempt > 1 && own_port_) port_ = free_port();
    // -m 1 limits sipp to one call, and -timeout 30s with -timeout_error ends it as failed after
    // 30 s; traces go to this object's folder.
    return {"sipp",          "-sf",       std::string(QUENBY_SIPP_SCENARIOS) + "/" + scenario_,
            "-i",            "127.0.0.1", "-p",
            std::to_string(port_), "-m", "1",
            "-nostdin",      "-trace_msg", "-message_file",
            dir_ + "/messages.log", "-trace_err", "-error_file",
            dir_ + "/errors.log", "-timeout", "30s",
            "-timeout_error"};
}

void Sipp::launch(const std::vector<std::string>& extra, const std::string& remote) {
    media_port_ = start_sipp(
        process_,
        [&](int attempt) {
            auto args = base_args(attempt);
            args.insert(args.end(), extra.begin(), extra.end());
            // The remote address goes last, after every option.
            if (!remote.empty()) args.push_back(remote);
            return args;
        },
        dir_ + "/sipp.log");
}

void Sipp::serve(const std::vector<std::string>& extra) { launch(extra, ""); }

void Sipp::call(int remote_port, const std::vector<std::string>& extra) {
    launch(extra, "127.0.0.1:" + std::to_string(remote_port));
}

std::string Sipp::uri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

std::string Sipp::messages() const { return read_file(dir_ + "/messages.log"); }

}  // namespace quenby::test
