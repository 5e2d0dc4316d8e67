// Small UTF-8 helpers for texts that cross from C buffers and from the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenby::utf8 {

// Decodes the sequence at text[i] into cp; returns its length, or 0 when it is not valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp);

void append(std::string& out, char32_t cp);

// Every maximal invalid subsequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

bool is_valid(std::string_view text);

// `text` made fit to show where a person reads it: invalid UTF-8 replaced by U+FFFD, control
// characters (C0, DEL and C1; the line feed kept when `keep_line_breaks`) and the characters
// that steer the direction of text (Unicode's Bidi_Control: U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) left out, and so are the invisible characters (U+200B to U+200D,
// U+2060, U+FEFF, the separators U+2028 and U+2029, and the tags U+E0000 to U+E007F); a text of
// more than `max_chars` characters is cut to that many, the last being "…".
std::string shown_text(std::string_view text, std::size_t max_chars, bool keep_line_breaks = false);

// Unicode's White_Space property: blank, tab, line breaks, no-break space, U+2000..U+200A, U+3000...
bool is_white_space(char32_t cp);

}  // namespace quenby::utf8
