// A small stand-in for the Windows registry's HKEY_CURRENT_USER hive: keys with values of a
// type, kept as one file in the user's configuration folder. Its operations behave like the
// registry functions of the same purpose: key and value names compare without regard to
// ASCII case, "\" separates the parts of a path, the empty value name is the key's default
// value, and failures carry the system's text and number ("... (os error 2)").
//
// A `Key` is a handle: a path below HKEY_CURRENT_USER and the access it was opened with.
// Every operation reads the file again and writes it back whole, so handles held by several
// threads see one another's changes; the operations of this process are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quenby::platform::hkcu {

enum class ValueType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
};

enum class Access {
    Read,      // query values
    SetValue,  // set and delete values
    All,       // both, and creating and deleting subkeys
};

class Key {
public:
    const std::vector<std::string>& path() const { return path_; }
    Access access() const { return access_; }
    // The path as the registry writes it, "Software\Classes".
    std::string name() const;

private:
    friend Key make_key(std::vector<std::string> path, Access access);
    std::vector<std::string> path_;
    Access access_ = Access::All;
};

struct Value {
    ValueType type = ValueType::None;
    std::string data;  // the value's bytes as stored (REG_SZ: UTF-16LE with its NUL)
};

// The file that holds the hive: $XDG_CONFIG_HOME (else ~/.config), the application
// identifier, "hkcu-registry.json".
Result<std::filesystem::path> store_path();

// HKEY_CURRENT_USER itself, with full access.
Key current_user();

// Creates the key `path` below `parent` with every missing key on the way, or opens it when it
// exists; full access. An empty path opens `parent` itself.
Result<Key> create_key(const Key& parent, std::string_view path);

// Opens an existing key below `parent`.
Result<Key> open_key(const Key& parent, std::string_view path, Access access);

Status set_value(const Key& key, std::string_view name, ValueType type, std::string_view data);

// A REG_SZ value: the text as UTF-16LE with a terminating NUL.
Status set_string(const Key& key, std::string_view name, std::string_view text);

Result<Value> query_value(const Key& key, std::string_view name);

// Deletes `subkey` of `key` with all its keys and values. An empty subkey deletes the keys and
// values below `key` but keeps `key`.
Status delete_tree(const Key& key, std::string_view subkey);

Status delete_value(const Key& key, std::string_view name);

// The names of the direct subkeys of a key, in the order they compare.
Result<std::vector<std::string>> subkey_names(const Key& key);

// Text of a value of a string type: UTF-16 with invalid sequences replaced by U+FFFD, trailing
// NULs removed, and for REG_MULTI_SZ every remaining NUL turned into a line feed. Fails for
// every other type.
Result<std::string> value_text(const Value& value);

// UTF-16LE bytes of a UTF-8 text (invalid UTF-8 becomes U+FFFD), with a terminating NUL.
std::string utf16_bytes(std::string_view utf8_text);

}  // namespace quenby::platform::hkcu
