/*
 * Turns a command-line argument into a dial target. The text is made valid UTF-8 and trimmed, then
 * split at its first colon into a scheme, matched without regard to ASCII case, and a rest. The
 * rest loses its leading slashes and has its percent escapes decoded, and is then either filtered
 * to a dial number or checked as a plain address.
 */
#include "lib/dial_link.h"

#include <cstddef>

#include "common/utf8.h"

namespace quenby {

namespace {

bool is_dial_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#'; }

bool is_address_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '@': case '.': case '-': case '_': case '+': case ':': case '*': case '#': return true;
        default: return false;
    }
}

// The value of one hex digit of either case, or -1, which `percent_decode` takes as no escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unicode white space removed at both ends of a text that is valid UTF-8.
std::string trim_white_space(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t length = utf8::decode(text, begin, cp);
        // A byte that does not decode ends the leading trim.
        if (length == 0 || !utf8::is_white_space(cp)) break;
        begin += length;
    }
    // Walk forward, remembering where the last non-blank character ended.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = utf8::decode(text, i, cp);
        // A byte that does not decode still moves the walk on by one, so the loop always ends.
        if (length == 0) length = 1;
        i += length;
        if (!utf8::is_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two more characters after it; one with fewer, or with a non-hex digit, is
        // kept as it is: "%2B1" gives "+1", while "%G1" stays "%G1".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8::sanitize(bytes);
}

}  // namespace

std::string filter_dial_number(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (is_dial_char(c)) digits.push_back(c);
    }
    return digits;
}

std::optional<std::string> parse_dial_link(std::string_view argument) {
    const std::string text = trim_white_space(utf8::sanitize(argument));
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;

    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string decoded = percent_decode(rest);

    if (scheme == "tel" || scheme == "callto") {
        // Escapes are decoded before the split, so an escaped ";" cuts the number too:
        // "tel:+1%20555-0100;ext=2" decodes to "+1 555-0100;ext=2" and gives "+15550100".
        std::string number = filter_dial_number(std::string_view(decoded).substr(0, decoded.find(';')));
        if (number.empty()) return std::nullopt;
        return number;
    }
    if (scheme == "sip" || scheme == "sips") {
        const std::string address = decoded.substr(0, decoded.find_first_of(";?"));
        if (address.empty() || address.size() > 128) return std::nullopt;
        for (char c : address) {
            if (!is_address_char(c)) return std::nullopt;
        }
        return address;
    }
    return std::nullopt;
}

}  // namespace quenby
