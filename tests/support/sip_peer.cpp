#include "sip_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pjsua-lib/pjsua.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quenby::test {

int free_port() {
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

int shim_udp_port() {
    pjsua_transport_id ids[8];
    unsigned count = 8;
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
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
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
        std::_Exit(127);
    }
    pid_ = pid;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Process::log() const { return read_file(log_path_); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

Sipp::Sipp(std::string scenario, int port)
    : scenario_(std::move(scenario)), port_(port ? port : free_port()), dir_(temp_dir("sipp")) {}

std::vector<std::string> Sipp::base_args() const {
    return {"sipp",          "-sf",       std::string(QUENBY_SIPP_SCENARIOS) + "/" + scenario_,
            "-i",            "127.0.0.1", "-p",
            std::to_string(port_), "-m", "1",
            "-nostdin",      "-trace_msg", "-message_file",
            dir_ + "/messages.log", "-trace_err", "-error_file",
            dir_ + "/errors.log", "-timeout", "30s",
            "-timeout_error"};
}

void Sipp::serve(const std::vector<std::string>& extra) {
    auto args = base_args();
    args.insert(args.end(), extra.begin(), extra.end());
    process_.start(args, dir_ + "/sipp.log");
    // sipp opens its socket at once; give it a moment before anyone sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Sipp::call(int remote_port, const std::vector<std::string>& extra) {
    auto args = base_args();
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1:" + std::to_string(remote_port));
    process_.start(args, dir_ + "/sipp.log");
}

std::string Sipp::uri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

std::string Sipp::messages() const { return read_file(dir_ + "/messages.log"); }

}  // namespace quenby::test
