/*
 * Turns the SIP engine's events into what the shell and its page see. `make` wraps a shared sink
 * as the engine's callback. `handle_engine_event` then appends each chat message to the message
 * store and shows it on the page. It keeps the latest state of each registration and call under
 * their own locks, writes a call record when a tracked call ends, and emits every other event as
 * compact JSON on "sip-event". `current_state` replays the kept registrations and calls for a page
 * that starts later, with each connected call's start turned into system-clock milliseconds.
 */
#include "lib/event_sink.h"
#include "common/io.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_state.h"
#include "lib/phone_flags.h"

namespace quenby {

namespace {

// Prefix of the error line written when the microphone level cannot be restored after mute is
// released.
constexpr std::string_view kMuteReleaseFailure = "could not release mute after the last call: ";

// An absent text becomes JSON null, so the key is present in the payload either way.
store::Json text_or_null(const std::optional<std::string>& text) {
    return text ? store::Json(*text) : store::Json(nullptr);
}

}  // namespace

// Each variant gets a "type" tag and its own fields, with optional texts written as null when
// absent.
store::Json sip_event_to_json(const sip::SipEvent& event) {
    store::Json json = store::Json::object();
    std::visit(
        [&json](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, sip::RegistrationEvent>) {
                json["type"] = "registration";
                json["state"] = std::string(sip::to_string(e.state));
                json["account"] = e.account;
                json["reason"] = text_or_null(e.reason);
            } else if constexpr (std::is_same_v<T, sip::CallEvent>) {
                json["type"] = "call";
                json["id"] = e.id;
                json["state"] = std::string(sip::to_string(e.state));
                json["remote"] = e.remote;
                json["account"] = text_or_null(e.account);
            } else if constexpr (std::is_same_v<T, sip::PresenceEvent>) {
                json["type"] = "presence";
                json["remote"] = e.remote;
                json["state"] = std::string(sip::to_string(e.state));
                json["note"] = text_or_null(e.note);
            } else if constexpr (std::is_same_v<T, sip::VoicemailEvent>) {
                json["type"] = "voicemail";
                json["account"] = e.account;
                json["waiting"] = e.waiting;
                json["new"] = e.new_messages;
            } else if constexpr (std::is_same_v<T, sip::MessageEvent>) {
                json["type"] = "message";
                json["remote"] = e.remote;
                json["text"] = e.text;
            } else if constexpr (std::is_same_v<T, sip::MessageFailedEvent>) {
                json["type"] = "messagefailed";
                json["remote"] = e.remote;
                json["reason"] = e.reason;
            } else if constexpr (std::is_same_v<T, sip::TransferEvent>) {
                json["type"] = "transfer";
                json["id"] = e.id;
                json["ok"] = e.ok;
                json["reason"] = text_or_null(e.reason);
            } else {
                // The condition depends on T, so it only fails when a variant reaches this branch:
                // an event type added without a wire form stops the build.
                static_assert(!sizeof(T), "every event variant has a wire form");
            }
        },
        event);
    return json;
}

std::string sip_event_payload(const sip::SipEvent& event) {
    return store::write_json(sip_event_to_json(event), store::JsonStyle::Compact);
}

std::string starting_event_payload(const StartingEvent& starting) {
    store::Json json = sip_event_to_json(starting.event);
    // Only call events carry "connectedAt", which is null until the call was first active; other
    // events have the same form as on "sip-event".
    if (std::holds_alternative<sip::CallEvent>(starting.event)) {
        json["connectedAt"] = starting.connected_at ? store::Json(*starting.connected_at) : store::Json(nullptr);
    }
    return store::write_json(json, store::JsonStyle::Compact);
}

EngineEventSink::EngineEventSink(Shell& shell, SinkClock clock) : shell_(shell), clock_(std::move(clock)) {}

sip::EventSink EngineEventSink::make(std::shared_ptr<EngineEventSink> sink) {
    // The callback holds a share of the sink, so the sink lives at least as long as the engine
    // keeps the callback.
    return [sink = std::move(sink)](sip::SipEvent event) { sink->handle_engine_event(std::move(event)); };
}

void EngineEventSink::emit_call_logged(const store::CallRecord& record) {
    shell_.emit("call-logged", store::write_json(store::to_json(record), store::JsonStyle::Compact));
}

void EngineEventSink::handle_message(const sip::MessageEvent& message) {
    const store::ChatMessage chat = store::new_chat_message(message.remote, false, message.text);
    // A message that cannot be saved is still shown: the failure is reported and the page gets the
    // message anyway.
    if (auto saved = store::append_message(chat); !saved) report_error_line(store::kMessageSaveFailure, saved.error());
    shell_.emit("chat-message", store::write_json(store::to_json(chat), store::JsonStyle::Compact));
}

std::optional<EngineEventSink::Ended> EngineEventSink::track_call(const sip::CallEvent& call) {
    std::optional<PendingCall> ended;
    bool last = false;
    // Read once while the lock is held, and used both to mark a connection and to measure the
    // ended call's duration.
    std::chrono::steady_clock::time_point now;
    {
        auto calls = calls_.lock();
        now = clock_.monotonic();
        // A poisoned call map tracks nothing more and logs no call.
        if (calls.poisoned()) return std::nullopt;
        switch (call.state) {
            case sip::CallState::Calling:
            case sip::CallState::Incoming:
                // A call is recorded from its first Calling or Incoming event; a repeat of either
                // only refreshes its latest event, keeping its direction, start time and order.
                if (auto it = calls->find(call.id); it != calls->end()) {
                    it->second.latest = call;
                } else {
                    PendingCall pending;
                    pending.record.remote = call.remote;
                    pending.record.direction = call.state == sip::CallState::Calling ? store::CallDirection::Out
                                                                                     : store::CallDirection::In;
                    pending.record.startedAt = clock_.unix_millis();
                    pending.latest = call;
                    // `calls_seen_` grows with each new call while the lock is held, and orders
                    // the calls in `current_state`.
                    pending.seen = ++calls_seen_;
                    calls->emplace(call.id, std::move(pending));
                }
                break;
            case sip::CallState::Active:
                // Only the first Active event sets the connection time, so coming back from hold
                // does not restart the duration; events for ids that are not tracked are dropped.
                if (auto it = calls->find(call.id); it != calls->end()) {
                    if (!it->second.connected) it->second.connected = now;
                    it->second.latest = call;
                }
                break;
            case sip::CallState::Ended:
                if (auto it = calls->find(call.id); it != calls->end()) {
                    ended = std::move(it->second);
                    calls->erase(it);
                    // True only when this end leaves no call tracked, which lets the caller
                    // release mute.
                    last = calls->empty();
                }
                break;
            case sip::CallState::Ringing:
            case sip::CallState::Held:
                if (auto it = calls->find(call.id); it != calls->end()) it->second.latest = call;
                break;
        }
    }
    if (!ended) return std::nullopt;
    Ended result{std::move(ended->record), last};
    store::CallRecord& record = result.record;
    record.answered = ended->connected.has_value();
    record.durationSecs = 0;
    // Duration in whole seconds, truncated: connected at 10.0 s and ended at 73.9 s on the
    // monotonic clock gives 63. A call that never connected counts as unanswered with 0.
    if (ended->connected && *ended->connected <= now) {
        record.durationSecs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *ended->connected).count());
    }
    return result;
}

// Held here rather than left to the page: the page may be loading again when the last call
// ends, and would then never hear of the end. The flag clears at once, so a page that starts
// from now on shows mute off; the microphone's level follows on the blocking pool, since this
// may run inside an engine operation that holds the engine lock.
void EngineEventSink::release_mute() {
    AppState* state = shell_.state();
    // `exchange` clears the flag and says whether it was set, so only the end that finds mute on
    // does anything.
    if (!state || !state->muted.exchange(false)) return;
    shell_.run_blocking([state] {
        if (auto applied = apply_mute_level(*state); !applied) report_error_line(kMuteReleaseFailure, applied.error());
    });
    shell_.emit("phone-flags", phone_flags_payload(*state));
}

void EngineEventSink::update_window(const sip::CallEvent& call) {
    MainWindow* window = shell_.main_window();
    if (!window) return;
    // An incoming call brings the window forward, puts it on top and asks for attention.
    if (call.state == sip::CallState::Incoming) {
        window->show();
        window->unminimize();
        window->set_always_on_top(true);
        window->set_focus();
        window->request_attention(true);
        return;
    }
    AppState* state = shell_.state();
    if (!state) return;
    // Any other call event puts always-on-top back to the saved setting (off when the settings are
    // poisoned) and drops the attention request.
    bool on_top = false;
    {
        auto settings = state->settings.lock();
        on_top = settings.poisoned() ? false : settings->alwaysOnTop;
    }
    window->set_always_on_top(on_top);
    window->cancel_attention();
}

void EngineEventSink::track_registration(const sip::RegistrationEvent& registration) {
    // Keyed by account: each account keeps only its latest Registered or Registering event.
    auto registrations = registrations_.lock();
    if (registrations.poisoned()) return;
    // A failed or ended registration is not kept: a new page registers such an account itself.
    if (registration.state == sip::RegistrationState::Registered ||
        registration.state == sip::RegistrationState::Registering) {
        (*registrations)[registration.account] = registration;
    } else {
        registrations->erase(registration.account);
    }
}

// Registrations come first, then calls in the order they were first seen, each with its latest
// event.
std::vector<StartingEvent> EngineEventSink::current_state() {
    std::vector<StartingEvent> events;
    {
        auto registrations = registrations_.lock();
        if (!registrations.poisoned()) {
            for (const auto& [account, latest] : *registrations) events.push_back({latest, std::nullopt});
        }
    }
    // The registrations lock is released before the calls lock is taken, so this method never
    // holds the two together.
    std::vector<const PendingCall*> in_progress;
    auto calls = calls_.lock();
    // With the call map poisoned, only the registrations are replayed.
    if (calls.poisoned()) return events;
    // The connection times on the system clock: as long ago as the monotonic clock has moved
    // since, each clock read once.
    const auto now = clock_.monotonic();
    const std::uint64_t unix_now = clock_.unix_millis();
    for (const auto& [id, pending] : *calls) in_progress.push_back(&pending);
    std::sort(in_progress.begin(), in_progress.end(),
              [](const PendingCall* a, const PendingCall* b) { return a->seen < b->seen; });
    for (const PendingCall* pending : in_progress) {
        std::optional<std::uint64_t> connected_at;
        if (pending->connected) {
            const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - *pending->connected).count();
            const auto ago_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ago, 0));
            // With unix_now at 1,000,000 ms and the connection 4,500 ms ago, this gives 995,500. A
            // negative gap counts as 0, and a gap larger than unix_now gives 0.
            connected_at = unix_now > ago_ms ? unix_now - ago_ms : 0;
        }
        events.push_back({pending->latest, connected_at});
    }
    return events;
}

void EngineEventSink::handle_engine_event(sip::SipEvent event) {
    // Chat messages go only to the message store and "chat-message"; they never appear on
    // "sip-event".
    if (const auto* message = std::get_if<sip::MessageEvent>(&event)) {
        handle_message(*message);
        return;
    }
    // A registration is tracked and then emitted like any other event.
    if (const auto* registration = std::get_if<sip::RegistrationEvent>(&event)) track_registration(*registration);
    const auto* call = std::get_if<sip::CallEvent>(&event);
    bool last_call_ended = false;
    if (call) {
        // Only the end of a tracked call yields a record; it is saved, and "call-logged" is
        // emitted even when saving failed.
        if (auto ended = track_call(*call)) {
            if (auto saved = store::append_call_record(ended->record); !saved) {
                report_error_line(store::kCallLogSaveFailure, saved.error());
            }
            emit_call_logged(ended->record);
            last_call_ended = ended->last;
        }
    }
    shell_.emit("sip-event", sip_event_payload(event));
    // After the end's "sip-event": a page that hears it releases mute by its own rule first.
    if (last_call_ended) release_mute();
    // The window after the event: showing or raising it may wait for its next frame, and the
    // page's screen for the call need not wait behind that.
    if (call) update_window(*call);
}

}  // namespace quenby
