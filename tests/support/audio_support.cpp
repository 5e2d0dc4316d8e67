/*
 * Test helpers for the real media stack. Little-endian byte writers and readers back a WAV writer
 * and a chunk-walking WAV reader, and the resulting Wav measures loudness as root mean square over
 * time windows. Thin pjsua queries report device indexes, bridge connections and signal levels.
 * PjsuaApp forks the pjsua sample application with its standard input on a pipe and its output in
 * a log in a temporary directory. Tests wait for ready() before sending command() lines; quit()
 * reaps the child and sets pid_ to -1, so the destructor kills only a child not yet reaped.
 */
#include "audio_support.h"

#include <fcntl.h>
#include <pjsua-lib/pjsua.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "event_log.h"
#include "sip_peer.h"

namespace quenby::test {

namespace {

// Appends v least significant byte first, as RIFF stores its numbers; put32 does the same over
// four bytes.
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads four bytes from at as a little-endian value, starting at the highest byte so each shift
// moves earlier bytes up: bytes 10 00 00 00 give 16. It does no bounds check, so the caller must
// leave four bytes after at.
uint32_t get32(const std::string& data, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return v;
}

uint16_t get16(const std::string& data, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) |
                                 (static_cast<unsigned char>(data[at + 1]) << 8));
}

}  // namespace

// The temporary directory stays after return, and the overwrite flag 1 makes setenv replace a HOME
// already set.
std::string use_asoundrc(const std::string& config) {
    const std::string home = temp_dir("home");
    std::ofstream(home + "/.asoundrc") << config;
    ::setenv("HOME", home.c_str(), 1);
    return home;
}

int audio_device_index(const std::string& name) {
    // Devices whose info cannot be read are skipped rather than ending the search, and the first
    // exact name match wins.
    const int count = static_cast<int>(pjmedia_aud_dev_count());
    for (int i = 0; i < count; ++i) {
        pjmedia_aud_dev_info info;
        if (pjmedia_aud_dev_get_info(i, &info) != PJ_SUCCESS) continue;
        // strnlen bounds the name by its buffer, so a name without a terminator still compares
        // safely.
        if (std::string(info.name, strnlen(info.name, sizeof(info.name))) == name) return i;
    }
    return -1;
}

// A negative or unknown source counts as not connected; otherwise the sink must be among the
// source's listeners.
bool conf_connected(int source, int sink) {
    pjsua_conf_port_info info;
    if (source < 0 || pjsua_conf_get_port_info(source, &info) != PJ_SUCCESS) return false;
    for (unsigned i = 0; i < info.listener_cnt; ++i) {
        if (info.listeners[i] == sink) return true;
    }
    return false;
}

SignalLevels conf_levels(int slot) {
    unsigned tx = 0, rx = 0;
    // On any failure the default SignalLevels, with both fields -1, is returned.
    if (slot < 0 || pjsua_conf_get_signal_level(slot, &tx, &rx) != PJ_SUCCESS) return {};
    return {static_cast<int>(tx), static_cast<int>(rx)};
}

// Samples are interleaved, so dividing by channels gives frames and dividing by the rate gives
// seconds: 96000 samples in stereo at 48000 Hz make 1 s.
double Wav::seconds() const {
    if (!valid || clock_rate == 0 || channels == 0) return 0;
    return static_cast<double>(samples.size()) / channels / clock_rate;
}

double Wav::rms(double from, double to) const {
    if (!valid || samples.empty()) return 0;
    // Maps a time to a sample index on a frame boundary. The time is clamped into the file,
    // truncated to whole frames and multiplied by channels, so a window never splits a frame: at
    // 8000 Hz stereo, 0.5 s is frame 4000, index 8000.
    const auto index = [&](double t) {
        const double frame = std::clamp(t, 0.0, seconds()) * clock_rate;
        return std::min(samples.size(), static_cast<size_t>(frame) * channels);
    };
    const size_t begin = index(from);
    const size_t end = index(to);
    // A window that is empty or reversed after clamping, such as one wholly past the end, gives 0
    // instead of dividing by zero.
    if (end <= begin) return 0;
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

double Wav::loudest(double window) const {
    double best = 0;
    // Windows overlap, each starting a quarter window after the last: in a 1 s file with window
    // 0.4, they start at 0, 0.1 … 0.6. The 1e-9 slack keeps a last window that ends on the file's
    // end despite rounding in t. A window longer than the file tests nothing, so the result is 0.
    for (double t = 0; t + window <= seconds() + 1e-9; t += window / 4) best = std::max(best, rms(t, t + window));
    return best;
}

void write_tone_wav(const std::string& path, unsigned clock_rate, unsigned channels, double seconds,
                    double frequency, int amplitude) {
    // Frames are truncated: 0.5 s at 8000 Hz is 4000 frames, or 8000 data bytes in mono.
    const auto frames = static_cast<uint32_t>(seconds * clock_rate);
    const uint32_t data_size = frames * channels * 2;
    std::string out = "RIFF";
    // The RIFF size counts everything after its own field: the 4-byte WAVE tag, the 24-byte fmt
    // chunk and the 8-byte data header make 36, plus the samples.
    put32(out, 36 + data_size);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, static_cast<uint16_t>(channels));
    put32(out, clock_rate);
    // Byte rate and block align follow from 16-bit samples, which take two bytes per channel per
    // frame.
    put32(out, clock_rate * channels * 2);
    put16(out, static_cast<uint16_t>(channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, data_size);
    for (uint32_t i = 0; i < frames; ++i) {
        // The sine is computed once per frame and written alike to each channel, truncated to
        // int16 and stored as its two's-complement bits.
        const double value = amplitude * std::sin(2 * M_PI * frequency * i / clock_rate);
        for (unsigned c = 0; c < channels; ++c) put16(out, static_cast<uint16_t>(static_cast<int16_t>(value)));
    }
    std::ofstream(path, std::ios::binary) << out;
}

Wav read_wav(const std::string& path) {
    Wav wav;
    const std::string data = read_file(path);
    // Input shorter than the 12-byte RIFF header, or with other tags, returns the default Wav,
    // whose valid is false.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return wav;
    bool have_format = false;
    // Chunks are walked by their 8-byte headers (id, then size), so chunks before, between or
    // after fmt and data are stepped over.
    for (size_t at = 12; at + 8 <= data.size();) {
        const std::string id = data.substr(at, 4);
        const uint32_t size = get32(data, at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= data.size()) {
            // Only format 1 (PCM) with 16 bits per sample is accepted; any other format ends
            // reading with an invalid Wav.
            if (get16(data, body) != 1 || get16(data, body + 14) != 16) return wav;
            wav.channels = get16(data, body + 2);
            wav.clock_rate = get32(data, body + 4);
            have_format = true;
        } else if (id == "data" && have_format) {
            // A writer that was not closed leaves the size unset: such a file is no WAV.
            if (body + size > data.size()) return wav;
            // Halving the byte size drops an odd trailing byte.
            wav.samples.resize(size / 2);
            for (size_t i = 0; i < wav.samples.size(); ++i) {
                wav.samples[i] = static_cast<int16_t>(get16(data, body + 2 * i));
            }
            // valid needs nonzero channels and rate as the fmt chunk gave them.
            wav.valid = wav.channels > 0 && wav.clock_rate > 0;
            return wav;
        }
        // A chunk body of odd size is followed by a pad byte, hence size & 1: a 7-byte chunk at 12
        // moves the walk to 28.
        at = body + size + (size & 1);
    }
    return wav;
}

// Reads the kernel's UDP socket table, whose second field is the local address as hex IP:port, so
// port 5060 appears as 13C4.
bool udp_port_bound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

// Two ports come from free_port(), one for SIP and one for RTP, and dir_ holds both logs.
PjsuaApp::PjsuaApp(const std::vector<std::string>& options) : port_(free_port()), dir_(temp_dir("pjsua")) {
    std::vector<std::string> argv = {QUENBY_PJSUA_APP,
                                     "--null-audio",
                                     "--no-tcp",
                                     "--local-port=" + std::to_string(port_),
                                     "--ip-addr=127.0.0.1",
                                     "--bound-addr=127.0.0.1",
                                     "--rtp-port=" + std::to_string(free_port()),
                                     "--log-file=" + dir_ + "/pjsua.log",
                                     "--log-level=4",
                                     "--app-log-level=3"};
    argv.insert(argv.end(), options.begin(), options.end());

    // A console command written after the application died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program; dup2's copy on standard input
    // does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string output = dir_ + "/console.log";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, the read end becomes standard input and both original ends are closed, so only
    // the parent holds a writer and pjsua sees end of input when the parent closes it.
    if (pid == 0) {
        ::dup2(pipe_fds[0], STDIN_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // If the log cannot be opened, the child keeps the parent's output.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails. _Exit skips the atexit handlers and stream flushes copied
        // from the parent, and 127 is the shell's code for a command that could not run.
        std::_Exit(127);
    }
    ::close(pipe_fds[0]);
    // The parent keeps only the write end; with its read end closed, writes fail once the child is
    // gone.
    input_ = pipe_fds[1];
    pid_ = pid;
}

PjsuaApp::~PjsuaApp() {
    // Kills without asking; quit() is the orderly path and leaves pid_ at -1, so nothing is killed
    // here after it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
}

std::string PjsuaApp::uri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

bool PjsuaApp::ready(std::chrono::milliseconds timeout) const {
    // The SIP port opens before the application has started its stack: a request that comes
    // in between is refused ("Object is busy"). Its console prompt, which it flushes, comes
    // once it has started.
    return eventually(
        [&] { return udp_port_bound(port_) && read_file(dir_ + "/console.log").find(">>> ") != std::string::npos; },
        timeout);
}

void PjsuaApp::command(const std::string& line) {
    const std::string text = line + "\n";
    // A partial write counts as a failure too.
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to pjsua");
    }
}

int PjsuaApp::quit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    // command throws on a broken pipe, so a child that died before quit() shows up as an exception
    // rather than -1.
    command("q");
    int result = -1;
    const bool ended = eventually(
        [&] {
            int status = 0;
            // waitpid with WNOHANG returns 0 while the child runs, and only reaping it ends the
            // poll; a death by signal yields -1.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        timeout);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        result = -1;
    }
    // The child has been reaped whatever the outcome, so the destructor skips it.
    pid_ = -1;
    return result;
}

std::string PjsuaApp::log() const {
    // Console output comes first, then the library's own log.
    return read_file(dir_ + "/console.log") + read_file(dir_ + "/pjsua.log");
}

}  // namespace quenby::test
