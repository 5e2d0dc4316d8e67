/*
 * Stores the chat history and the call log as JSON arrays of objects, one file each. The field
 * tables give each key the reader that fills one member; detail::read_list applies the element
 * reader to every array element. Loads read the file without a lock. Every change goes through
 * change_list, which takes the file's lock, loads the file, decides the old entry's fate, alters
 * the list in memory and writes the whole file back. clear_call_log instead deletes the file under
 * the same lock.
 */
#include "store/history.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

#include "store/data_files.h"
#include "store/record_reader.h"

namespace quenby::store {
namespace {

using detail::Field;

// Indexed by the value of CallDirection (In is 0, Out is 1). to_string and take_enum both rely on
// this order, so "out" written for Out reads back as Out.
constexpr std::array<std::string_view, 2> kDirectionNames{"in", "out"};

// Keys match those written by to_json(const ChatMessage&), so a saved list reads back unchanged.
const std::array<Field<ChatMessage>, 4> kMessageFields{{
    {"peer", true, [](const Json& v, ChatMessage& m) { return detail::take_text(v, m.peer); }},
    {"outgoing", true, [](const Json& v, ChatMessage& m) { return detail::take_flag(v, m.outgoing); }},
    {"text", true, [](const Json& v, ChatMessage& m) { return detail::take_text(v, m.text); }},
    {"at", true, [](const Json& v, ChatMessage& m) { return detail::take_u64(v, m.at); }},
}};

// direction is stored as its name from kDirectionNames, not as a number.
const std::array<Field<CallRecord>, 5> kCallFields{{
    {"remote", true, [](const Json& v, CallRecord& r) { return detail::take_text(v, r.remote); }},
    {"direction", true, [](const Json& v, CallRecord& r) { return detail::take_enum(v, kDirectionNames, r.direction); }},
    {"startedAt", true, [](const Json& v, CallRecord& r) { return detail::take_u64(v, r.startedAt); }},
    {"answered", true, [](const Json& v, CallRecord& r) { return detail::take_flag(v, r.answered); }},
    {"durationSecs", true, [](const Json& v, CallRecord& r) { return detail::take_u64(v, r.durationSecs); }},
}};

template <class T>
Json list_to_json(const std::vector<T>& list) {
    Json json = Json::array();
    for (const T& element : list) json.push_back(to_json(element));
    return json;
}

// Turns a load into an error text. An invalid or failed read gives "<name> cannot be read". A
// missing file, something that is not a regular file, or an unformable path gives "<name> does not
// exist". For example, a folder named messages.json gives "messages.json does not exist".
template <class T>
Result<std::vector<T>> load_list(std::string_view file_name,
                                 Result<std::vector<T>> (*read)(const Json&)) {
    LoadedFile<std::vector<T>> file = load_json_file<std::vector<T>>(file_name, read);
    if (!file.value) {
        return Error{std::string(file_name) + (file.invalid || file.read_failed() ? " cannot be read" : " does not exist")};
    }
    return std::move(*file.value);
}

// One change of a history file, under its lock: load the list, alter it, write it. A missing
// file is the empty list, and so is one whose bytes are not a valid list: it is set aside as the
// new file takes its place (so are a folder and a link that leads to no valid list). When `keeps_stored` says the change builds on the stored list, a
// file that exists but could not be read fails the change, which would otherwise replace
// everything it held.
template <class T>
Result<void> change_list(std::string_view file_name, Result<std::vector<T>> (*read)(const Json&),
                         bool keeps_stored, const std::function<void(std::vector<T>&)>& alter) {
    auto lock = lock_data_file(file_name);
    Result<std::filesystem::path> path = data_file_path(file_name);
    if (!path) return Error{path.error()};
    LoadedFile<std::vector<T>> file = load_json_file<std::vector<T>>(*path, read);
    // The fate is taken from the file as loaded, before alter runs. write_data_file acts on it
    // only once the new text is complete.
    const OldFile old = old_file_fate(*path, file.value.has_value(), file.invalid);
    // What is set aside is kept whole, so reading it is not needed (a link that leads nowhere).
    if (keeps_stored && file.read_failed() && old != OldFile::SetAside) return Error{file.read_error};
    // A missing, invalid or set-aside file starts the change from an empty list.
    std::vector<T> list = file.value ? std::move(*file.value) : std::vector<T>{};
    alter(list);
    const std::string text = write_json(to_json(list), JsonStyle::Indented);
    return write_data_file(*path, text, old);
}

}  // namespace

std::string_view to_string(CallDirection direction) {
    // at() throws std::out_of_range for a direction value other than 0 or 1.
    return kDirectionNames.at(static_cast<std::size_t>(direction));
}

std::uint64_t unix_millis_now() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock before 1970 gives a negative count, which is clamped to 0.
    return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

ChatMessage new_chat_message(std::string peer, bool outgoing, std::string text) {
    return ChatMessage{std::move(peer), outgoing, std::move(text), unix_millis_now()};
}

Json to_json(const ChatMessage& message) {
    Json json = Json::object();
    json["peer"] = message.peer;
    json["outgoing"] = message.outgoing;
    json["text"] = message.text;
    json["at"] = message.at;
    return json;
}

Json to_json(const std::vector<ChatMessage>& messages) { return list_to_json(messages); }

Json to_json(const CallRecord& record) {
    Json json = Json::object();
    json["remote"] = record.remote;
    json["direction"] = to_string(record.direction);
    json["startedAt"] = record.startedAt;
    json["answered"] = record.answered;
    json["durationSecs"] = record.durationSecs;
    return json;
}

Json to_json(const std::vector<CallRecord>& records) { return list_to_json(records); }

Result<ChatMessage> read_chat_message(const Json& value) { return detail::read_object(value, kMessageFields); }

Result<std::vector<ChatMessage>> read_chat_messages(const Json& value) {
    return detail::read_list<ChatMessage>(value, read_chat_message);
}

Result<CallRecord> read_call_record(const Json& value) { return detail::read_object(value, kCallFields); }

Result<std::vector<CallRecord>> read_call_records(const Json& value) {
    return detail::read_list<CallRecord>(value, read_call_record);
}

Result<std::vector<ChatMessage>> load_messages() { return load_list(kMessagesFile, read_chat_messages); }

Result<void> save_messages(const std::vector<ChatMessage>& messages) {
    // keeps_stored is false because the stored list is replaced whole, so a file that could not be
    // read is overwritten rather than failing the save.
    return change_list<ChatMessage>(kMessagesFile, read_chat_messages, /*keeps_stored=*/false,
                                    [&](std::vector<ChatMessage>& list) { list = messages; });
}

Result<void> append_message(const ChatMessage& message) {
    return change_list<ChatMessage>(kMessagesFile, read_chat_messages, /*keeps_stored=*/true, [&](std::vector<ChatMessage>& list) {
        list.push_back(message);
        if (list.size() > kMaxMessages) {
            // Drops from the front, where the oldest messages are. A list that reaches 2001 loses
            // its first entry, and any larger excess is dropped the same way.
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxMessages));
        }
    });
}

Result<void> clear_messages(std::string_view peer) {
    return change_list<ChatMessage>(kMessagesFile, read_chat_messages, /*keeps_stored=*/true, [&](std::vector<ChatMessage>& list) {
        // Peers are compared exactly, with no case folding.
        std::erase_if(list, [&](const ChatMessage& message) { return message.peer == peer; });
    });
}

Result<std::vector<CallRecord>> load_call_log() { return load_list(kCallLogFile, read_call_records); }

Result<void> append_call_record(const CallRecord& record) {
    return change_list<CallRecord>(kCallLogFile, read_call_records, /*keeps_stored=*/true, [&](std::vector<CallRecord>& list) {
        // The newest record goes first, so resize cuts the oldest from the end. A 501st record
        // leaves 500.
        list.insert(list.begin(), record);
        if (list.size() > kMaxCallRecords) list.resize(kMaxCallRecords);
    });
}

Result<void> clear_call_log() {
    // Taking the lock keeps the deletion from falling between an append's load and its write,
    // which would bring the old log back.
    auto lock = lock_data_file(kCallLogFile);
    return remove_data_file(kCallLogFile);
}

}  // namespace quenby::store
