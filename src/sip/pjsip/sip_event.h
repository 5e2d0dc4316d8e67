// The engine's events, as the back end receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shim.h"

namespace quenby::sip {

enum class RegistrationState { Unregistered, Registering, Registered, Failed };
enum class CallState { Calling, Ringing, Incoming, Active, Held, Ended };
enum class PresenceState { Unknown, Online, Offline };

std::string_view to_string(RegistrationState state);
std::string_view to_string(CallState state);
std::string_view to_string(PresenceState state);

struct RegistrationEvent {
    RegistrationState state;
    std::string account;
    std::optional<std::string> reason;
    bool operator==(const RegistrationEvent&) const = default;
};

struct CallEvent {
    std::uint32_t id;
    CallState state;
    std::string remote;
    std::optional<std::string> account;
    bool operator==(const CallEvent&) const = default;
};

struct PresenceEvent {
    std::string remote;
    PresenceState state;
    std::optional<std::string> note;
    bool operator==(const PresenceEvent&) const = default;
};

struct VoicemailEvent {
    std::string account;
    bool waiting;
    std::uint32_t new_messages;  // "new" in the event's JSON form
    bool operator==(const VoicemailEvent&) const = default;
};

struct MessageEvent {
    std::string remote;
    std::string text;
    bool operator==(const MessageEvent&) const = default;
};

struct MessageFailedEvent {
    std::string remote;
    std::string reason;
    bool operator==(const MessageFailedEvent&) const = default;
};

struct TransferEvent {
    std::uint32_t id;
    bool ok;
    std::optional<std::string> reason;
    bool operator==(const TransferEvent&) const = default;
};

using SipEvent = std::variant<RegistrationEvent, CallEvent, PresenceEvent, VoicemailEvent, MessageEvent,
                              MessageFailedEvent, TransferEvent>;

// Receives every engine event. Called from any thread, several at once; it must never take
// the engine lock (events arrive from inside engine operations that hold it).
using EventSink = std::function<void(SipEvent)>;

// The text of a C buffer up to its first NUL (at most `size` bytes), with invalid UTF-8
// replaced by U+FFFD.
std::string string_from_c_chars(const char* bytes, std::size_t size);

// The user part of a peer's address: "\"Bob\" <sip:1001@host>" gives "1001".
std::string remote_from_uri(std::string_view uri);

// The account identity that sits in a shim slot, if any.
std::optional<std::string> account_id_for_slot(int slot);

// Converts one shim record into an engine event.
SipEvent convert_shim_event(const ShimEvent& record);

// The shim's callback: user data points to an EventSink that outlives the shim.
extern "C" void on_shim_event(const ShimEvent* record, void* user_data);

}  // namespace quenby::sip
