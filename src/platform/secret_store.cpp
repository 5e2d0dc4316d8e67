/*
 * Keeps account passwords in the desktop's Secret Service through libsecret. credential_entry
 * checks the names and that a service answers, then builds the entry whose service and user
 * attributes, together with one shared schema, drive storing, reading and deleting. Each call
 * blocks until the service replies, and libsecret's errors are turned into message texts.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "common/utf8.h"

namespace quenby::platform::secrets {
namespace {

// Items are matched by their attributes only, whichever program's schema wrote them.
const SecretSchema* schema() {
    // The attribute list ends with an entry whose name is nullptr; the remaining members stay
    // unset.
    static const SecretSchema value = {
        "org.quenby.softphone.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Takes the error's message and frees it.
std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

// Connects only to check that a service is reachable and then drops the connection; each later
// call reaches the service on its own. The label becomes "user.service".
Result<CredentialEntry> credential_entry(std::string_view service, std::string_view user) {
    if (!utf8::is_valid(user) || !utf8::is_valid(service)) {
        return Error{"The account name is not valid text for the password store"};
    }
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (connection == nullptr) {
        return Error{"No Secret Service (the desktop's password store, such as GNOME Keyring) is reachable: " +
                     take_message(error)};
    }
    g_object_unref(connection);
    CredentialEntry entry{std::string(service), std::string(user), {}};
    entry.label = entry.user + "." + entry.service;
    return entry;
}

Status store_password(const CredentialEntry& entry, std::string_view password) {
    // The password crosses into libsecret as a NUL-terminated text.
    if (password.find('\0') != std::string_view::npos) return Error{"the password holds a NUL character"};
    const std::string secret(password);
    GError* error = nullptr;
    // Attributes are passed as name and value pairs ending with nullptr, and the item goes to the
    // default collection.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, entry.label.c_str(), secret.c_str(), nullptr, &error, "service",
        entry.service.c_str(), "username", entry.user.c_str(), nullptr);
    if (!stored) return Error{take_message(error)};
    return {};
}

Result<std::optional<std::string>> read_password(const CredentialEntry& entry) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                                "username", entry.user.c_str(), nullptr);
    // An error decides the result even if a secret also came back, and that secret is freed first.
    if (error != nullptr) {
        if (secret != nullptr) secret_password_free(secret);
        return Error{take_message(error)};
    }
    // No item matches and there is no error: the password is absent rather than failed.
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> password(secret);
    secret_password_free(secret);  // wipes the memory before freeing it
    return password;
}

Status delete_password(const CredentialEntry& entry) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "username",
                               entry.user.c_str(), nullptr);
    // Failure is judged by the error alone; the function's returned flag is not checked.
    if (error != nullptr) return Error{take_message(error)};
    return {};
}

}  // namespace quenby::platform::secrets
