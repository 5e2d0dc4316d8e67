/*
 * Keeps the saved account list, the credential store and the engine's registrations in step. Each
 * command loads the list from the store, works out the changed list, and makes its engine calls
 * inside lock_engine, so engine work is serialised with other commands. sip_register settles every
 * check that can fail (account limit, password) before it writes anything, saves the file, and
 * only then releases a renamed account and registers the new one. Removal goes the other way:
 * unregister, delete the password, then rewrite the file. After each change select_default_account
 * picks the engine's default from the list order.
 */
#include "account_commands.h"

#include <algorithm>

#include "lib/engine_settings.h"
#include "lib/state_access.h"

namespace quenby::commands {
namespace {

using store::AccountConfig;

// Index of the first entry whose account id equals `id`, or nullopt when none does; later
// duplicates are never reached.
std::optional<std::size_t> index_of(const std::vector<AccountConfig>& accounts, const std::string& id) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (store::account_id(accounts[i]) == id) return i;
    }
    return std::nullopt;
}

}  // namespace

// The count comes from store::kMaxAccounts, so the text follows the limit that sip_register
// enforces.
std::string account_limit_text() {
    return "Quenby supports up to " + std::to_string(store::kMaxAccounts) + " accounts";
}

Result<platform::secrets::CredentialEntry> credential_entry(const std::string& id) {
    return platform::secrets::credential_entry(kCredentialService, id);
}

// A failure to build the credential entry passes the store's own text through unchanged.
Status delete_password(const std::string& id) {
    auto entry = credential_entry(id);
    if (!entry) return Error{entry.error()};
    return platform::secrets::delete_password(*entry);
}

// erase_if removes every match, not just the first, and keeps the rest in their order.
void remove_account_by_id(std::vector<AccountConfig>& accounts, const std::string& id) {
    std::erase_if(accounts, [&](const AccountConfig& a) { return store::account_id(a) == id; });
}

// Tries accounts in list order and stops at the first the engine accepts; an account the engine
// does not hold returns false and the next one is tried.
void select_default_account(sip::SipEngine& engine, const std::vector<AccountConfig>& accounts) {
    for (const auto& account : accounts) {
        if (engine.set_default_account(store::account_id(account))) return;
    }
}

store::Json accounts_get() { return store::to_json(store::load_accounts()); }

// The saved list and a copy of the settings are read before the engine is locked; the copied list
// is the base for every change made inside.
Status sip_register(AppState& state, AccountConfig account, const std::optional<std::string>& replaces) {
    const std::string key = store::account_id(account);
    const std::vector<AccountConfig> saved = store::load_accounts();
    auto settings = copy_settings(state);
    if (!settings) return Error{settings.error()};

    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        // The new list, worked out before anything changes.
        std::vector<AccountConfig> list = saved;
        std::optional<std::size_t> position;
        // A `replaces` equal to the new key is not a rename: that entry is found by `existing`
        // below and updated in place.
        if (replaces && *replaces != key) {
            position = index_of(list, *replaces);
            // The old entry's slot is remembered so the renamed account keeps its place. Example:
            // [a, b, c], b renamed to d gives [a, c] with position 1, then [a, d, c].
            if (position) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*position));
        }
        const auto existing = index_of(list, key);
        // Only a key new to the list is counted against the limit. A rename has already dropped
        // its old entry, so renaming with four accounts saved still passes: three remain, below
        // the limit.
        if (!existing && list.size() >= store::kMaxAccounts) return Error{account_limit_text()};

        // The password: stored when one was given, else the stored one.
        auto entry = credential_entry(key);
        if (!entry) return Error{entry.error()};
        // An empty password means the stored one is reused; a non-empty one overwrites the store
        // before the file is written.
        const bool new_secret = !account.password.empty();
        if (new_secret) {
            if (auto stored = platform::secrets::store_password(*entry, account.password); !stored) {
                return Error{std::string(kSavePasswordFailure) + stored.error()};
            }
        } else {
            auto stored = platform::secrets::read_password(*entry);
            if (!stored) return Error{std::string(kReadPasswordFailure) + stored.error()};
            // No stored password and none given stops here, before the file or the engine is
            // touched.
            if (!stored->has_value()) return Error{std::string(kEnterPassword)};
            account.password = std::move(**stored);
        }

        // The file copy has its password cleared; `account` keeps it, because register_account
        // below needs it.
        AccountConfig entry_for_file = account;
        entry_for_file.password.clear();
        // An existing entry with this key wins over the rename slot; with neither, the account
        // goes at the end.
        if (existing) {
            list[*existing] = std::move(entry_for_file);
        } else if (position) {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(*position), std::move(entry_for_file));
        } else {
            list.push_back(std::move(entry_for_file));
        }
        // A failed save returns before the engine or the old account is touched.
        if (auto written = store::save_accounts(list); !written) {
            // A password stored just now for an account that did not make it into the file
            // would be left with no account; the file still holds what it held.
            if (new_secret && !index_of(saved, key) && !index_of(store::load_accounts(), key)) {
                (void)platform::secrets::delete_password(*entry);
            }
            return written;
        }

        // The old account of a rename goes only now that the new list is saved.
        if (position) {
            // These steps run only after the save, so an error here leaves the renamed account
            // saved in the file.
            if (auto s = engine.unregister(*replaces); !s) return s;
            if (auto s = delete_password(*replaces); !s) return s;
        }

        // Registers with the account that still holds its password; the default is then chosen
        // from the new list's order.
        if (auto s = engine.register_account(account); !s) return s;
        select_default_account(engine, list);
        resync_presence(engine, settings->presence);
        return {};
    });
}

// Only the engine is involved; the file and the password stay as they were.
Status sip_unregister(AppState& state, const std::string& id) {
    return lock_engine(state, [&](sip::SipEngine& engine) { return engine.unregister(id); });
}

// Each step returns on failure, so the file entry is removed only after both the unregistering and
// the password deletion have succeeded.
Status account_remove(AppState& state, const std::string& id) {
    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        if (auto s = engine.unregister(id); !s) return s;
        if (auto s = delete_password(id); !s) return s;
        auto list = store::load_accounts();
        remove_account_by_id(list, id);
        if (auto s = store::save_accounts(list); !s) return s;
        select_default_account(engine, list);
        return {};
    });
}

// Reorders the file outside the engine lock; only the default selection runs under it.
Status account_set_default(AppState& state, const std::string& id) {
    auto list = store::load_accounts();
    const auto at = index_of(list, id);
    if (!at) return Error{std::string(kAccountNotSaved)};
    // rotate moves the chosen entry to the front and keeps the others in order. Example: [a, b, c,
    // d] with at = 2 gives [c, a, b, d].
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(*at), list.begin() + static_cast<std::ptrdiff_t>(*at) + 1);
    if (auto s = store::save_accounts(list); !s) return s;
    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        // The default becomes the first listed account the engine holds. That is the chosen one
        // only if the engine holds it.
        select_default_account(engine, list);
        return {};
    });
}

}  // namespace quenby::commands
