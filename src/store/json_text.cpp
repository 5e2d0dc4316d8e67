#include "store/json_text.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace quenby::store {
namespace {

void append_escaped_code_unit(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        append_escaped_code_unit(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t length = utf8::decode(text, i, cp);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for one ill-formed byte
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

template <class Number>
void write_integer(std::string& out, Number value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // 24 characters hold every 64-bit integer
    out.append(buffer, end);
}

void write_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // the shortest form of a double fits in 32 characters
    const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    out += digits;
    // A float keeps a fraction, so that it reads back as a float: 1.0, not 1.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const Json& value, JsonStyle style, int depth) {
    const bool indented = style == JsonStyle::Indented;
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indented) newline(out, depth + 1);
                write_string(out, it.key());
                out += indented ? ": " : ":";
                write_value(out, it.value(), style, depth + 1);
            }
            if (indented) newline(out, depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                if (indented) newline(out, depth + 1);
                write_value(out, element, style, depth + 1);
            }
            if (indented) newline(out, depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            write_float(out, value.get<double>());
            return;
        case Json::value_t::null:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            return;
    }
}

// Reads the text in one pass and builds the value, failing on the first syntax error, on a key
// that occurs twice in one object where the rules check it, and on nesting deeper than the
// limit. A member that the rules skip is walked over without being built or counted: it leaves
// nothing behind, whatever it holds.
class RuledReader final : public nlohmann::json_sax<Json> {
public:
    // No rules: every key of every object is checked.
    RuledReader(const KeyRules* rules, std::size_t max_depth)
        : root_scope_{rules ? ruled(rules) : Scope{Scope::Strict, nullptr}}, max_depth_(max_depth) {}

    std::string problem;
    bool too_deep = false;  // the failure is the depth limit
    Json value;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool b) override { return put(Json(b)); }
    bool number_integer(number_integer_t n) override { return put(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return put(Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return put(Json(n)); }
    bool string(string_t& s) override { return put(Json(std::move(s))); }
    bool binary(binary_t&) override { return put(Json(nullptr)); }
    bool start_array(std::size_t) override { return open(Json::array(), false); }
    bool end_array() override { return close(); }
    bool start_object(std::size_t) override { return open(Json::object(), true); }
    bool end_object() override { return close(); }
    bool key(string_t& key) override {
        if (skipping_ > 0) return true;
        Frame& object = open_.back();
        object.member = Scope{Scope::Free, nullptr};
        object.unique = false;
        if (object.scope.kind == Scope::Free) {
            object.key = std::move(key);
            return true;
        }
        if (object.scope.kind == Scope::Ruled) {
            const KeyRules::Key* known = nullptr;
            for (const KeyRules::Key& rule : object.scope.rules->keys) {
                if (rule.name == key) {
                    known = &rule;
                    break;
                }
            }
            if (!known) {  // an unknown member is skipped whatever it holds
                skip_next_ = true;
                return true;
            }
            if (known->inner) object.member = ruled(known->inner);
        } else {
            object.member = Scope{Scope::Strict, nullptr};
        }
        if (!object.keys.insert(key)) {
            problem = "duplicate key \"" + key + "\"";
            return false;
        }
        object.unique = true;
        object.key = std::move(key);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
        problem = error.what();
        return false;
    }

private:
    // How the keys of the objects in one value are checked.
    struct Scope {
        enum Kind { Strict, Ruled, Free } kind;
        const KeyRules* rules;  // for Ruled
    };

    static Scope ruled(const KeyRules* rules) {
        return rules->every_key ? Scope{Scope::Strict, nullptr} : Scope{Scope::Ruled, rules};
    }

    // The keys of one open object: a short list searched in turn, a hash set once it grows.
    class Keys {
    public:
        bool insert(const std::string& key) {
            if (!many_.empty()) return many_.insert(key).second;
            for (const std::string& seen : few_) {
                if (seen == key) return false;
            }
            few_.push_back(key);
            if (few_.size() > 32) {
                many_.insert(few_.begin(), few_.end());
                few_.clear();
            }
            return true;
        }

    private:
        std::vector<std::string> few_;
        std::unordered_set<std::string> many_;
    };

    struct Frame {
        Json* container;
        bool is_object;
        Scope scope;   // of this object or array (an array hands it to its elements)
        Scope member;  // of the value after the object's latest key
        std::string key;      // the object's latest key
        bool unique = false;  // that key was checked and occurs once
        Keys keys;
    };

    // Places a value where the text has it; answers where it now is. A value of a skipped
    // member is not placed: nullptr.
    Json* place(Json&& element) {
        if (open_.empty()) {
            value = std::move(element);
            return &value;
        }
        Frame& parent = open_.back();
        if (!parent.is_object) {
            parent.container->push_back(std::move(element));
            return &parent.container->back();
        }
        auto& members = *parent.container->get_ptr<Json::object_t*>();
        if (parent.unique) {
            // Checked to occur once: no need to search the members already read.
            members.Container::emplace_back(std::move(parent.key), std::move(element));
            return &members.Container::back().second;
        }
        Json& slot = members[parent.key];  // the last of two equal keys counts
        slot = std::move(element);
        return &slot;
    }

    bool put(Json&& element) {
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        place(std::move(element));
        return true;
    }

    bool open(Json&& container, bool is_object) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            skipping_ = 1;
            return true;
        }
        if (open_.size() >= max_depth_) {
            problem = "the text is nested deeper than " + std::to_string(max_depth_) + " levels";
            too_deep = true;
            return false;
        }
        const Scope scope = next_scope();
        Json* placed = place(std::move(container));
        open_.push_back(Frame{placed, is_object, scope, Scope{Scope::Free, nullptr}, {}, false, {}});
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        open_.pop_back();
        return true;
    }

    Scope next_scope() const {
        if (open_.empty()) return root_scope_;
        const Frame& parent = open_.back();
        return parent.is_object ? parent.member : parent.scope;
    }

    Scope root_scope_;
    std::size_t max_depth_;
    std::vector<Frame> open_;   // std::vector moves frames, but never the values they point to
    bool skip_next_ = false;    // the next value belongs to a skipped member
    std::size_t skipping_ = 0;  // how deep inside a skipped member the text is
};

Result<Json> parse_checked(std::string_view text, const KeyRules* rules, std::size_t max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) return Error{"the text begins with a byte-order mark"};
    // The parser takes a NUL byte for the end of the text; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) return Error{"the text holds a NUL byte"};
    // nlohmann keeps the last of two equal keys, so the reader checks the keys as it builds.
    RuledReader reader(rules, max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        return Error{reader.problem.empty() ? "not JSON" : reader.problem};
    }
    return std::move(reader.value);
}

}  // namespace

bool json_start_too_deep(std::string_view start, const KeyRules* rules, std::size_t max_depth) {
    RuledReader reader(rules, max_depth);
    (void)Json::sax_parse(start.begin(), start.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
    return reader.too_deep;
}

std::string write_json(const Json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

Result<Json> parse_json_text(std::string_view text, std::size_t max_depth) {
    return parse_checked(text, nullptr, max_depth);
}

Result<Json> parse_json_text(std::string_view text, const KeyRules& rules, std::size_t max_depth) {
    return parse_checked(text, &rules, max_depth);
}

Json float_to_json(float value) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    double nearest = 0.0;
    const auto read = std::from_chars(buffer, written.ptr, nearest);
    if (written.ec != std::errc() || read.ec != std::errc()) return static_cast<double>(value);
    return nearest;
}

}  // namespace quenby::store
