/*
 * Keeps a registry-like tree of keys and values in one JSON file, and runs every operation as
 * load, change and save under one process-wide mutex. A Key holds only a path and an access.
 * with_key_node reloads the file, finds the key's node and hands the hive and node to the
 * operation, which saves the whole hive only when it changed something. Nodes keep values and
 * subkeys in maps ordered without regard to ASCII case, so lookups, replacements and listing order
 * all ignore ASCII case. Value bytes go to the file as lowercase hex, and string values are
 * converted between UTF-8 and UTF-16LE.
 */
#include "platform/hkcu_registry.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "common/utf8.h"
#include "platform/os_error.h"
#include "platform/xdg_dirs.h"
#include "store/data_files.h"

namespace quenby::platform::hkcu {

// The only way to fill a Key's private path and access, as it is Key's friend; callers pass the
// path already resolved to stored spellings.
Key make_key(std::vector<std::string> path, Access access) {
    Key key;
    key.path_ = std::move(path);
    key.access_ = access;
    return key;
}

// Joins the parts with backslashes, so {"Software","Classes"} gives "Software\Classes" and the
// root key gives the empty text.
std::string Key::name() const {
    std::string text;
    for (const auto& part : path_) text += (text.empty() ? "" : "\\") + part;
    return text;
}

namespace {

constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kInvalidParameter = 87;
constexpr int kBadDb = 1009;
constexpr int kKeyDeleted = 1018;

// Gives each code its system text with the code appended, so os_error(2) gives "The system cannot
// find the file specified. (os error 2)".
Error os_error(int code) {
    switch (code) {
    case kFileNotFound: return Error{os_error_text("The system cannot find the file specified.", code)};
    case kAccessDenied: return Error{os_error_text("Access is denied.", code)};
    case kInvalidParameter: return Error{os_error_text("The parameter is incorrect.", code)};
    case kBadDb: return Error{os_error_text("The configuration registry database is corrupt.", code)};
    case kKeyDeleted:
        return Error{os_error_text("Illegal operation attempted on a registry key that has been marked for deletion.", code)};
    default: return Error{os_error_text("Unknown error.", code)};
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders names by their ASCII-lowercased bytes compared as unsigned, with a shorter prefix first:
// "abc" sorts before "ABD" ('c' < 'd'), "Ab" before "abc", and "KEY" and "key" are equivalent, so
// a map holds only one of them.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
            if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
        return a.size() < b.size();
    }
};

// One key of the hive: its named values and its subkeys; the root node is HKEY_CURRENT_USER
// itself.
struct Node {
    std::map<std::string, Value, CaseLess> values;
    std::map<std::string, Node, CaseLess> keys;
};

using Json = nlohmann::ordered_json;

// Two lowercase hex digits per byte, high nibble first: byte 0xAB becomes "ab", and empty data
// becomes "".
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Reverses to_hex; an odd length or any character outside 0-9 and a-f, uppercase included, fails,
// and `out` may then hold a partial result.
bool from_hex(std::string_view text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Writes a node as {"values": {name: {"type": n, "data": hex}}, "keys": {name: node}};
// ordered_json keeps the map order, so the file lists names in CaseLess order.
Json node_to_json(const Node& node) {
    Json values = Json::object();
    for (const auto& [name, value] : node.values) {
        values[name] = Json{{"type", static_cast<std::uint32_t>(value.type)}, {"data", to_hex(value.data)}};
    }
    Json keys = Json::object();
    for (const auto& [name, child] : node.keys) keys[name] = node_to_json(child);
    return Json{{"values", std::move(values)}, {"keys", std::move(keys)}};
}

// Fills `node` from the shape node_to_json writes; any missing member, wrong JSON type or bad hex
// fails the whole read, and nesting deeper than 512 levels is refused to bound the recursion.
bool node_from_json(const Json& json, Node& node, int depth = 0) {
    if (depth > 512 || !json.is_object()) return false;
    const auto values = json.find("values");
    const auto keys = json.find("keys");
    if (values == json.end() || keys == json.end() || !values->is_object() || !keys->is_object()) return false;
    for (auto it = values->begin(); it != values->end(); ++it) {
        const Json& v = it.value();
        if (!v.is_object() || !v.contains("type") || !v.contains("data") || !v["type"].is_number_unsigned() ||
            !v["data"].is_string()) {
            return false;
        }
        Value value;
        value.type = static_cast<ValueType>(v["type"].get<std::uint32_t>());
        if (!from_hex(v["data"].get_ref<const std::string&>(), value.data)) return false;
        node.values[it.key()] = std::move(value);
    }
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        // operator[] creates the child entry before it is filled, so a failure part way leaves a
        // partly built tree; load then discards it.
        if (!node_from_json(it.value(), node.keys[it.key()], depth + 1)) return false;
    }
    return true;
}

// A function-local static, so the mutex exists before its first use; it serialises only the
// threads of this process.
std::mutex& hive_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The hive as read from its file, and the file's place.
struct Hive {
    std::filesystem::path path;
    Node root;
};

// A missing file is an empty hive, not an error, so the first write creates the file; an
// unreadable file gives an errno text, and text that is not valid JSON of the expected shape gives
// the corrupt-database error (1009).
Result<Hive> load() {
    auto path = store_path();
    if (!path) return Error{path.error()};
    Hive hive{*path, {}};
    std::error_code ec;
    if (!std::filesystem::exists(hive.path, ec)) {
        // exists() reports false with no_such_file_or_directory when the file is simply absent,
        // which is not a failure here.
        if (ec && ec != std::errc::no_such_file_or_directory) return Error{errno_text(ec.value())};
        return hive;
    }
    std::ifstream in(hive.path, std::ios::binary);
    if (!in) return Error{errno_text(errno ? errno : EIO)};
    std::stringstream text;
    text << in.rdbuf();
    // Parses without exceptions; bad JSON comes back as a discarded value and is caught by the
    // check below.
    const Json json = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object() || !json.contains("HKEY_CURRENT_USER") ||
        !node_from_json(json["HKEY_CURRENT_USER"], hive.root)) {
        return os_error(kBadDb);
    }
    return hive;
}

// Creates the folders first, since the configuration folder may not exist yet, and then rewrites
// the whole file as JSON indented by two spaces.
Status save(const Hive& hive) {
    std::error_code ec;
    std::filesystem::create_directories(hive.path.parent_path(), ec);
    if (ec) return Error{errno_text(ec.value())};
    const Json json{{"HKEY_CURRENT_USER", node_to_json(hive.root)}};
    return store::write_data_file(hive.path, json.dump(2));
}

// Splits on backslashes: "Software\Classes" gives {"Software","Classes"}, and "" gives an empty
// list that names the starting key itself. An empty part, as in "a\\b" or a leading or trailing
// backslash, or invalid UTF-8 fails with the invalid-parameter error (87).
Result<std::vector<std::string>> split_path(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || !utf8::is_valid(part)) return os_error(kInvalidParameter);
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Walks the path one subkey at a time; an empty path gives the root, and any missing part gives
// nullptr.
Node* find(Node& root, const std::vector<std::string>& path) {
    Node* node = &root;
    for (const auto& part : path) {
        auto it = node->keys.find(part);
        if (it == node->keys.end()) return nullptr;
        node = &it->second;
    }
    return node;
}

// Read and SetValue are separate rights; only All grants both.
bool can_read(Access access) { return access == Access::Read || access == Access::All; }
bool can_set(Access access) { return access == Access::SetValue || access == Access::All; }

// Runs `body(hive, node)` under the hive's lock, on the hive as stored and the node of the key at
// `path` in it; a key deleted meanwhile answers kKeyDeleted.
template <class Body>
auto with_key_node(const std::vector<std::string>& path, Body&& body)
    -> decltype(body(std::declval<Hive&>(), std::declval<Node&>())) {
    std::lock_guard lock(hive_mutex());
    // The file is read on each call, so a change saved through another handle is seen; edits made
    // by `body` last only if it calls save.
    auto hive = load();
    if (!hive) return Error{hive.error()};
    Node* node = find(hive->root, path);
    // The handle's own key no longer exists in the file, for example after delete_tree through
    // another handle.
    if (node == nullptr) return os_error(kKeyDeleted);
    return body(*hive, *node);
}

}  // namespace

Result<std::filesystem::path> store_path() {
    auto config = config_home();
    if (!config) return Error{config.error()};
    return *config / config::kAppIdentifier / "hkcu-registry.json";
}

Key current_user() { return make_key({}, Access::All); }

Result<Key> create_key(const Key& parent, std::string_view path) {
    auto parts = split_path(path);
    if (!parts) return Error{parts.error()};
    // Checked after the path, so a malformed path reports 87 even for a key without full access.
    if (parent.access() != Access::All) return os_error(kAccessDenied);
    return with_key_node(parent.path(), [&](Hive& hive, Node& found) -> Result<Key> {
        Node* node = &found;
        std::vector<std::string> full = parent.path();
        bool created = false;
        for (const auto& part : *parts) {
            auto it = node->keys.find(part);
            if (it == node->keys.end()) {
                it = node->keys.emplace(part, Node{}).first;
                created = true;
            }
            // Records the stored spelling, so creating "software\X" where "Software" exists gives
            // the path {"Software","X"}.
            full.push_back(it->first);  // the name as first created
            node = &it->second;
        }
        // Opening keys that all exist writes nothing.
        if (created) {
            if (auto saved = save(hive); !saved) return Error{saved.error()};
        }
        return make_key(std::move(full), Access::All);
    });
}

// Fails with file-not-found (2) at the first missing part, creating nothing; the new key gets
// exactly the access asked for.
Result<Key> open_key(const Key& parent, std::string_view path, Access access) {
    auto parts = split_path(path);
    if (!parts) return Error{parts.error()};
    return with_key_node(parent.path(), [&](Hive&, Node& found) -> Result<Key> {
        Node* node = &found;
        std::vector<std::string> full = parent.path();
        for (const auto& part : *parts) {
            auto it = node->keys.find(part);
            if (it == node->keys.end()) return os_error(kFileNotFound);
            full.push_back(it->first);
            node = &it->second;
        }
        return make_key(std::move(full), access);
    });
}

Status set_value(const Key& key, std::string_view name, ValueType type, std::string_view data) {
    // Only the name is checked as UTF-8; the data bytes are stored as given.
    if (!can_set(key.access())) return os_error(kAccessDenied);
    if (!utf8::is_valid(name)) return os_error(kInvalidParameter);
    return with_key_node(key.path(), [&](Hive& hive, Node& node) -> Status {
        // When a value of that name exists under another ASCII case, its stored name is kept and
        // only type and data are replaced.
        node.values.insert_or_assign(std::string(name), Value{type, std::string(data)});
        return save(hive);
    });
}

Status set_string(const Key& key, std::string_view name, std::string_view text) {
    // The name may be empty, which sets the key's default value.
    return set_value(key, name, ValueType::Sz, utf16_bytes(text));
}

Result<Value> query_value(const Key& key, std::string_view name) {
    if (!can_read(key.access())) return os_error(kAccessDenied);
    return with_key_node(key.path(), [&](Hive&, Node& node) -> Result<Value> {
        auto it = node.values.find(std::string(name));
        if (it == node.values.end()) return os_error(kFileNotFound);
        return it->second;
    });
}

// Needs full access on `key`. The last part is removed from `parts` so that its parent can be
// found and the subtree erased from that parent's map in one step; a missing parent or a missing
// last key fails with file-not-found.
Status delete_tree(const Key& key, std::string_view subkey) {
    auto parts = split_path(subkey);
    if (!parts) return Error{parts.error()};
    if (key.access() != Access::All) return os_error(kAccessDenied);
    return with_key_node(key.path(), [&](Hive& hive, Node& node) -> Status {
        if (parts->empty()) {
            // An empty subkey clears everything below `key` but keeps `key`, and saves even when
            // there was nothing to clear.
            node.keys.clear();
            node.values.clear();
            return save(hive);
        }
        const std::string last = parts->back();
        parts->pop_back();
        Node* parent = find(node, *parts);
        if (parent == nullptr) return os_error(kFileNotFound);
        if (parent->keys.erase(last) == 0) return os_error(kFileNotFound);
        return save(hive);
    });
}

Status delete_value(const Key& key, std::string_view name) {
    if (!can_set(key.access())) return os_error(kAccessDenied);
    return with_key_node(key.path(), [&](Hive& hive, Node& node) -> Status {
        // Nothing erased means no such value, so the file is left untouched.
        if (node.values.erase(std::string(name)) == 0) return os_error(kFileNotFound);
        return save(hive);
    });
}

Result<std::vector<std::string>> subkey_names(const Key& key) {
    if (!can_read(key.access())) return os_error(kAccessDenied);
    return with_key_node(key.path(), [&](Hive&, Node& node) -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        // The map's order, so names come out sorted without regard to ASCII case.
        for (const auto& [name, child] : node.keys) names.push_back(name);
        return names;
    });
}

// Reads little-endian code units from byte pairs, an odd final byte being ignored, then decodes
// them to UTF-8. For example the units D83D DE00 combine to 0x10000 + (0x3D << 10) + 0x200 =
// U+1F600, while a lone surrogate becomes U+FFFD.
Result<std::string> value_text(const Value& value) {
    if (value.type != ValueType::Sz && value.type != ValueType::ExpandSz && value.type != ValueType::MultiSz) {
        return Error{"not a text value"};
    }
    std::u16string units;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                       (static_cast<unsigned char>(value.data[i + 1]) << 8));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        } else if (cp == 0 && value.type == ValueType::MultiSz) {
            cp = '\n';
        }
        utf8::append(text, cp);
    }
    return text;
}

// Builds the REG_SZ form: each code point as one or two little-endian units, then a NUL unit, so
// "A" gives the bytes 41 00 00 00.
std::string utf16_bytes(std::string_view utf8_text) {
    std::string bytes;
    auto put = [&bytes](char16_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    };
    for (std::size_t i = 0; i < utf8_text.size();) {
        char32_t cp = 0;
        std::size_t length = utf8::decode(utf8_text, i, cp);
        // A byte that does not start a valid UTF-8 sequence becomes U+FFFD, and decoding goes on
        // from the next byte.
        if (length == 0) {
            cp = 0xFFFD;
            length = 1;
        }
        i += length;
        // Encodes a surrogate pair: U+1F600 gives 0xD800 + (0xF600 >> 10) = D83D and 0xDC00 +
        // (0xF600 & 0x3FF) = DE00.
        if (cp >= 0x10000) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    put(u'\0');
    return bytes;
}

}  // namespace quenby::platform::hkcu
