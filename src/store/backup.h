// Backups: the settings, the SIP accounts (never a password) and the contacts in one JSON file
// that the user exports and imports through the file dialogs.
//
// The dialogs belong to the desktop shell; these functions take the path the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/poison_mutex.h"
#include "store/accounts.h"
#include "store/json_text.h"
#include "store/result.h"
#include "store/settings.h"

namespace quenby::store {

inline constexpr std::string_view kBackupApp = "Quenby";
inline constexpr std::uint32_t kBackupVersion = 1;

// The save dialog of the export and the open dialog of the import.
inline constexpr std::string_view kExportDialogTitle = "Export Quenby settings";
inline constexpr std::string_view kImportDialogTitle = "Import Quenby settings";
inline constexpr std::string_view kBackupProposedName = "quenby-backup.json";
inline constexpr std::string_view kBackupFilterName = "Quenby backup";
inline constexpr std::string_view kBackupFilterExtension = "json";

inline constexpr std::string_view kNotABackup = "That file is not a Quenby backup";
inline constexpr std::string_view kCouldNotReadPrefix = "Could not read the file: ";
inline constexpr std::string_view kCouldNotWritePrefix = "Could not write the file: ";
inline constexpr std::string_view kPoisonedSettings = "poisoned lock: another task failed inside";

// A backup is a small file: a larger one is refused as not a backup before it is read, and one
// whose members that are read are nested more deeply is refused as the reading gets there.
inline constexpr std::size_t kMaxBackupBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBackupDepth = 32;

struct Backup {
    std::string app;
    std::uint32_t version = kBackupVersion;
    std::optional<Settings> settings;
    std::vector<AccountConfig> accounts;
    std::optional<AccountConfig> account;  // the older single-account form; read, never written
    std::vector<Contact> contacts;
};

// What an import took over.
struct ImportSummary {
    std::uint64_t contacts = 0;         // contacts added or replaced
    std::uint64_t accounts = 0;         // accounts added or replaced
    bool settings = false;              // the backup carried settings and they were applied
    std::uint64_t accountsDropped = 0;  // new accounts left out because four were saved
};

// app, version, settings (or null), accounts (without passwords), contacts.
Result<Json> to_json(const Backup& backup);

// The reading rules: an object; `app` (text) and `version` (whole number of 32 bits) required;
// `settings` and `account` may be missing or null; `accounts` and `contacts` may be missing;
// other keys are skipped; one unreadable record makes the whole backup unreadable.
Result<Backup> read_backup(const Json& value);

// A backup file's text: bounded in size, strict JSON, the reading rules (a key of the table
// given twice fails, a member with another key is skipped whatever it holds), the members read
// bounded in depth, and `app` exactly "Quenby". Fails with kNotABackup.
Result<Backup> parse_backup_text(std::string_view text);

// {"contacts": n, "accounts": n, "settings": flag, "accountsDropped": n}
Json to_json(const ImportSummary& summary);

// Takes `incoming` into `list` by number (exact text): a new number is appended, a known number
// with another name replaces that entry in place, a known number with the same name is skipped.
// Answers how many were appended or replaced.
std::uint64_t merge_contacts(std::vector<Contact>& list, const std::vector<Contact>& incoming);

struct AccountMerge {
    std::uint64_t taken = 0;    // replaced or appended
    std::uint64_t dropped = 0;  // new, but the list already held kMaxAccounts
};

// Takes each candidate into `list` by account id: a known id is replaced in place by the whole
// candidate (its password dropped); a new one is appended while the list holds fewer than
// kMaxAccounts, else dropped and counted as dropped.
AccountMerge merge_accounts(std::vector<AccountConfig>& list, const std::vector<AccountConfig>& candidates);

// The export after the save dialog: copies the settings under their lock and loads the
// accounts and contacts, writes the backup to `path` (created or replaced) and answers the
// path as text (bytes that are not UTF-8 replaced).
Result<std::string> export_backup(const std::filesystem::path& path, PoisonMutex<Settings>& settings);

// How the import reaches the rest of the back end.
struct ImportHooks {
    // The link handler's registration as the system has it now.
    std::function<bool()> is_link_handler_registered;
    // The one way new settings take effect; its error text is the import's answer.
    std::function<Result<void>(const Settings&)> apply_settings;
};

// The import after the open dialog: reads `path`, refuses anything that is not a backup
// before changing anything, then merges the contacts (contacts.json is always written), the
// accounts (accounts.json written when one was taken) and applies the backup's settings, if it
// has any, keeping the current start-at-login setting and link-handler registration. The first
// failure is the answer; what was done before it stays done.
Result<ImportSummary> import_backup(const std::filesystem::path& path, PoisonMutex<Settings>& settings,
                                    const ImportHooks& hooks);

// The whole file as UTF-8 text, or "Could not read the file: " + the reason. A file above
// kMaxBackupBytes answers kNotABackup without being read further.
Result<std::string> read_backup_file(const std::filesystem::path& path);

}  // namespace quenby::store
