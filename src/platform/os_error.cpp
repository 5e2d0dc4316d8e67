/*
 * Formats system and errno messages as "<message> (os error <code>)".
 */
#include "platform/os_error.h"

#include <cstring>
#include <system_error>

namespace quenby::platform {

std::string os_error_text(std::string_view message, int code) {
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

// The message comes from std::generic_category for that errno value.
std::string errno_text(int error_number) {
    return os_error_text(std::generic_category().message(error_number), error_number);
}

}  // namespace quenby::platform
