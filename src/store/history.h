// The chat history "messages.json" (oldest first, at most 2000) and the call log
// "call-log.json" (newest first, at most 500).
//
// Every change of a history file is one read-alter-write under the file's lock, so changes from
// the event sink's threads and from commands never lose each other's entries. A file whose
// content is not a valid list is set aside by the next change instead of being overwritten; a
// change that adds to or removes from a file that could not be read fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store {

inline constexpr std::size_t kMaxMessages = 2000;
inline constexpr std::size_t kMaxCallRecords = 500;

// The standard-error sentences of the callers that cannot pass a failure on.
inline constexpr std::string_view kMessageSaveFailure = "could not save a message: ";
inline constexpr std::string_view kCallLogSaveFailure = "could not save the call log: ";

struct ChatMessage {
    std::string peer;
    bool outgoing = false;  // sent by the user
    std::string text;
    std::uint64_t at = 0;   // milliseconds since 1970-01-01 00:00 UTC

    bool operator==(const ChatMessage&) const = default;
};

enum class CallDirection : std::uint8_t { In = 0, Out = 1 };

std::string_view to_string(CallDirection direction);  // "in", "out"

struct CallRecord {
    std::string remote;
    CallDirection direction = CallDirection::In;
    std::uint64_t startedAt = 0;     // milliseconds since 1970-01-01 00:00 UTC
    bool answered = false;           // it became active at least once
    std::uint64_t durationSecs = 0;  // from first becoming active to the end; 0 when never

    bool operator==(const CallRecord&) const = default;
};

// The system clock in whole milliseconds since 1970 (truncated), 0 before 1970.
std::uint64_t unix_millis_now();

// A message stamped with unix_millis_now().
ChatMessage new_chat_message(std::string peer, bool outgoing, std::string text);

Json to_json(const ChatMessage& message);
Json to_json(const std::vector<ChatMessage>& messages);
Json to_json(const CallRecord& record);
Json to_json(const std::vector<CallRecord>& records);

// Every key is required; whole numbers must be non-negative, without fraction or exponent.
Result<ChatMessage> read_chat_message(const Json& value);
Result<std::vector<ChatMessage>> read_chat_messages(const Json& value);
Result<CallRecord> read_call_record(const Json& value);
Result<std::vector<CallRecord>> read_call_records(const Json& value);

// The stored messages, oldest first. Fails when the file is missing or unreadable; callers
// take a failure as the empty list.
Result<std::vector<ChatMessage>> load_messages();

// Replaces "messages.json" with `messages`.
Result<void> save_messages(const std::vector<ChatMessage>& messages);

// Adds one message at the end, dropping the oldest beyond kMaxMessages.
Result<void> append_message(const ChatMessage& message);

// Removes every message whose peer is exactly `peer`; writes the file even when nothing was
// removed (a missing file becomes "[]").
Result<void> clear_messages(std::string_view peer);

// The call log, newest first. Fails when the file is missing or unreadable.
Result<std::vector<CallRecord>> load_call_log();

// Adds one record at the front, dropping the oldest beyond kMaxCallRecords.
Result<void> append_call_record(const CallRecord& record);

// Deletes "call-log.json"; a missing file is no error.
Result<void> clear_call_log();

}  // namespace quenby::store
