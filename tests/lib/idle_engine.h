// An engine that does nothing and answers every operation with success. Tests derive from it and
// override only the operations they look at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sip/pjsip/sip_engine.h"

namespace quenby::test {

// Every operation that returns a Status gives a default Status, and every void operation does
// nothing, so no call has any effect a test could observe.
class IdleEngine : public sip::SipEngine {
public:
    Status register_account(const store::AccountConfig&) override { return {}; }
    Status unregister(const std::string&) override { return {}; }
    Status set_default_account(const std::string&) override { return {}; }
    // Placing a call always yields call id 1, so several calls placed through this engine all
    // share that id.
    Result<std::uint32_t> make_call(const std::string&) override { return 1u; }
    Status answer(int) override { return {}; }
    Status hangup(int) override { return {}; }
    Status set_hold(int, bool) override { return {}; }
    Status send_dtmf(int, const std::string&) override { return {}; }
    void set_dnd_mode(bool) override {}
    void set_auto_answer_mode(bool) override {}
    void shutdown() override {}
    Status blind_transfer(int, const std::string&) override { return {}; }
    Status transfer_to_call(int, int) override { return {}; }
    Status set_conference(bool) override { return {}; }
    Status start_recording(const std::string&) override { return {}; }
    void stop_recording() override {}
    void set_presence_contacts(const std::vector<std::string>&) override {}
    Status send_message(const std::string&, const std::string&) override { return {}; }
    Status set_ringtone(const std::optional<std::string>&) override { return {}; }
    void set_ice(bool) override {}
    Status set_stun_server(const std::string&) override { return {}; }
    // Codec and device lists come back empty rather than failing, so code that reads them sees no
    // entries at all.
    std::vector<sip::CodecInfo> list_codecs() override { return {}; }
    Status set_codecs(const std::vector<std::string>&) override { return {}; }
    std::vector<sip::AudioDevice> list_audio_devices() override { return {}; }
    Status set_audio_devices(const std::optional<std::string>&, const std::optional<std::string>&) override {
        return {};
    }
    Status set_ring_device(const std::optional<std::string>&) override { return {}; }
    // Levels are dropped without any record; a test that checks them must override this.
    void set_levels(float, float) override {}
};

}  // namespace quenby::test
