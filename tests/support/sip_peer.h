// Real SIP peers on loopback for tests: sipp scenarios and the pjsua sample application.
// Tests run inside a network namespace that holds only loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quenby::test {

// A free UDP port on 127.0.0.1 (also free for TCP at the moment of asking).
int free_port();

// A free UDP port p on 127.0.0.1 whose neighbour p + 2 is free too, at the moment of asking:
// sipp binds its media echo sockets there (audio at p, video at p + 2).
int free_media_port();

// The local UDP ports of the sockets the process holds.
std::vector<int> udp_ports_of(pid_t pid);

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
    // Whether the process has ended (reaps it; wait() then returns its exit code at once).
    bool ended();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const;

private:
    void reaped(int status);

    pid_t pid_ = -1;
    int exit_code_ = -1;
    std::string log_path_;
};

// Starts sipp with the arguments args(attempt) gives (attempt counts from 1), plus media echo
// ports of its own (sipp always opens them, at 6000 and 6002 unless told otherwise), and
// returns once sipp has bound them (or has ended). When another process took one of its ports
// before sipp could bind it (sipp then ends at once), starts it again on other ports. Returns
// sipp's audio echo port.
int start_sipp(Process& process, const std::function<std::vector<std::string>(int attempt)>& args,
               const std::string& log_path);

// One sipp scenario from tests/peers, started with start_sipp.
class Sipp {
public:
    // scenario: file name under tests/peers; port: sipp's own local port (0: a free one).
    explicit Sipp(std::string scenario, int port = 0);

    // Both start sipp and return once it has bound its sockets (or has ended).
    // As a server: waits for requests on its port.
    void serve(const std::vector<std::string>& extra = {});
    // As a client: sends to 127.0.0.1:remote_port.
    void call(int remote_port, const std::vector<std::string>& extra = {});

    int port() const { return port_; }
    // The port of sipp's audio echo (what its SDP offers as [media_port]).
    int media_port() const { return media_port_; }
    std::string uri(const std::string& user = "peer") const;
    // sipp's exit code: 0 when every call of the scenario passed.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return process_.wait(timeout); }
    std::string log() const { return process_.log(); }
    // The messages sipp exchanged (its -trace_msg file).
    std::string messages() const;

private:
    std::vector<std::string> base_args(int attempt);
    void launch(const std::vector<std::string>& extra, const std::string& remote);

    std::string scenario_;
    bool own_port_;  // the port was chosen here, not by the test
    int port_;
    int media_port_ = 0;
    std::string dir_;
    Process process_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);

// A fresh folder under the test's temporary folder.
std::string temp_dir(const std::string& prefix);

}  // namespace quenby::test
