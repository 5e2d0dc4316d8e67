/*
 * Finds the running executable's path by reading the /proc/self/exe link.
 */
#include "platform/self_exe.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace quenby::platform {

Result<std::string> executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return Error{errno_text(errno)};
        // A length equal to the buffer's size may be a cut-off target, since readlink truncates
        // silently; the buffer doubles and the link is read again.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quenby::platform
