// Audio helpers for tests that drive the real media stack: ALSA devices of the test's own,
// WAV files, and the pjsua sample application as a second phone on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenby::test {

// Gives this process an ALSA configuration of its own: a fresh HOME holding .asoundrc with
// the given text. Call before shim_init, which lists the devices. Returns the new HOME.
std::string use_asoundrc(const std::string& config);

// The ALSA devices the ringing and media tests share. ringnull takes any format, at once
// (ALSA's null plugin keeps no time); caponly only records; stereoonly opens both ways but
// refuses every channel count other than two.
inline constexpr const char* kTestDevices = R"(
pcm.ringnull { type null hint { show on description "Ring null" } }
pcm.caponly { type asym capture.pcm "null" hint { show on description "Capture only" } }
pcm.stereoonly {
  type multi
  slaves.a { pcm "null" channels 2 }
  bindings.0 { slave a channel 0 }
  bindings.1 { slave a channel 1 }
  hint { show on description "Stereo only" }
}
)";

// The pjmedia index of the audio device with that name, -1 when there is none. Needs the
// stack running.
int audio_device_index(const std::string& name);

// Whether the conference bridge sends from one slot to another.
bool conf_connected(int source, int sink);
// The signal levels (0..255) the bridge last saw of a slot: what it sends to the slot and
// what it takes from it. Both -1 when the slot does not exist.
struct SignalLevels {
    int to_port = -1;
    int from_port = -1;
};
SignalLevels conf_levels(int slot);

// A 16-bit PCM WAV file.
struct Wav {
    bool valid = false;
    unsigned clock_rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved

    double seconds() const;
    // Root mean square of the samples between two times in seconds (clamped to the file).
    double rms(double from, double to) const;
    // The loudest window of the given length, as its root mean square.
    double loudest(double window) const;
};

// Writes a sine tone, every channel alike.
void write_tone_wav(const std::string& path, unsigned clock_rate, unsigned channels, double seconds,
                    double frequency, int amplitude = 8000);
// Reads a WAV file written by pjmedia or write_tone_wav; `valid` is false when it is none.
Wav read_wav(const std::string& path);

// True when some socket of this network namespace is bound to the UDP port.
bool udp_port_bound(int port);

// The pjsua sample application with null audio on 127.0.0.1, fed commands through a pipe
// on its standard input (it quits when that input ends).
class PjsuaApp {
public:
    // options: further command-line options, e.g. --auto-answer=200, or a URI to call.
    explicit PjsuaApp(const std::vector<std::string>& options);
    PjsuaApp(const PjsuaApp&) = delete;
    PjsuaApp& operator=(const PjsuaApp&) = delete;
    ~PjsuaApp();

    int port() const { return port_; }
    std::string uri(const std::string& user = "peer") const;
    // Waits until it has started and its SIP port is open.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Types one line at its console.
    void command(const std::string& line);
    // Quits through its console, so that its recording is closed properly; kills it when it
    // does not end in time. Returns its exit code, -1 when it had to be killed.
    int quit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string log() const;

private:
    int port_;
    std::string dir_;
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace quenby::test
