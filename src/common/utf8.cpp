/*
 * Reads, writes and checks UTF-8 by hand, admitting only well-formed byte ranges, so overlong
 * forms, surrogates and values past U+10FFFF count as invalid. decode is the one validator:
 * sanitize, is_valid and shown_text walk a text by the lengths it returns. Where it returns 0,
 * sanitize asks invalid_length how many bytes one replacement covers.
 */
#include "common/utf8.h"

namespace quenby::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest valid prefix of a sequence at text[i] (at least 1), used to skip
// one maximal invalid subpart.
std::size_t invalid_length(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = s[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // Only the second byte gets narrowed bounds: after E0 it must be A0 to BF (lower is
        // overlong), after ED 80 to 9F (higher is a surrogate), after F0 90 to BF and after F4 80
        // to 8F, keeping four-byte values within U+10000 to U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t j = 1;
    // j stops at the first byte that does not fit, or at the text's end: E2 41 gives 1, so 41 is
    // read again as a character of its own, and E2 82 41 gives 2.
    for (; j <= need && i + j < text.size(); ++j) {
        const unsigned char cc = s[i + j];
        if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) break;
    }
    return j;
}

}  // namespace

// Takes the lead byte's payload bits and shifts in six bits per continuation byte: E2 82 AC gives
// 0x2, then 0x82, then 0x20AC, length 3. A sequence cut short by the text's end returns 0.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (i + j >= n) return 0;
        const unsigned char cc = s[i + j];
        if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return need + 1;
}

// Picks the length by cp's size and spreads its bits six at a time: 0xE9 gives C3 A9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Valid sequences are copied as they are; each invalid stretch becomes one replacement and moves
// on by invalid_length, at least one byte, so the loop always ends.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode(text, i, cp);
        if (length) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += invalid_length(text, i);
        }
    }
    return out;
}

// cut_at holds where the latest shown character began, so a shown character beyond max_chars makes
// the last kept one give way to the ellipsis: "abcd" with 3 gives "ab…", while "abc" stays whole.
// Left-out characters neither count nor cut; with max_chars 0 the result is empty, without
// ellipsis.
std::string shown_text(std::string_view text, std::size_t max_chars, bool keep_line_breaks) {
    const auto shown = [keep_line_breaks](char32_t cp) {
        if (cp == U'\n') return keep_line_breaks;
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                          (cp >= 0x2066 && cp <= 0x2069);
        // Characters that show nothing but can hide or split what a person reads: the zero-width
        // space, non-joiner and joiner, the word joiner, the byte-order mark (zero-width no-break
        // space), the line and paragraph separators, and the tag characters.
        const bool invisible = (cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || cp == 0xFEFF || cp == 0x2028 ||
                               cp == 0x2029 || (cp >= 0xE0000 && cp <= 0xE007F);
        return !control && !bidi && !invisible;
    };
    std::string out;
    std::size_t count = 0;
    std::size_t cut_at = 0;  // where the text ends when it must be cut: before its last character
    // Sanitized text never makes decode return 0, so the loop below always advances.
    const std::string clean = sanitize(text);
    char32_t cp;
    for (std::size_t i = 0; i < clean.size();) {
        const std::size_t length = decode(clean, i, cp);
        if (shown(cp)) {
            if (count == max_chars) {
                out.resize(cut_at);
                if (max_chars > 0) out += "\xE2\x80\xA6";  // …
                return out;
            }
            cut_at = out.size();
            out.append(clean, i, length);
            ++count;
        }
        i += length;
    }
    return out;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_valid(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode(text, i, cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace quenby::utf8
