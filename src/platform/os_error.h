// Operating-system error texts in one form: the system's message, then "(os error N)".
#pragma once

#include <string>
#include <string_view>

namespace quenby::platform {

// "<message> (os error <code>)".
std::string os_error_text(std::string_view message, int code);
// The C library's message for an errno value, in that form.
std::string errno_text(int error_number);

}  // namespace quenby::platform
