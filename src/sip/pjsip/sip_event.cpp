#include "sip_event.h"

#include <cstring>
#include <tuple>
#include <utility>

#include "account_ids.h"
#include "common/utf8.h"
#include "store/text.h"

namespace quenby::sip {

namespace {

std::string trim(std::string_view text) { return std::string(store::trim_whitespace(text)); }

std::string with_code(const std::string& text, int code) {
    return text + " (" + std::to_string(code) + ")";
}

std::optional<std::string> status_with_code(const std::optional<std::string>& status, int code) {
    if (!status) return std::nullopt;
    return with_code(*status, code);
}

// The position of the first `wanted` at or after `from` that stands outside a quoted string
// (a double quote opens one, the next unescaped double quote closes it, and a backslash inside
// it escapes the character after it); npos when there is none. `open_quote`, when given, is
// set to whether the text ends inside a quoted string that never closes.
std::size_t find_unquoted(std::string_view text, std::string_view wanted, std::size_t from = 0,
                          bool* open_quote = nullptr) {
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (text.substr(i).starts_with(wanted)) {
            return i;
        }
    }
    if (open_quote) *open_quote = quoted;
    return std::string_view::npos;
}

// The length of the scheme an address begins with, its colon included ("sip:" gives 4); 0 when
// it begins with none. A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
std::size_t scheme_length(std::string_view address) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto more = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    if (address.empty() || !letter(address.front())) return 0;
    std::size_t end = 1;
    while (end < address.size() && more(address[end])) ++end;
    return end < address.size() && address[end] == ':' ? end + 1 : 0;
}

// Where the first "sips:" or "sip:" of `text` stands and how long it is; npos when none does.
// Only one outside quoted strings counts, unless `plainly`; `open_quote` as for find_unquoted.
std::pair<std::size_t, std::size_t> find_sip_scheme(std::string_view text, bool plainly, bool* open_quote = nullptr) {
    std::pair<std::size_t, std::size_t> first{std::string_view::npos, 0};
    for (const std::string_view scheme : {std::string_view("sips:"), std::string_view("sip:")}) {
        const auto at = plainly ? text.find(scheme) : find_unquoted(text, scheme, 0, open_quote);
        if (at < first.first) first = {at, scheme.size()};
    }
    return first;
}

// What follows the scheme "sips:" or "sip:" that an address begins with (after white space); the
// address itself when it begins with another scheme. Only the scheme at the start counts: one
// further on, in a parameter of the address, say, never stands in for it. A text that begins
// with no scheme at all (words before an address) is read from its first "sips:" or "sip:"
// outside quoted strings, so that a quoted value never stands in for the address either; a text
// whose quote never closes is no such form and is searched plainly.
std::string_view after_scheme(std::string_view address) {
    const std::string_view start = store::trim_whitespace(address);
    if (const std::size_t length = scheme_length(start); length > 0) {
        const std::string_view scheme = start.substr(0, length);
        return scheme == "sips:" || scheme == "sip:" ? start.substr(length) : address;
    }
    bool open_quote = false;
    auto [at, length] = find_sip_scheme(address, false, &open_quote);
    if (at == std::string_view::npos && open_quote) std::tie(at, length) = find_sip_scheme(address, true);
    return at == std::string_view::npos ? address : address.substr(at + length);
}

}  // namespace

std::string_view to_string(RegistrationState state) {
    switch (state) {
    case RegistrationState::Unregistered: return "unregistered";
    case RegistrationState::Registering: return "registering";
    case RegistrationState::Registered: return "registered";
    case RegistrationState::Failed: return "failed";
    }
    return "unregistered";
}

std::string_view to_string(CallState state) {
    switch (state) {
    case CallState::Calling: return "calling";
    case CallState::Ringing: return "ringing";
    case CallState::Incoming: return "incoming";
    case CallState::Active: return "active";
    case CallState::Held: return "held";
    case CallState::Ended: return "ended";
    }
    return "ended";
}

std::string_view to_string(PresenceState state) {
    switch (state) {
    case PresenceState::Unknown: return "unknown";
    case PresenceState::Online: return "online";
    case PresenceState::Offline: return "offline";
    }
    return "unknown";
}

std::string string_from_c_chars(const char* bytes, std::size_t size) {
    if (!bytes || size == 0) return {};
    const void* nul = std::memchr(bytes, '\0', size);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : size;
    return utf8::sanitize(std::string_view(bytes, length));
}

std::string remote_from_uri(std::string_view uri) {
    // In the name-and-address form the address is the text in angle brackets after the display
    // name. The name is the caller's own choice and may itself look like an address, and a
    // parameter of the address may hold angle brackets inside a quoted value, so both are read
    // quote by quote: the address opens at the first "<" outside quotes and closes at the next
    // ">" outside quotes (or at the end of the text when no such ">" follows). A text without
    // a "<" outside quotes is a bare address and is read whole.
    std::string_view address = uri;
    if (auto open = find_unquoted(uri, "<"); open != std::string_view::npos) {
        const auto close = find_unquoted(uri, ">", open + 1);
        address = close == std::string_view::npos ? uri.substr(open + 1) : uri.substr(open + 1, close - open - 1);
    }
    std::string_view rest = after_scheme(address);
    rest = rest.substr(0, rest.find_first_of("@>;"));
    std::string user = trim(rest);
    return user.empty() ? std::string(uri) : user;
}

PoisonMutex<AccountIdTable>& account_ids() {
    static PoisonMutex<AccountIdTable> table;
    return table;
}

std::optional<std::string> account_id_for_slot(int slot) {
    auto table = account_ids().lock();
    if (table.poisoned() || slot < 0 || slot >= kAccountSlots) return std::nullopt;
    const std::string& id = (*table)[static_cast<std::size_t>(slot)];
    if (id.empty()) return std::nullopt;
    return id;
}

SipEvent convert_shim_event(const ShimEvent& record) {
    // The peer whole when the shim gives it so; its cut copy otherwise.
    const std::string remote_uri = record.remote_full ? utf8::sanitize(std::string_view(record.remote_full))
                                                      : string_from_c_chars(record.remote_uri, sizeof(record.remote_uri));
    const std::string reason_text = string_from_c_chars(record.reason, sizeof(record.reason));
    const std::optional<std::string> status =
        reason_text.empty() ? std::nullopt : std::optional<std::string>(reason_text);

    switch (record.kind) {
    case SHIM_EVENT_REGISTRATION: {
        const RegistrationState state = record.state == SHIM_REG_REGISTERED ? RegistrationState::Registered
                                        : record.state == SHIM_REG_FAILED   ? RegistrationState::Failed
                                                                            : RegistrationState::Unregistered;
        return RegistrationEvent{state, account_id_for_slot(record.account_slot).value_or(""),
                                 status_with_code(status, record.code)};
    }
    case SHIM_EVENT_CALL: {
        const CallState state = record.state >= SHIM_CALL_CALLING && record.state <= SHIM_CALL_ENDED
                                    ? static_cast<CallState>(record.state)
                                    : CallState::Ended;
        return CallEvent{static_cast<std::uint32_t>(record.call_id), state, remote_from_uri(remote_uri),
                         account_id_for_slot(record.account_slot)};
    }
    case SHIM_EVENT_TRANSFER:
        return TransferEvent{static_cast<std::uint32_t>(record.call_id), record.state == 1,
                             status_with_code(status, record.code)};
    case SHIM_EVENT_MWI:
        return VoicemailEvent{account_id_for_slot(record.account_slot).value_or(""), record.state == 1,
                              record.code > 0 ? static_cast<std::uint32_t>(record.code) : 0u};
    case SHIM_EVENT_MESSAGE:
        return MessageEvent{remote_from_uri(remote_uri), string_from_c_chars(record.body, sizeof(record.body))};
    case SHIM_EVENT_MESSAGE_FAILED:
        return MessageFailedEvent{remote_from_uri(remote_uri),
                                  status ? with_code(*status, record.code) : "error " + std::to_string(record.code)};
    case SHIM_EVENT_BUDDY:
    default: {
        const PresenceState state = record.state == SHIM_BUDDY_ONLINE    ? PresenceState::Online
                                    : record.state == SHIM_BUDDY_OFFLINE ? PresenceState::Offline
                                                                         : PresenceState::Unknown;
        return PresenceEvent{remote_from_uri(remote_uri), state, status};
    }
    }
}

extern "C" void on_shim_event(const ShimEvent* record, void* user_data) {
    if (!record || !user_data) return;
    // Unknown kinds are not the engine's business.
    if (record->kind < SHIM_EVENT_REGISTRATION || record->kind > SHIM_EVENT_BUDDY) return;
    auto* sink = static_cast<EventSink*>(user_data);
    if (*sink) (*sink)(convert_shim_event(*record));
}

}  // namespace quenby::sip
