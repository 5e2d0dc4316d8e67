/*
 * Converts UTF-16 text to UTF-8 in place of the ANSI code page conversion: wide_char_to_multi_byte
 * combines surrogate pairs into code points, encode writes each code point as one to four bytes,
 * and wide_length measures zero-terminated text.
 */
#include "platform/ansi.h"

namespace quenby::platform {

namespace {

// Writes `c` as UTF-8 and returns the byte count: U+00E9 gives 0xC3 0xA9.
int encode(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

std::size_t wide_length(const WCHAR* text) {
    std::size_t n = 0;
    if (text) {
        while (text[n]) ++n;
    }
    return n;
}

int wide_char_to_multi_byte(UINT32 code_page, const WCHAR* text, int length, char* out, int out_size) {
    // Another code page, null text, a negative out_size, or a null buffer with a nonzero size all
    // give 0.
    if (code_page != CP_ACP || !text || out_size < 0 || (out_size > 0 && !out)) return 0;
    // With -1 the terminator is included, so its zero byte is written and counted.
    const std::size_t units = length < 0 ? wide_length(text) + 1 : static_cast<std::size_t>(length);
    int written = 0;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one forms one code point: 0xD83D 0xDE00 becomes
        // U+1F600, four bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char bytes[4];
        const int n = encode(c, bytes);
        if (out_size > 0) {
            // When a code point does not fit, the result is 0, even though earlier bytes were
            // already written.
            if (written + n > out_size) return 0;
            for (int k = 0; k < n; ++k) out[written + k] = bytes[k];
        }
        written += n;
    }
    return written;
}

}  // namespace quenby::platform
