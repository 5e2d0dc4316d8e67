// JSON text as the data files, backups and the command channel use it.
//
// Records are turned into `Json` values (keys in the record's field order) and written with
// `write_json`, never with nlohmann's dump: the writer here keeps raw UTF-8, repairs bytes that
// are not UTF-8 instead of throwing, and writes every number in its shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/result.h"

namespace quenby::store {

using Json = nlohmann::ordered_json;

enum class JsonStyle {
    Indented,  // data files and backups: two blanks per level, no final newline
    Compact,   // command results and event payloads: no white space at all
};

// Writes `value` as JSON text. Strings escape only the quote, the backslash and the control
// characters; any byte sequence that is not UTF-8 is written as U+FFFD. Floats are written in
// their shortest round-trip form with a fraction or exponent ("1.0", "0.5", "1e+20"); a float
// that is not finite is written as null.
std::string write_json(const Json& value, JsonStyle style);

// Which repeated keys make a text unreadable when a record's rules skip unknown members
// whatever they hold: only the listed keys of the objects described are checked, and nothing
// below a key that is not listed is looked at.
struct KeyRules {
    struct Key {
        std::string_view name;
        // The rules of the objects in this key's value (the value itself, or the elements of an
        // array); none: the value holds no object the record reads.
        const KeyRules* inner = nullptr;
    };
    std::vector<Key> keys;
    // Every key of these objects, and of everything in them, is checked and nothing is
    // skipped: `keys` is not looked at.
    bool every_key = false;
};

// No bound on the nesting of a text.
inline constexpr std::size_t kUnboundedDepth = static_cast<std::size_t>(-1);

// Reads one JSON value from a whole text, strictly: nothing but blank, tab, carriage return and
// line feed may follow the value (a NUL byte is no end of the text), a key that occurs twice in
// one object fails the read, and so do an empty text, a leading byte-order mark and arrays and
// objects nested deeper than `max_depth` (a scalar is at depth 0). The text is read in one pass
// that builds the value as it goes, so a text nested too deep is refused on reaching the limit.
Result<Json> parse_json_text(std::string_view text, std::size_t max_depth = kUnboundedDepth);

// The same, except that a repeated key fails the read only where `rules` list it, and that a
// member the rules skip is left out of the value: it is neither built nor counted for the depth,
// whatever it holds.
Result<Json> parse_json_text(std::string_view text, const KeyRules& rules,
                             std::size_t max_depth = kUnboundedDepth);

// Whether the beginning of a text already nests deeper than `max_depth` in what `rules` (none:
// every key) read, so that the whole text is refused by parse_json_text whatever follows.
bool json_start_too_deep(std::string_view start, const KeyRules* rules, std::size_t max_depth);

// The JSON number for a 32-bit float: the double nearest to the float's shortest decimal form,
// so that the writer prints that same short form (0.1f gives 0.1, not 0.10000000149011612).
// The caller refuses floats that are not finite.
Json float_to_json(float value);

}  // namespace quenby::store
