// An engine that writes down every operation it is asked for and fails the ones a test names.
// For the back end's own step order; the real engine is tested against SIP peers elsewhere.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sip/pjsip/sip_engine.h"

namespace quenby::test {

// Every operation goes through note, so calls gets one entry per request, failed ones included. A
// name listed in fail still gets its entry and then answers Error with the mapped text. For the
// operations that return void, the status is dropped, so a fail entry only shows up in calls.
class RecordingEngine final : public sip::SipEngine {
public:
    std::vector<std::string> calls;           // "name(arguments)" in call order
    std::map<std::string, std::string> fail;  // operation name -> error text it answers

    Status register_account(const store::AccountConfig& a) override { return note("register_account", store::account_id(a)); }
    Status unregister(const std::string& id) override { return note("unregister", id); }
    Status set_default_account(const std::string& id) override { return note("set_default_account", id); }
    // A refused make_call passes the error text on. Otherwise every call gets the fixed id 7.
    Result<std::uint32_t> make_call(const std::string& target) override {
        if (auto s = note("make_call", target); !s) return Error{s.error()};
        return 7u;
    }
    Status answer(int id) override { return note("answer", std::to_string(id)); }
    Status hangup(int id) override { return note("hangup", std::to_string(id)); }
    Status set_hold(int id, bool hold) override { return note("set_hold", std::to_string(id) + "," + flag(hold)); }
    Status send_dtmf(int id, const std::string& digits) override { return note("send_dtmf", std::to_string(id) + "," + digits); }
    void set_dnd_mode(bool on) override { (void)note("set_dnd_mode", flag(on)); }
    void set_auto_answer_mode(bool on) override { (void)note("set_auto_answer_mode", flag(on)); }
    void shutdown() override { (void)note("shutdown", ""); }
    Status blind_transfer(int id, const std::string& target) override { return note("blind_transfer", std::to_string(id) + "," + target); }
    Status transfer_to_call(int id, int other) override { return note("transfer_to_call", std::to_string(id) + "," + std::to_string(other)); }
    Status set_conference(bool on) override { return note("set_conference", flag(on)); }
    Status start_recording(const std::string& path) override { return note("start_recording", path); }
    void stop_recording() override { (void)note("stop_recording", ""); }
    void set_presence_contacts(const std::vector<std::string>& numbers) override { (void)note("set_presence_contacts", join(numbers)); }
    Status send_message(const std::string& to, const std::string& text) override { return note("send_message", to + "," + text); }
    // An absent path is written as "null", so set_ringtone(std::nullopt) is recorded as
    // "set_ringtone(null)".
    Status set_ringtone(const std::optional<std::string>& path) override { return note("set_ringtone", path.value_or("null")); }
    void set_ice(bool on) override { (void)note("set_ice", flag(on)); }
    Status set_stun_server(const std::string& server) override { return note("set_stun_server", server); }
    // Records the request and then returns whatever the test put in codecs, so start-up tests can
    // expect "list_codecs()" before the codec order that is set from it.
    std::vector<sip::CodecInfo> list_codecs() override { (void)note("list_codecs", ""); return codecs; }
    Status set_codecs(const std::vector<std::string>& ids) override { return note("set_codecs", join(ids)); }
    std::vector<sip::AudioDevice> list_audio_devices() override { (void)note("list_audio_devices", ""); return devices; }
    Status set_audio_devices(const std::optional<std::string>& mic, const std::optional<std::string>& speaker) override {
        return note("set_audio_devices", mic.value_or("null") + "," + speaker.value_or("null"));
    }
    Status set_ring_device(const std::optional<std::string>& name) override { return note("set_ring_device", name.value_or("null")); }
    // Both levels go through number, so 2.0f and 0.5f are recorded as "set_levels(2,0.5)".
    void set_levels(float mic, float speaker) override { (void)note("set_levels", number(mic) + "," + number(speaker)); }

    std::vector<sip::CodecInfo> codecs;
    std::vector<sip::AudioDevice> devices;

private:
    Status note(const std::string& name, const std::string& arguments) {
        calls.push_back(name + "(" + arguments + ")");
        if (auto it = fail.find(name); it != fail.end()) return Error{it->second};
        return {};
    }
    static std::string flag(bool on) { return on ? "true" : "false"; }
    // std::to_string gives six decimals. Trailing zeros are cut, then a bare dot: "2.000000"
    // becomes "2." and then "2", "0.500000" becomes "0.5", and 0 ends as "0".
    static std::string number(float value) {
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        return text;
    }
    // Joins with "|" and no leading separator. An empty list gives "", so no ids are recorded as
    // "set_codecs()".
    static std::string join(const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : "|") + item;
        return text;
    }
};

}  // namespace quenby::test
