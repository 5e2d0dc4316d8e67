// Events, waits on several handles, critical sections and interlocked words, in the shape
// of the Windows calls that the audio driver makes.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/win_types.h"

namespace quenby::platform {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// An unnamed event. manual_reset false: a wait that sees it signalled takes the signal.
// Returns null (and sets the last error) when it cannot be made.
HANDLE create_event(bool manual_reset, bool initial_state);
bool set_event(HANDLE event);
bool reset_event(HANDLE event);
// Closes the handle; every later use of it fails with ERROR_INVALID_HANDLE.
bool close_handle(HANDLE handle);

DWORD wait_for_single_object(HANDLE handle, DWORD timeout_ms);
// Waits until one of the handles is signalled (wait_all is not supported and fails).
// When several are signalled the lowest position wins. Returns WAIT_OBJECT_0 + position,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD wait_for_multiple_objects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms);

// The calling thread's last error, as set by the calls of this layer.
DWORD get_last_error();
void set_last_error(DWORD error);

// A recursive lock, as a critical section is.
struct CRITICAL_SECTION {
    std::recursive_mutex* mutex = nullptr;
};
void initialize_critical_section(CRITICAL_SECTION* section);
void enter_critical_section(CRITICAL_SECTION* section);
void leave_critical_section(CRITICAL_SECTION* section);
void delete_critical_section(CRITICAL_SECTION* section);

// Interlocked operations on a 32-bit word; each returns the word's previous value.
std::int32_t interlocked_exchange(std::atomic<std::int32_t>* target, std::int32_t value);
std::int32_t interlocked_compare_exchange(std::atomic<std::int32_t>* target, std::int32_t exchange,
                                          std::int32_t comparand);

namespace sim {
// Makes the next wait of the given thread fail with the given system error, once.
void fail_next_wait(DWORD thread_id, DWORD error);
}  // namespace sim

}  // namespace quenby::platform
