/*
 * Emulates Windows events, waits, critical sections and interlocked calls with standard C++
 * threads. A handle is the pointer to a heap KernelObject, and one global mutex guards every
 * event, the set of open handles and the injected wait failures. A waiting thread hangs its own
 * Waiter on each handle it waits for. set_event and close_handle notify those waiters, which then
 * rescan the handles under the lock. Failures go to a per-thread last-error value.
 */
#include "platform/sync.h"

#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quenby::platform {

// Every event lives under one lock; each waiting thread has a condition of its own on that
// lock, registered with the events it waits for, so that a signal wakes only its waiters.
struct Waiter {
    // The woken thread rechecks every handle itself, so a spurious wake only costs one more scan.
    std::condition_variable wake;
};

// Once the object is in g_live, its fields are touched only with g_lock held; waiters lists the
// stack Waiter of each thread now waiting on it.
struct KernelObject {
    bool manual_reset = false;
    bool signalled = false;
    std::vector<Waiter*> waiters;
};

namespace {

std::mutex g_lock;
std::unordered_set<KernelObject*> g_live;  // handles not yet closed
thread_local DWORD t_last_error = ERROR_SUCCESS;
std::unordered_map<DWORD, DWORD> g_failing_waits;  // thread id -> error of its next wait

// A null handle and a closed handle, which is no longer in g_live, both count as dead; callers
// must hold g_lock.
bool live(HANDLE handle) { return handle && g_live.count(handle) != 0; }

}  // namespace

DWORD get_last_error() { return t_last_error; }
void set_last_error(DWORD error) { t_last_error = error; }

HANDLE create_event(bool manual_reset, bool initial_state) {
    auto* event = new (std::nothrow) KernelObject;
    if (!event) {
        set_last_error(8);  // not enough memory
        return nullptr;
    }
    event->manual_reset = manual_reset;
    event->signalled = initial_state;
    std::lock_guard lock(g_lock);
    g_live.insert(event);
    return event;
}

bool set_event(HANDLE event) {
    std::lock_guard lock(g_lock);
    if (!live(event)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    event->signalled = true;
    // Wakes every waiter. For an auto-reset event the first of them to rescan clears signalled,
    // and the rest find it unsignalled and wait again.
    for (Waiter* waiter : event->waiters) waiter->wake.notify_one();
    return true;
}

bool reset_event(HANDLE event) {
    std::lock_guard lock(g_lock);
    if (!live(event)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    event->signalled = false;
    return true;
}

bool close_handle(HANDLE handle) {
    std::lock_guard lock(g_lock);
    if (!live(handle)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    g_live.erase(handle);
    // A thread still waiting on it sees the handle gone when it wakes.
    for (Waiter* waiter : handle->waiters) waiter->wake.notify_one();
    delete handle;
    return true;
}

DWORD wait_for_single_object(HANDLE handle, DWORD timeout_ms) {
    return wait_for_multiple_objects(1, &handle, false, timeout_ms);
}

DWORD wait_for_multiple_objects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || wait_all) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The deadline is fixed once, so waking and waiting again does not stretch the total time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Waiter waiter;
    std::unique_lock lock(g_lock);
    // An injected failure for this thread wins over every other check and is removed when used, so
    // only this one wait fails.
    if (!g_failing_waits.empty()) {
        const auto failing = g_failing_waits.find(get_current_thread_id());
        if (failing != g_failing_waits.end()) {
            set_last_error(failing->second);
            g_failing_waits.erase(failing);
            return WAIT_FAILED;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!live(handles[i])) {
            set_last_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // Registration comes only after every handle proved live, so an early failure leaves no
    // pointer to this stack Waiter behind.
    for (DWORD i = 0; i < count; ++i) handles[i]->waiters.push_back(&waiter);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        bool gone = false;
        bool found = false;
        // Scanning from position 0 and stopping at the first signalled handle makes the lowest
        // position win: with handles 0 and 2 signalled the result is WAIT_OBJECT_0 + 0.
        for (DWORD i = 0; i < count && !found; ++i) {
            if (!live(handles[i])) {
                gone = true;
                break;
            }
            if (handles[i]->signalled) {
                // An auto-reset event gives its signal to this one wait; a manual-reset event
                // stays signalled for every waiter.
                if (!handles[i]->manual_reset) handles[i]->signalled = false;
                result = WAIT_OBJECT_0 + i;
                found = true;
            }
        }
        if (gone) {
            set_last_error(ERROR_INVALID_HANDLE);
            result = WAIT_FAILED;
            break;
        }
        if (found) break;
        if (timeout_ms == INFINITE) {
            waiter.wake.wait(lock);
        } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a signal may have come with the time-out.
            bool any = false;
            // A handle found signalled at the deadline sends the loop round again, where the scan
            // takes it; otherwise the wait ends as WAIT_TIMEOUT.
            for (DWORD i = 0; i < count; ++i) any = any || (live(handles[i]) && handles[i]->signalled);
            if (!any) {
                result = WAIT_TIMEOUT;
                break;
            }
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!live(handles[i])) continue;  // a closed handle took its list with it
        auto& list = handles[i]->waiters;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == &waiter) {
                list.erase(it);
                break;
            }
        }
    }
    return result;
}

// A section must be initialized before it is entered and deleted only when no thread holds it;
// before initialize and after delete its pointer is null.
void initialize_critical_section(CRITICAL_SECTION* section) { section->mutex = new std::recursive_mutex; }
void enter_critical_section(CRITICAL_SECTION* section) { section->mutex->lock(); }
void leave_critical_section(CRITICAL_SECTION* section) { section->mutex->unlock(); }
void delete_critical_section(CRITICAL_SECTION* section) {
    delete section->mutex;
    section->mutex = nullptr;
}

std::int32_t interlocked_exchange(std::atomic<std::int32_t>* target, std::int32_t value) {
    return target->exchange(value, std::memory_order_seq_cst);
}

std::int32_t interlocked_compare_exchange(std::atomic<std::int32_t>* target, std::int32_t exchange,
                                          std::int32_t comparand) {
    target->compare_exchange_strong(comparand, exchange, std::memory_order_seq_cst);
    // On failure compare_exchange_strong writes the current value into comparand; on success
    // comparand already equals the previous value.
    return comparand;  // holds the previous value either way
}

namespace sim {
void fail_next_wait(DWORD thread_id, DWORD error) {
    std::lock_guard lock(g_lock);
    g_failing_waits[thread_id] = error;
}
}  // namespace sim

}  // namespace quenby::platform
