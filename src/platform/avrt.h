// Dynamic libraries and the Multimedia Class Scheduler (avrt.dll) that the audio thread
// joins for its scheduling.
#pragma once

#include "platform/win_types.h"

namespace quenby::platform {

struct Module;
using HMODULE = Module*;

// Loads a library by name; null (and the last error) when there is none.
HMODULE load_library(const char* name);
// A function of a loaded library by name; null when it has none.
void* get_proc_address(HMODULE module, const char* name);
bool free_library(HMODULE module);

// The scheduler's task registration of a thread.
struct MmcssTask;

// The functions that "avrt.dll" exports under these names:
// "AvSetMmThreadCharacteristicsW": joins the calling thread to a task ("Pro Audio",
// "Audio"); null when it cannot.
using AvSetMmThreadCharacteristicsW_fn = MmcssTask* (*)(const WCHAR* task_name, DWORD* task_index);
// "AvRevertMmThreadCharacteristics": gives the thread its former scheduling back.
using AvRevertMmThreadCharacteristics_fn = bool (*)(MmcssTask* task);

// Raises the calling thread to the scheduling that the simulated system's own audio
// threads use (the time-critical class when it cannot). For the simulated devices' clocks.
void raise_to_audio_scheduling();

namespace sim {
// Whether "avrt.dll" can be loaded (it can until a test says otherwise).
void set_mmcss_available(bool available);
}  // namespace sim

}  // namespace quenby::platform
