#include "lib/event_sink.h"
#include "common/io.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_state.h"

namespace quenby {

namespace {

store::Json text_or_null(const std::optional<std::string>& text) {
    return text ? store::Json(*text) : store::Json(nullptr);
}

}  // namespace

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
                static_assert(!sizeof(T), "every event variant has a wire form");
            }
        },
        event);
    return json;
}

std::string sip_event_payload(const sip::SipEvent& event) {
    return store::write_json(sip_event_to_json(event), store::JsonStyle::Compact);
}

EngineEventSink::EngineEventSink(Shell& shell, SinkClock clock) : shell_(shell), clock_(std::move(clock)) {}

sip::EventSink EngineEventSink::make(std::shared_ptr<EngineEventSink> sink) {
    return [sink = std::move(sink)](sip::SipEvent event) { sink->handle_engine_event(std::move(event)); };
}

void EngineEventSink::emit_call_logged(const store::CallRecord& record) {
    shell_.emit("call-logged", store::write_json(store::to_json(record), store::JsonStyle::Compact));
}

void EngineEventSink::handle_message(const sip::MessageEvent& message) {
    const store::ChatMessage chat = store::new_chat_message(message.remote, false, message.text);
    if (auto saved = store::append_message(chat); !saved) report_error_line(store::kMessageSaveFailure, saved.error());
    shell_.emit("chat-message", store::write_json(store::to_json(chat), store::JsonStyle::Compact));
}

std::optional<store::CallRecord> EngineEventSink::track_call(const sip::CallEvent& call) {
    std::optional<PendingCall> ended;
    std::chrono::steady_clock::time_point now;
    {
        auto calls = calls_.lock();
        now = clock_.monotonic();
        if (calls.poisoned()) return std::nullopt;
        switch (call.state) {
            case sip::CallState::Calling:
            case sip::CallState::Incoming:
                if (auto it = calls->find(call.id); it != calls->end()) {
                    it->second.latest = call;
                } else {
                    PendingCall pending;
                    pending.record.remote = call.remote;
                    pending.record.direction = call.state == sip::CallState::Calling ? store::CallDirection::Out
                                                                                     : store::CallDirection::In;
                    pending.record.startedAt = clock_.unix_millis();
                    pending.latest = call;
                    pending.seen = ++calls_seen_;
                    calls->emplace(call.id, std::move(pending));
                }
                break;
            case sip::CallState::Active:
                if (auto it = calls->find(call.id); it != calls->end()) {
                    if (!it->second.connected) it->second.connected = now;
                    it->second.latest = call;
                }
                break;
            case sip::CallState::Ended:
                if (auto it = calls->find(call.id); it != calls->end()) {
                    ended = std::move(it->second);
                    calls->erase(it);
                }
                break;
            case sip::CallState::Ringing:
            case sip::CallState::Held:
                if (auto it = calls->find(call.id); it != calls->end()) it->second.latest = call;
                break;
        }
    }
    if (!ended) return std::nullopt;
    store::CallRecord record = std::move(ended->record);
    record.answered = ended->connected.has_value();
    record.durationSecs = 0;
    if (ended->connected && *ended->connected <= now) {
        record.durationSecs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *ended->connected).count());
    }
    return record;
}

void EngineEventSink::update_window(const sip::CallEvent& call) {
    MainWindow* window = shell_.main_window();
    if (!window) return;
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
    bool on_top = false;
    {
        auto settings = state->settings.lock();
        on_top = settings.poisoned() ? false : settings->alwaysOnTop;
    }
    window->set_always_on_top(on_top);
    window->cancel_attention();
}

void EngineEventSink::track_registration(const sip::RegistrationEvent& registration) {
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

std::vector<sip::SipEvent> EngineEventSink::current_state() {
    std::vector<sip::SipEvent> events;
    {
        auto registrations = registrations_.lock();
        if (!registrations.poisoned()) {
            for (const auto& [account, latest] : *registrations) events.emplace_back(latest);
        }
    }
    std::vector<const PendingCall*> in_progress;
    auto calls = calls_.lock();
    if (calls.poisoned()) return events;
    for (const auto& [id, pending] : *calls) in_progress.push_back(&pending);
    std::sort(in_progress.begin(), in_progress.end(),
              [](const PendingCall* a, const PendingCall* b) { return a->seen < b->seen; });
    for (const PendingCall* pending : in_progress) events.emplace_back(pending->latest);
    return events;
}

void EngineEventSink::handle_engine_event(sip::SipEvent event) {
    if (const auto* message = std::get_if<sip::MessageEvent>(&event)) {
        handle_message(*message);
        return;
    }
    if (const auto* registration = std::get_if<sip::RegistrationEvent>(&event)) track_registration(*registration);
    const auto* call = std::get_if<sip::CallEvent>(&event);
    if (call) {
        if (auto record = track_call(*call)) {
            if (auto saved = store::append_call_record(*record); !saved) {
                report_error_line(store::kCallLogSaveFailure, saved.error());
            }
            emit_call_logged(*record);
        }
    }
    shell_.emit("sip-event", sip_event_payload(event));
    // The window after the event: showing or raising it may wait for its next frame, and the
    // page's screen for the call need not wait behind that.
    if (call) update_window(*call);
}

}  // namespace quenby
