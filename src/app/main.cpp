// Quenby's entry point: the back end's run, which never returns.
#include <malloc.h>

#include <QCoreApplication>
#include <QTimer>

#include "lib/desktop/app.h"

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
    // glibc gives each thread that allocates an arena of its own, up to eight per core; the web
    // engine's and the SIP stack's many threads would each keep memory they freed there.
    mallopt(M_ARENA_MAX, 2);
    quenby::desktop::run(argc, argv);
}
