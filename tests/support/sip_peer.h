// Real SIP peers on loopback for tests: sipp scenarios and the pjsua sample application.
// Tests run inside a network namespace that holds only loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenby::test {

// A free UDP port on 127.0.0.1 (also free for TCP at the moment of asking).
int free_port();

// The local UDP port of the shim's UDP transport (the first transport pjsua made).
int shim_udp_port();

// A child process started with arguments; killed when destroyed.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Starts the program with its output in log_path.
    void start(const std::vector<std::string>& argv, const std::string& log_path);
    // Waits for the process to end; returns its exit code, or -1 on timeout or signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void kill();
    bool running() const { return pid_ > 0; }
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// One sipp scenario from tests/peers.
class Sipp {
public:
    // scenario: file name under tests/peers; port: sipp's own local port (0: a free one).
    explicit Sipp(std::string scenario, int port = 0);

    // As a server: waits for requests on its port.
    void serve(const std::vector<std::string>& extra = {});
    // As a client: sends to 127.0.0.1:remote_port.
    void call(int remote_port, const std::vector<std::string>& extra = {});

    int port() const { return port_; }
    std::string uri(const std::string& user = "peer") const;
    // sipp's exit code: 0 when every call of the scenario passed.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return process_.wait(timeout); }
    std::string log() const { return process_.log(); }
    // The messages sipp exchanged (its -trace_msg file).
    std::string messages() const;

private:
    std::vector<std::string> base_args() const;

    std::string scenario_;
    int port_;
    std::string dir_;
    Process process_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);

// A fresh folder under the test's temporary folder.
std::string temp_dir(const std::string& prefix);

}  // namespace quenby::test
