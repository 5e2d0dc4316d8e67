// The strict record reader behind every record of the stores: lenient about absence, strict
// about type. Members with unknown keys are skipped; a missing key takes its default unless it
// is required; a value of the wrong type, or an enumerated text outside its set (case counts),
// makes the whole record unreadable.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store::detail {

// Each taker stores the value in `out` and answers nullopt, or answers what it expected.
using Problem = std::optional<std::string>;

inline Problem take_text(const Json& value, std::string& out) {
    if (!value.is_string()) return "expected a string";
    out = value.get<std::string>();
    return std::nullopt;
}

inline Problem take_optional_text(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string()) return "expected a string or null";
    out = value.get<std::string>();
    return std::nullopt;
}

inline Problem take_flag(const Json& value, bool& out) {
    if (!value.is_boolean()) return "expected true or false";
    out = value.get<bool>();
    return std::nullopt;
}

// A non-negative whole number that fits 64 bits, written without fraction or exponent.
inline Problem take_u64(const Json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return std::nullopt;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::nullopt;
    }
    return "expected a non-negative whole number";
}

// Any JSON number, taken to the nearest 32-bit float; one that is not finite as a float (too
// large for one) is refused.
inline Problem take_finite_float(const Json& value, float& out) {
    if (!value.is_number()) return "expected a number";
    const double number = value.get<double>();
    // From here up, the nearest float is infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (!std::isfinite(number) || std::fabs(number) >= kOverflow) return "expected a finite number";
    out = static_cast<float>(number);
    return std::nullopt;
}

// An enumeration whose values are 0, 1, ... with `names` as their texts, in that order.
template <class Enum, std::size_t N>
Problem take_enum(const Json& value, const std::array<std::string_view, N>& names, Enum& out) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i) {
            if (text == names[i]) {
                out = static_cast<Enum>(i);
                return std::nullopt;
            }
        }
    }
    std::string expected = "expected one of";
    for (std::size_t i = 0; i < N; ++i) {
        expected += i == 0 ? " \"" : ", \"";
        expected.append(names[i]).append("\"");
    }
    return expected;
}

template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& value, Reader&& read) {
    if (!value.is_array()) return Error{"expected an array"};
    std::vector<T> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        Result<T> element = read(value[i]);
        if (!element) return Error{"[" + std::to_string(i) + "]: " + element.error()};
        list.push_back(std::move(element).value());
    }
    return list;
}

template <class T, class Reader>
Problem take_list(const Json& value, std::vector<T>& out, Reader&& read) {
    Result<std::vector<T>> list = read_list<T>(value, std::forward<Reader>(read));
    if (!list) return list.error();
    out = std::move(list).value();
    return std::nullopt;
}

template <class Record>
struct Field {
    std::string_view key;
    bool required;
    Problem (*take)(const Json& value, Record& record);
};

// Reads one object by its fields; `record` holds the defaults of the fields that may be missing.
// A failure's text names the key and what it needed ("micVolume: expected a number").
template <class Record, std::size_t N>
Result<Record> read_object(const Json& value, const std::array<Field<Record>, N>& fields,
                           Record record = {}) {
    if (!value.is_object()) return Error{"expected an object"};
    std::bitset<N> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (it.key() != fields[i].key) continue;
            if (Problem problem = fields[i].take(it.value(), record)) {
                // A list's problem names the element: "shortcuts[2]: action: ...".
                const bool in_list = problem->starts_with("[");
                return Error{std::string(fields[i].key) + (in_list ? "" : ": ") + *problem};
            }
            seen.set(i);
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen.test(i)) {
            return Error{std::string(fields[i].key) + ": missing"};
        }
    }
    return record;
}

}  // namespace quenby::store::detail
