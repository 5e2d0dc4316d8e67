// Where the engine's events go: received messages into the chat history and to the page as
// "chat-message"; every other event to the page as "sip-event", with call events tracked from
// "calling"/"incoming" to "ended" so that each ended call is written to the call log and sent
// as "call-logged" first. Call events also raise or settle the main window.
//
// Runs on whichever thread reported the event, several at once. It never takes the engine
// lock (events arrive from inside engine operations that hold it) and never waits for the
// main thread: the shell queues window work and emits there in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/shell.h"
#include "poison_mutex.h"
#include "sip/pjsip/sip_event.h"
#include "store/history.h"
#include "store/json_text.h"

namespace quenby {

// The event's JSON object: "type" first, then the variant's keys in their fixed order, every
// key present (null where the event has no value).
store::Json sip_event_to_json(const sip::SipEvent& event);

// The compact text of "sip-event" for one event.
std::string sip_event_payload(const sip::SipEvent& event);

// One event of the state a page that starts while the back end runs is told: for a call also
// when it first became active, in milliseconds since 1970 (none before that), so that its timer
// shows the call's whole duration.
struct StartingEvent {
    sip::SipEvent event;
    std::optional<std::uint64_t> connected_at;
    bool operator==(const StartingEvent&) const = default;
};

// The "sip-event" payload of a starting event: the event's own keys, and for a call one more
// key last, "connectedAt" (a number, or null while the call has not been active).
std::string starting_event_payload(const StartingEvent& starting);

// The clocks the sink reads; tests replace them.
struct SinkClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> unix_millis = [] { return store::unix_millis_now(); };
};

class EngineEventSink {
public:
    explicit EngineEventSink(Shell& shell, SinkClock clock = {});

    void handle_engine_event(sip::SipEvent event);
    void emit_call_logged(const store::CallRecord& record);

    // An EventSink for the engine that keeps this sink alive.
    static sip::EventSink make(std::shared_ptr<EngineEventSink> sink);

    // What a page that starts while the back end runs needs to show its state: the latest
    // registration event of every account that is registered or registering (in the order of
    // their ids), then the latest event of every call in progress, with the time it connected,
    // in the order the calls were first reported.
    std::vector<StartingEvent> current_state();

private:
    struct PendingCall {
        store::CallRecord record;
        std::optional<std::chrono::steady_clock::time_point> connected;
        sip::CallEvent latest{};
        std::uint64_t seen = 0;  // the order in which the calls were first reported
    };

    void handle_message(const sip::MessageEvent& message);
    struct Ended {
        store::CallRecord record;
        bool last = false;  // no call is left in progress
    };
    // The record of a call that just ended, when it was tracked.
    std::optional<Ended> track_call(const sip::CallEvent& call);
    // The last call's end releases mute.
    void release_mute();
    void update_window(const sip::CallEvent& call);
    void track_registration(const sip::RegistrationEvent& registration);

    Shell& shell_;
    SinkClock clock_;
    PoisonMutex<std::unordered_map<std::uint32_t, PendingCall>> calls_;
    std::uint64_t calls_seen_ = 0;  // guarded by calls_
    // The latest registration event of each account while it is registered or registering.
    PoisonMutex<std::map<std::string, sip::RegistrationEvent>> registrations_;
};

}  // namespace quenby
