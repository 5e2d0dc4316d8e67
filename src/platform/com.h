// COM as the audio driver uses it: per-thread initialisation, reference-counted objects and
// the task allocator that hands texts and formats to callers.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/win_types.h"

namespace quenby::platform {

constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD CLSCTX_ALL = 0x17;

// S_OK on the first call of a thread, S_FALSE on a later one (both need co_uninitialize).
HRESULT co_initialize_ex(void* reserved, DWORD model);
void co_uninitialize();
// Whether the calling thread has initialised COM.
bool com_initialized();

void* co_task_mem_alloc(std::size_t size);
void co_task_mem_free(void* memory);

// The base of every object the layer hands out: it ends when its last reference is released.
class IUnknown {
public:
    IUnknown() = default;
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    std::uint32_t AddRef() { return ++refs_; }
    std::uint32_t Release() {
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~IUnknown() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

// Releases an interface pointer when it is set and clears it.
template <typename T>
void safe_release(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

namespace sim {
// Makes co_initialize_ex fail (with E_FAIL) on every thread until switched back.
void set_com_fails(bool fails);
}  // namespace sim

}  // namespace quenby::platform
