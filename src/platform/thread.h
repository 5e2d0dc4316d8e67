// Thread ids, thread priority and the millisecond tick count.
#pragma once

#include "platform/win_types.h"

namespace quenby::platform {

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// A number that names the calling thread while it lives; never 0.
DWORD get_current_thread_id();

// Raises or lowers the calling thread's priority. Returns false when the system refused.
bool set_current_thread_priority(int priority);

// Milliseconds since an arbitrary start, wrapping at 2^32.
DWORD get_tick_count();

}  // namespace quenby::platform
