// Small POSIX helpers shared by the parts that write files or report to standard error.
#pragma once

#include <string>
#include <string_view>

namespace quenby {

// Writes every byte to the descriptor, going on after interruptions. 0, or the errno value.
int write_all(int fd, std::string_view bytes);

// One line on the standard error stream, written in one piece: the sentence, then the error.
void report_error_line(std::string_view sentence, std::string_view error);

}  // namespace quenby
