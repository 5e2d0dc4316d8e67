/*
 * Answers load_library, get_proc_address and free_library for the name "avrt.dll" and its two task
 * functions, which move the calling thread to SCHED_FIFO at a priority chosen by task name and
 * later restore it. set_characteristics returns a heap MmcssTask holding the thread's previous
 * policy and parameters, and revert_characteristics reapplies and deletes it, so the two are
 * called on the same thread, in that order, once per task. sim::set_mmcss_available makes
 * load_library fail; raise_to_audio_scheduling raises the thread directly, falling back to
 * set_current_thread_priority.
 */
#include "platform/avrt.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/sync.h"
#include "platform/thread.h"

namespace quenby::platform {

struct Module {
    // Raised by load_library and lowered by free_library.
    std::atomic<int> refs;
};

struct MmcssTask {
    int policy;
    sched_param param;
};

namespace {

std::atomic<bool> g_mmcss_available{true};
Module g_avrt{0};

// The real-time priorities the tasks stand for: above every normal thread, well below the
// kernel's own.
int task_priority(const std::u16string& name) {
    // Zero marks an unknown task name, which set_characteristics rejects.
    if (name == u"Pro Audio") return 20;
    if (name == u"Audio") return 15;
    return 0;
}

MmcssTask* set_characteristics(const WCHAR* task_name, DWORD* task_index) {
    if (!task_name || !task_index) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int priority = task_priority(std::u16string(task_name));
    if (priority == 0) {
        set_last_error(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    auto* task = new MmcssTask;
    // Saves the thread's current policy first so revert_characteristics can restore it.
    if (pthread_getschedparam(pthread_self(), &task->policy, &task->param) != 0) {
        delete task;
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sched_param raised{};
    raised.sched_priority = priority;
    // SCHED_RESET_ON_FORK makes a child forked from this thread start under a normal policy.
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &raised);
    if (error != 0) {
        delete task;
        // The pthread error code, such as a missing privilege, becomes the last error as it is.
        set_last_error(static_cast<DWORD>(error));
        return nullptr;
    }
    *task_index = 1;
    return task;
}

bool revert_characteristics(MmcssTask* task) {
    if (!task) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The task is deleted whether or not the restore succeeds, so it must not be used again.
    const bool ok = pthread_setschedparam(pthread_self(), task->policy, &task->param) == 0;
    delete task;
    return ok;
}

}  // namespace

HMODULE load_library(const char* name) {
    if (name && std::strcmp(name, "avrt.dll") == 0 && g_mmcss_available.load()) {
        // Each successful load adds one reference; the handle is the address of g_avrt.
        ++g_avrt.refs;
        return &g_avrt;
    }
    set_last_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

void* get_proc_address(HMODULE module, const char* name) {
    if (module == &g_avrt && name) {
        if (std::strcmp(name, "AvSetMmThreadCharacteristicsW") == 0) {
            // The caller must cast the pointer back to the function's own signature before calling
            // it.
            return reinterpret_cast<void*>(&set_characteristics);
        }
        if (std::strcmp(name, "AvRevertMmThreadCharacteristics") == 0) {
            return reinterpret_cast<void*>(&revert_characteristics);
        }
    }
    set_last_error(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

bool free_library(HMODULE module) {
    if (module != &g_avrt) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    --g_avrt.refs;
    return true;
}

void raise_to_audio_scheduling() {
    sched_param raised{};
    raised.sched_priority = 25;
    // Priority 25, above both task priorities; if real-time scheduling is refused the thread gets
    // the time-critical priority instead.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &raised) != 0) {
        set_current_thread_priority(THREAD_PRIORITY_TIME_CRITICAL);
    }
}

namespace sim {
void set_mmcss_available(bool available) { g_mmcss_available = available; }
}  // namespace sim

}  // namespace quenby::platform
