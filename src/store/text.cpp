/*
 * Trims Unicode white space from both ends of a UTF-8 text by decoding characters forward from the
 * start and backward from the end, and writes failure lines to standard error.
 */
#include "store/text.h"

#include "common/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace quenby::store {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character at text[i] and its length; 0 for bytes that are no well-formed character
// (such bytes are never white space).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) { return utf8::decode(text, i, out); }

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t length = decode_at(text, begin, c);
        if (length == 0 || !is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // A character spans at most four bytes, so at most three continuation bytes are stepped
        // over, and never past begin.
        while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        char32_t c = 0;
        const std::size_t length = decode_at(text, start, c);
        // The decoded length must reach exactly to end, so a malformed tail such as a lone
        // continuation byte stops the trimming and is kept. For "a" followed by C2 A0 (no-break
        // space), start steps from 2 to 1, the length is 2, and end becomes 1.
        if (length != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void report_failure(std::string_view sentence, std::string_view error) {
    std::string line;
    line.reserve(sentence.size() + error.size() + 1);
    line.append(sentence).append(error).push_back('\n');
    std::size_t done = 0;
    // A partial write continues from where it stopped, and EINTR retries. Any other error, or a
    // write of zero bytes, drops the rest of the line.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace quenby::store
