// The full path of the running executable, as the kernel reports it.
#pragma once

#include <string>

#include "common/result.h"

namespace quenby::platform {

// Reads /proc/self/exe. Fails with the system's text when the link cannot be read.
Result<std::string> executable_path();

}  // namespace quenby::platform
