// Passwords in the desktop's credential store, the Secret Service (GNOME Keyring, KWallet and
// the like), through libsecret. An entry is found by two attributes: service and user name.
// Passwords are held nowhere else: no file, no cache, no log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenby::platform::secrets {

// One entry of the store; the label is what the user sees in the keyring's manager.
struct CredentialEntry {
    std::string service;
    std::string user;
    std::string label;  // user, ".", service
};

// The entry for a service and user name. Fails when the user name is not valid UTF-8 or when
// no Secret Service can be reached, with a text that says so.
Result<CredentialEntry> credential_entry(std::string_view service, std::string_view user);

// Stores the password in the default collection, replacing an earlier one of the entry.
Status store_password(const CredentialEntry& entry, std::string_view password);

// The entry's password; none when the store holds no such entry.
Result<std::optional<std::string>> read_password(const CredentialEntry& entry);

// Deletes the entry; one that does not exist counts as deleted.
Status delete_password(const CredentialEntry& entry);

}  // namespace quenby::platform::secrets
