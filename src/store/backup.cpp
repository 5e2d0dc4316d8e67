/*
 * Builds, writes, reads and imports backup files that bundle settings, accounts and contacts in
 * one JSON object. Export copies the settings under their lock, loads the two lists and writes the
 * result. Import reads the file under a size cap, parses it with per-key duplicate rules and a
 * depth cap, and checks `app`. It then merges contacts by number and accounts by id into the saved
 * lists and hands the settings to a hook. The records reuse the readers of their own files, so a
 * backup's settings, accounts and contacts follow the same rules.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/utf8.h"
#include "store/data_files.h"
#include "store/record_reader.h"

namespace quenby::store {
namespace {

using detail::Field;
using detail::Problem;

// Narrows after reading a 64-bit whole number: 4294967295 is kept, while 4294967296 is refused
// with this message instead of wrapping to 0.
Problem take_version(const Json& value, std::uint32_t& out) {
    std::uint64_t number = 0;
    if (Problem problem = detail::take_u64(value, number)) return problem;
    if (number > std::numeric_limits<std::uint32_t>::max()) return "expected a whole number from 0 to 4294967295";
    out = static_cast<std::uint32_t>(number);
    return std::nullopt;
}

// A JSON null clears the value, which is how to_json writes a backup without settings; any other
// value must pass the full settings reader, and that reader's error becomes this field's problem.
Problem take_optional_settings(const Json& value, std::optional<Settings>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    Result<Settings> settings = read_settings(value);
    if (!settings) return settings.error();
    out = std::move(settings).value();
    return std::nullopt;
}

Problem take_optional_account(const Json& value, std::optional<AccountConfig>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    Result<AccountConfig> account = read_account(value);
    if (!account) return account.error();
    out = std::move(account).value();
    return std::nullopt;
}

// Only app and version are required; accounts and contacts go through the record readers element
// by element.
const std::array<Field<Backup>, 6> kBackupFields{{
    {"app", true, [](const Json& v, Backup& b) { return detail::take_text(v, b.app); }},
    {"version", true, [](const Json& v, Backup& b) { return take_version(v, b.version); }},
    {"settings", false, [](const Json& v, Backup& b) { return take_optional_settings(v, b.settings); }},
    {"accounts", false, [](const Json& v, Backup& b) { return detail::take_list(v, b.accounts, read_account); }},
    {"account", false, [](const Json& v, Backup& b) { return take_optional_account(v, b.account); }},
    {"contacts", false, [](const Json& v, Backup& b) { return detail::take_list(v, b.contacts, read_contact); }},
}};

// Of the keys of a backup only the table's own must not repeat, and a member with another key
// is skipped whatever it holds; the settings follow the rule of their file, and the accounts and
// contacts that of theirs, where every key is checked.
const KeyRules kEveryKey{{}, true};
const KeyRules kBackupKeys{{
    {"app"},
    {"version"},
    {"settings", &settings_key_rules()},
    {"accounts", &kEveryKey},
    {"account", &kEveryKey},
    {"contacts", &kEveryKey},
}};

Error os_error(int code) { return Error{std::system_category().message(code)}; }

}  // namespace

// This returns a Result because serialising the settings can fail. Missing settings are written as
// an explicit null, which take_optional_settings reads back as none. The older `account` member is
// never written.
Result<Json> to_json(const Backup& backup) {
    Json json = Json::object();
    json["app"] = backup.app;
    json["version"] = backup.version;
    if (backup.settings) {
        Result<Json> settings = to_json(*backup.settings);
        if (!settings) return settings;
        json["settings"] = std::move(settings).value();
    } else {
        json["settings"] = nullptr;
    }
    json["accounts"] = to_json(backup.accounts);
    json["contacts"] = to_json(backup.contacts);
    return json;
}

Result<Backup> read_backup(const Json& value) {
    Backup defaults;
    defaults.version = 0;
    return detail::read_object(value, kBackupFields, std::move(defaults));
}

// Size, syntax, reading and wrong-app failures all give the same kNotABackup text. The size test
// comes first, so an oversized text is never parsed.
Result<Backup> parse_backup_text(std::string_view text) {
    if (text.size() > kMaxBackupBytes) return Error{std::string(kNotABackup)};
    Result<Json> json = parse_json_text(text, kBackupKeys, kMaxBackupDepth);
    if (!json) return Error{std::string(kNotABackup)};
    Result<Backup> backup = read_backup(*json);
    if (!backup || backup->app != kBackupApp) return Error{std::string(kNotABackup)};
    return backup;
}

Json to_json(const ImportSummary& summary) {
    Json json = Json::object();
    json["contacts"] = summary.contacts;
    json["accounts"] = summary.accounts;
    json["settings"] = summary.settings;
    json["accountsDropped"] = summary.accountsDropped;
    return json;
}

// Example: list [Ann,100] and incoming [Anne,100], [Bob,200], [Bob,200]. Ann is replaced, Bob is
// appended, and the second Bob matches by number with the same name and is skipped, so the answer
// is 2. Each incoming contact is searched linearly through the growing list.
std::uint64_t merge_contacts(std::vector<Contact>& list, const std::vector<Contact>& incoming) {
    std::uint64_t counted = 0;
    for (const Contact& contact : incoming) {
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Contact& saved) { return saved.number == contact.number; });
        if (found == list.end()) {
            list.push_back(contact);
            ++counted;
        } else if (found->name != contact.name) {
            *found = contact;
            ++counted;
        }
    }
    return counted;
}

// Each candidate is a copy, so clearing its password leaves the caller's vector intact; a replaced
// entry loses its saved password as well. Example: with four accounts saved, one candidate with a
// known id and one new gives taken 1 and dropped 1.
AccountMerge merge_accounts(std::vector<AccountConfig>& list, const std::vector<AccountConfig>& candidates) {
    AccountMerge merge;
    for (AccountConfig candidate : candidates) {
        candidate.password.clear();  // a backup's password is never taken anywhere
        const std::string id = account_id(candidate);
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const AccountConfig& saved) { return account_id(saved) == id; });
        if (found != list.end()) {
            *found = std::move(candidate);
            ++merge.taken;
        } else if (list.size() < kMaxAccounts) {
            list.push_back(std::move(candidate));
            ++merge.taken;
        } else {
            ++merge.dropped;
        }
    }
    return merge;
}

Result<std::string> export_backup(const std::filesystem::path& path, PoisonMutex<Settings>& settings) {
    Backup backup;
    backup.app = std::string(kBackupApp);
    backup.version = kBackupVersion;
    {
        // The lock is held while the accounts and contacts are loaded too, so all three are read
        // together. It is released before serialising and writing, and a poisoned lock refuses the
        // export.
        auto guard = settings.lock();
        if (guard.poisoned()) return Error{std::string(kPoisonedSettings)};
        backup.settings = *guard;
        backup.accounts = load_accounts();
        backup.contacts = load_contacts();
    }
    Result<Json> json = to_json(backup);
    if (!json) return Error{json.error()};
    const std::string text = write_json(*json, JsonStyle::Indented);
    if (Result<void> written = write_data_file(path, text); !written) {
        return Error{std::string(kCouldNotWritePrefix) + written.error()};
    }
    // The returned path is sanitized because a filesystem path need not be valid UTF-8.
    return utf8::sanitize(path.string());
}

Result<std::string> read_backup_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{std::string(kCouldNotReadPrefix) + os_error(errno).text};
    std::string text;
    char buffer[65536];
    int failure = 0;
    // Reads 64 KiB chunks and retries on EINTR. errno is saved before close can change it. Reading
    // stops once the text passes the bound, so at most one chunk beyond kMaxBackupBytes is ever
    // held.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Past the bound it cannot be a backup: stop reading (also an endless device).
        if (text.size() > kMaxBackupBytes) {
            ::close(fd);
            return Error{std::string(kNotABackup)};
        }
    }
    ::close(fd);
    if (failure != 0) return Error{std::string(kCouldNotReadPrefix) + os_error(failure).text};
    if (!utf8::is_valid(text)) return Error{std::string(kCouldNotReadPrefix) + "the file is not valid UTF-8 text"};
    return text;
}

Result<ImportSummary> import_backup(const std::filesystem::path& path, PoisonMutex<Settings>& settings,
                                    const ImportHooks& hooks) {
    Result<std::string> text = read_backup_file(path);
    if (!text) return Error{text.error()};
    Result<Backup> backup = parse_backup_text(*text);
    if (!backup) return Error{backup.error()};

    ImportSummary summary;

    // Contacts are saved even when nothing was merged, so contacts.json is written on every import
    // that gets this far.
    std::vector<Contact> contacts = load_contacts();
    summary.contacts = merge_contacts(contacts, backup->contacts);
    if (Result<void> saved = save_contacts(contacts); !saved) return Error{saved.error()};

    std::vector<AccountConfig> candidates = std::move(backup->accounts);
    // The older single account is added after the list, so if it shares an id with a list entry it
    // replaces that entry during the merge.
    if (backup->account) candidates.push_back(std::move(*backup->account));
    std::vector<AccountConfig> accounts = load_accounts();
    const AccountMerge merged = merge_accounts(accounts, candidates);
    summary.accounts = merged.taken;
    summary.accountsDropped = merged.dropped;
    // With nothing taken, accounts.json and the older file stay as they were.
    if (merged.taken > 0) {
        if (Result<void> saved = save_accounts(accounts); !saved) return Error{saved.error()};
    }

    if (backup->settings) {
        Settings current;
        {
            // The current settings are copied and the lock released before apply_settings runs.
            auto guard = settings.lock();
            if (guard.poisoned()) return Error{std::string(kPoisonedSettings)};
            current = *guard;
        }
        Settings incoming = std::move(*backup->settings);
        // Start-at-login comes from the current settings and link handling from the system's
        // registration, never from the backup. A missing hook counts as not registered. Contacts
        // and accounts are already saved before the apply_settings check below.
        incoming.runAtStartup = current.runAtStartup;
        incoming.handleLinks = hooks.is_link_handler_registered ? hooks.is_link_handler_registered() : false;
        if (!hooks.apply_settings) return Error{"settings cannot be applied"};
        if (Result<void> applied = hooks.apply_settings(incoming); !applied) return Error{applied.error()};
        summary.settings = true;
    }
    return summary;
}

}  // namespace quenby::store
