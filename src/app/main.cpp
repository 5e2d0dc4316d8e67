// Quenby's entry point. For now it starts the SIP engine, keeps it running until the
// process is asked to stop, and shuts it down again.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "app_config.h"
#include "shim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void request_stop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", quenby::config::kProductName, quenby::config::kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--check") == 0) once = true;
    }

    const int status = shim_init(0, 0, nullptr, nullptr);
    if (status != 0) {
        char text[160];
        shim_strerror(status, text, sizeof(text));
        std::fprintf(stderr, "Could not start the SIP engine: %s\n", text);
        return 1;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    std::printf("%s %s is running (TLS %s); press Ctrl+C to stop.\n", quenby::config::kProductName,
                quenby::config::kVersion, shim_tls_available() ? "available" : "unavailable");
    std::fflush(stdout);
    while (!g_stop && !once) {
        struct timespec pause = {0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    shim_shutdown();
    return 0;
}
