// Small text helpers shared by the stores and their callers.
#pragma once

#include <string_view>

namespace quenby::store {

// `text` without white space at either end, white space in the Unicode sense (the characters
// with the White_Space property: blank, tab, line breaks, no-break space, the typographic spaces
// U+2000 to U+200A, U+3000 and the like). Everything else, case included, is kept.
std::string_view trim_whitespace(std::string_view text);

// Writes `sentence` followed by `error` and a newline to the standard error stream as one line,
// in one write so that lines from several threads do not interleave.
void report_failure(std::string_view sentence, std::string_view error);

}  // namespace quenby::store
