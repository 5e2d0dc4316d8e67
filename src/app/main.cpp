// Quenby's entry point: the back end's run, which never returns.
#include <malloc.h>

#include <csignal>

#include <QCoreApplication>
#include <QTimer>

#include "common/output.h"
#include "lib/desktop/app.h"
#include "lib/desktop/quit_signals.h"

namespace {

// Start-up (the stack, the web engine, the page) frees MiBs that glibc keeps in its heaps for
// later; once it has settled, they go back to the system, once.
constexpr int kTrimAfterStartMs = 5000;

void trim_after_start() {
    QTimer::singleShot(kTrimAfterStartMs, [] { malloc_trim(0); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(trim_after_start)

int main(int argc, char** argv) {
    // A standard output or error whose reader has gone costs the lines written there, not the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // glibc gives each thread that allocates an arena of its own, up to eight per core; the web
    // engine's and the SIP stack's many threads would each keep memory they freed there.
    mallopt(M_ARENA_MAX, 2);
    // Before any other thread starts: every thread, the web engine's and the libraries' included,
    // writes its lines through the process's writer, and the quit signals reach the exit.
    quenby::output::start();
    quenby::desktop::catch_quit_signals();
    quenby::desktop::run(argc, argv);
}
