// The saved SIP accounts, their passwords in the credential store, and their registration
// with the engine. Up to four accounts, in order of preference; the first one the engine holds
// is its default for calls and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/secret_store.h"
#include "sip/pjsip/sip_engine.h"
#include "state/app_state.h"
#include "store/accounts.h"
#include "store/json_text.h"

namespace quenby::commands {

// The credential store's service name for every account's password.
inline constexpr std::string_view kCredentialService = "Quenby";
inline constexpr std::string_view kEnterPassword = "Enter the account password";
inline constexpr std::string_view kSavePasswordFailure = "Could not save the password: ";
inline constexpr std::string_view kReadPasswordFailure = "Could not read the saved password: ";
inline constexpr std::string_view kAccountNotSaved = "That account is not saved";

// "Quenby supports up to 4 accounts".
std::string account_limit_text();

// The store's entry for an account id: service "Quenby", user name the id, label
// "<id>.Quenby"; or the store's text.
Result<platform::secrets::CredentialEntry> credential_entry(const std::string& id);

// Deletes the password of an account id; one that does not exist counts as deleted.
Status delete_password(const std::string& id);

// Removes every entry whose account id is `id`, keeping the order of the rest.
void remove_account_by_id(std::vector<store::AccountConfig>& accounts, const std::string& id);

// Makes the first account of the list that the engine holds its default; when none is held,
// the default stays as it was.
void select_default_account(sip::SipEngine& engine, const std::vector<store::AccountConfig>& accounts);

// The saved accounts without passwords: displayName, username, domain, transport, mediaEncryption.
store::Json accounts_get();

// Saves the account (replacing the entry `replaces` names, when given) with its password in the
// credential store, then registers it. An empty password means the stored one. Checks that can
// fail without harm (the account limit, the stored password) come before any change, and the
// old account of a rename is let go only after the new list is saved, so a failure never
// loses the old account or leaves a password behind for an account that is not saved.
Status sip_register(AppState& state, store::AccountConfig account, const std::optional<std::string>& replaces);

// Unregisters an account id; the file and the credential store are not touched.
Status sip_unregister(AppState& state, const std::string& id);

// Unregisters the account, deletes its password and removes it from the file.
Status account_remove(AppState& state, const std::string& id);

// Moves the account to the front of the file and makes it the engine's default.
Status account_set_default(AppState& state, const std::string& id);

}  // namespace quenby::commands
