// Conversion of wide (UTF-16) text to the system's ANSI code page. On Linux the system's
// code page is UTF-8.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

namespace quenby::platform {

constexpr UINT32 CP_ACP = 0;

// Converts `length` units of `text` (-1: up to and including its terminating zero). With
// `out_size` 0 returns the bytes the conversion needs; else writes at most `out_size`
// bytes and returns how many, or 0 when they do not fit. Unpaired surrogates become U+FFFD.
int wide_char_to_multi_byte(UINT32 code_page, const WCHAR* text, int length, char* out, int out_size);

// The number of units of a zero-terminated wide text.
std::size_t wide_length(const WCHAR* text);

}  // namespace quenby::platform
