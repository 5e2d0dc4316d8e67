/*
 * Simulates per-thread COM initialisation with a thread-local nesting count and a process-wide
 * failure switch, and backs the task allocator with malloc and free.
 */
#include "platform/com.h"

#include <cstdlib>

namespace quenby::platform {

namespace {
thread_local int t_com_count = 0;
std::atomic<bool> g_com_fails{false};
}  // namespace

HRESULT co_initialize_ex(void*, DWORD model) {
    if (model != COINIT_MULTITHREADED) return E_INVALIDARG;
    if (g_com_fails.load()) return E_FAIL;
    // The count rises on S_FALSE too, so every successful call needs its own co_uninitialize.
    return t_com_count++ == 0 ? S_OK : S_FALSE;
}

void co_uninitialize() {
    if (t_com_count > 0) --t_com_count;
}

bool com_initialized() { return t_com_count > 0; }

// A zero-size request allocates one byte instead of relying on what malloc(0) returns.
void* co_task_mem_alloc(std::size_t size) { return std::malloc(size ? size : 1); }
void co_task_mem_free(void* memory) { std::free(memory); }

namespace sim {
void set_com_fails(bool fails) { g_com_fails = fails; }
}  // namespace sim

}  // namespace quenby::platform
