#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace quenby::platform {

DWORD get_current_thread_id() {
    thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

bool set_current_thread_priority(int priority) {
    // A Linux thread has a nice value of its own; time-critical is the strongest one.
    const int nice_value = priority >= THREAD_PRIORITY_TIME_CRITICAL ? -20 : (priority > 0 ? -5 : 0);
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(get_current_thread_id()), nice_value) == 0;
}

DWORD get_tick_count() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace quenby::platform
