// Small POSIX helpers shared by the parts that write files or report to standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenby {

// Writes every byte to the descriptor, going on after interruptions. 0, or the errno value.
int write_all(int fd, std::string_view bytes);

// Writes what the descriptor takes at once and never waits for the rest: a pipe nobody reads, a
// terminal paused with Ctrl+S or a socket whose peer reads nothing gets what fits (perhaps
// nothing). For what is written on the way out, where a wait could keep the process for good.
// A reader that is gone costs no SIGPIPE. The number of bytes written.
std::size_t write_without_waiting(int fd, std::string_view bytes);

// One line on the standard error stream, written in one piece: the sentence, then the error.
void report_error_line(std::string_view sentence, std::string_view error);

}  // namespace quenby
