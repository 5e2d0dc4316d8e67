/*
 * Reads and writes the account list and the contact list as JSON files, parsing each record
 * through a field table that pairs a key, whether it is required, and a taker that fills one
 * member. Loading tries "accounts.json" first and falls back to the older single-account file.
 * Saving writes the list under that file's lock, releases it, and only then retires the older file
 * under its own lock. The enum name arrays serve both as the text that to_string writes and as the
 * text accepted when reading.
 */
#include "store/accounts.h"

#include <array>

#include "store/data_files.h"
#include "store/record_reader.h"
#include "store/text.h"

namespace quenby::store {
namespace {

using detail::Field;

// to_string indexes these by the enum's number, so "tcp" must stay at index 1 because Tcp is 1.
// The same arrays go to take_enum for reading, so reordering them changes both directions at once.
constexpr std::array<std::string_view, 3> kTransportNames{"udp", "tcp", "tls"};
constexpr std::array<std::string_view, 3> kEncryptionNames{"disabled", "optional", "mandatory"};

// password is not required because to_json never writes it, so a saved list must still read back
// without it; a missing password stays empty.
const std::array<Field<AccountConfig>, 6> kAccountFields{{
    {"displayName", true, [](const Json& v, AccountConfig& a) { return detail::take_text(v, a.displayName); }},
    {"username", true, [](const Json& v, AccountConfig& a) { return detail::take_text(v, a.username); }},
    {"domain", true, [](const Json& v, AccountConfig& a) { return detail::take_text(v, a.domain); }},
    {"password", false, [](const Json& v, AccountConfig& a) { return detail::take_text(v, a.password); }},
    {"transport", true, [](const Json& v, AccountConfig& a) { return detail::take_enum(v, kTransportNames, a.transport); }},
    {"mediaEncryption", false,
     [](const Json& v, AccountConfig& a) { return detail::take_enum(v, kEncryptionNames, a.mediaEncryption); }},
}};

const std::array<Field<Contact>, 2> kContactFields{{
    {"name", true, [](const Json& v, Contact& c) { return detail::take_text(v, c.name); }},
    {"number", true, [](const Json& v, Contact& c) { return detail::take_text(v, c.number); }},
}};

// Calls the single-record to_json on each element in order; an empty list gives an empty JSON
// array.
template <class T>
Json list_to_json(const std::vector<T>& list) {
    Json json = Json::array();
    for (const T& element : list) json.push_back(to_json(element));
    return json;
}

// The older file is deleted once the list is saved; one whose content is not a valid account
// is set aside instead, since it was never taken into the list, and so are a folder and a link
// that leads to no valid account (the link itself); a file that could not be read is left alone.
Result<void> retire_legacy_account_file() {
    // The older file's lock covers the read, the fate decision and the removal, so no other save
    // of that file can run between the check and the deletion.
    auto lock = lock_data_file(kLegacyAccountFile);
    Result<std::filesystem::path> path = data_file_path(kLegacyAccountFile);
    if (!path) return Error{path.error()};
    LoadedFile<AccountConfig> legacy = load_json_file<AccountConfig>(*path, read_account);
    if (old_file_fate(*path, legacy.value.has_value(), legacy.invalid) == OldFile::SetAside) {
        return set_aside_unreadable(*path);
    }
    // Reached only when the file is kept in place; an unreadable file is neither deleted nor
    // moved, and its read error becomes the answer.
    if (legacy.read_failed()) return Error{legacy.read_error};
    return remove_data_file(kLegacyAccountFile);
}

}  // namespace

std::string_view to_string(TransportKind transport) {
    return kTransportNames.at(static_cast<std::size_t>(transport));
}

std::string_view to_string(MediaEncryptionMode encryption) {
    return kEncryptionNames.at(static_cast<std::size_t>(encryption));
}

std::string account_id(const AccountConfig& account) {
    std::string id(trim_whitespace(account.username));
    id += '@';
    id += trim_whitespace(account.domain);
    return id;
}

Json to_json(const AccountConfig& account) {
    Json json = Json::object();
    json["displayName"] = account.displayName;
    json["username"] = account.username;
    json["domain"] = account.domain;
    json["transport"] = to_string(account.transport);
    json["mediaEncryption"] = to_string(account.mediaEncryption);
    return json;
}

Json to_json(const std::vector<AccountConfig>& accounts) { return list_to_json(accounts); }

Json to_json(const Contact& contact) {
    Json json = Json::object();
    json["name"] = contact.name;
    json["number"] = contact.number;
    return json;
}

Json to_json(const std::vector<Contact>& contacts) { return list_to_json(contacts); }

Result<AccountConfig> read_account(const Json& value) { return detail::read_object(value, kAccountFields); }

Result<std::vector<AccountConfig>> read_accounts(const Json& value) {
    return detail::read_list<AccountConfig>(value, read_account);
}

Result<Contact> read_contact(const Json& value) { return detail::read_object(value, kContactFields); }

Result<std::vector<Contact>> read_contacts(const Json& value) {
    return detail::read_list<Contact>(value, read_contact);
}

std::vector<AccountConfig> load_accounts() {
    // Only list.value is tested, so a present but unreadable accounts.json also falls through to
    // the older single-account file.
    if (auto list = load_json_file<std::vector<AccountConfig>>(kAccountsFile, read_accounts); list.value) {
        return std::move(*list.value);
    }
    if (auto legacy = load_json_file<AccountConfig>(kLegacyAccountFile, read_account); legacy.value) {
        return {std::move(*legacy.value)};
    }
    return {};
}

Result<void> save_accounts(const std::vector<AccountConfig>& accounts) {
    const std::string text = write_json(to_json(accounts), JsonStyle::Indented);
    {
        // This block ends the accounts lock before retire_legacy_account_file takes the older
        // file's lock, so the two file locks are never held together. The older file is touched
        // only after the save succeeded.
        auto lock = lock_data_file(kAccountsFile);
        if (Result<void> saved = save_json_file<std::vector<AccountConfig>>(kAccountsFile, text, read_accounts);
            !saved) {
            return saved;
        }
    }
    return retire_legacy_account_file();
}

std::vector<Contact> load_contacts() {
    auto list = load_json_file<std::vector<Contact>>(kContactsFile, read_contacts);
    return list.value ? std::move(*list.value) : std::vector<Contact>{};
}

Result<void> save_contacts(const std::vector<Contact>& contacts) {
    const std::string text = write_json(to_json(contacts), JsonStyle::Indented);
    auto lock = lock_data_file(kContactsFile);
    return save_json_file<std::vector<Contact>>(kContactsFile, text, read_contacts);
}

}  // namespace quenby::store
