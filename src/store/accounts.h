// SIP accounts and contacts, and their files "accounts.json", "account.json" (the older
// single-account file, only read) and "contacts.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store {

enum class TransportKind : std::uint8_t { Udp = 0, Tcp = 1, Tls = 2 };
// The numbers are also the media-encryption mode handed to the engine.
enum class MediaEncryptionMode : std::uint8_t { Disabled = 0, Optional = 1, Mandatory = 2 };

std::string_view to_string(TransportKind transport);        // "udp", "tcp", "tls"
std::string_view to_string(MediaEncryptionMode encryption);  // "disabled", "optional", "mandatory"

// One SIP account. The password comes from the page and goes to the credential store; it is
// never written to a file, a backup or a reply.
struct AccountConfig {
    std::string displayName;
    std::string username;
    std::string domain;
    std::string password;
    TransportKind transport = TransportKind::Udp;
    MediaEncryptionMode mediaEncryption = MediaEncryptionMode::Disabled;

    bool operator==(const AccountConfig&) const = default;
};

struct Contact {
    std::string name;
    std::string number;  // a number or SIP address

    bool operator==(const Contact&) const = default;
};

inline constexpr std::size_t kMaxAccounts = 4;

// The identity of an account everywhere: trimmed username, "@", trimmed domain.
std::string account_id(const AccountConfig& account);

// The written form: displayName, username, domain, transport, mediaEncryption; never password.
Json to_json(const AccountConfig& account);
Json to_json(const std::vector<AccountConfig>& accounts);
Json to_json(const Contact& contact);
Json to_json(const std::vector<Contact>& contacts);

// displayName, username, domain and transport are required; password (empty) and
// mediaEncryption ("disabled") may be missing; unknown keys are skipped.
Result<AccountConfig> read_account(const Json& value);
Result<std::vector<AccountConfig>> read_accounts(const Json& value);
Result<Contact> read_contact(const Json& value);
Result<std::vector<Contact>> read_contacts(const Json& value);

// The accounts of "accounts.json"; when that is missing or unreadable, the one account of
// "account.json"; else none. Never fails and never reports.
std::vector<AccountConfig> load_accounts();

// Writes "accounts.json" (without passwords) and then deletes "account.json". When the account
// file fails, the older file stays. A deletion failure is returned although the list was saved.
Result<void> save_accounts(const std::vector<AccountConfig>& accounts);

// The contacts of "contacts.json"; none when it is missing or unreadable.
std::vector<Contact> load_contacts();
Result<void> save_contacts(const std::vector<Contact>& contacts);

}  // namespace quenby::store
