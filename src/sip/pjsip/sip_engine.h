// The SIP engine as the back end sees it, and its implementation over the shim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/accounts.h"
#include "account_ids.h"
#include "common/result.h"
#include "sip_event.h"

namespace quenby::sip {

struct CodecInfo {
    std::string id;  // encoding name, clock rate and channel count joined by "/"
    bool enabled;    // priority above 0
    bool operator==(const CodecInfo&) const = default;
};

struct AudioDevice {
    std::string name;  // device name, then " [driver]" for every driver but "WMME"
    bool input;
    bool output;
    bool operator==(const AudioDevice&) const = default;
};

// The 27 operations the back end calls, always with its engine lock held.
class SipEngine {
public:
    virtual ~SipEngine() = default;

    virtual Status register_account(const store::AccountConfig& account) = 0;
    virtual Status unregister(const std::string& account_id) = 0;
    virtual Status set_default_account(const std::string& account_id) = 0;
    virtual Result<std::uint32_t> make_call(const std::string& target) = 0;
    virtual Status answer(int call_id) = 0;
    virtual Status hangup(int call_id) = 0;
    virtual Status set_hold(int call_id, bool hold) = 0;
    virtual Status send_dtmf(int call_id, const std::string& digits) = 0;
    virtual void set_dnd_mode(bool enabled) = 0;
    virtual void set_auto_answer_mode(bool enabled) = 0;
    virtual void shutdown() = 0;
    virtual Status blind_transfer(int call_id, const std::string& target) = 0;
    virtual Status transfer_to_call(int call_id, int other_call_id) = 0;
    virtual Status set_conference(bool enabled) = 0;
    virtual Status start_recording(const std::string& path) = 0;
    virtual void stop_recording() = 0;
    virtual void set_presence_contacts(const std::vector<std::string>& numbers) = 0;
    virtual Status send_message(const std::string& recipient, const std::string& text) = 0;
    virtual Status set_ringtone(const std::optional<std::string>& path) = 0;
    virtual void set_ice(bool enabled) = 0;
    virtual Status set_stun_server(const std::string& server) = 0;
    virtual std::vector<CodecInfo> list_codecs() = 0;
    virtual Status set_codecs(const std::vector<std::string>& ids) = 0;
    virtual std::vector<AudioDevice> list_audio_devices() = 0;
    virtual Status set_audio_devices(const std::optional<std::string>& microphone,
                                     const std::optional<std::string>& speaker) = 0;
    virtual Status set_ring_device(const std::optional<std::string>& name) = 0;
    virtual void set_levels(float microphone, float speaker) = 0;
};

// One occupied shim slot as the engine sees it.
struct AccountSlot {
    std::string id;               // the account_id
    std::string domain;           // the trimmed domain as registered
    std::string transport_param;  // "", ";transport=tcp" or ";transport=tls"
};

class PjsipEngine final : public SipEngine {
public:
    // no_audio makes device selection a no-op, for an engine whose shim runs without sound.
    explicit PjsipEngine(EventSink sink, bool no_audio = false);

    Status register_account(const store::AccountConfig& account) override;
    Status unregister(const std::string& account_id) override;
    Status set_default_account(const std::string& account_id) override;
    Result<std::uint32_t> make_call(const std::string& target) override;
    Status answer(int call_id) override;
    Status hangup(int call_id) override;
    Status set_hold(int call_id, bool hold) override;
    Status send_dtmf(int call_id, const std::string& digits) override;
    void set_dnd_mode(bool enabled) override;
    void set_auto_answer_mode(bool enabled) override;
    void shutdown() override;
    Status blind_transfer(int call_id, const std::string& target) override;
    Status transfer_to_call(int call_id, int other_call_id) override;
    Status set_conference(bool enabled) override;
    Status start_recording(const std::string& path) override;
    void stop_recording() override;
    void set_presence_contacts(const std::vector<std::string>& numbers) override;
    Status send_message(const std::string& recipient, const std::string& text) override;
    Status set_ringtone(const std::optional<std::string>& path) override;
    void set_ice(bool enabled) override;
    Status set_stun_server(const std::string& server) override;
    std::vector<CodecInfo> list_codecs() override;
    Status set_codecs(const std::vector<std::string>& ids) override;
    std::vector<AudioDevice> list_audio_devices() override;
    Status set_audio_devices(const std::optional<std::string>& microphone,
                             const std::optional<std::string>& speaker) override;
    Status set_ring_device(const std::optional<std::string>& name) override;
    void set_levels(float microphone, float speaker) override;

    // A full SIP address for a dial target (see the error texts in the source).
    Result<std::string> normalize_target(const std::string& target) const;

    std::optional<int> default_account() const { return default_account_; }
    const std::optional<AccountSlot>& slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }

private:
    std::optional<int> find_slot(const std::string& account_id) const;
    void clear_slot(int slot);
    void emit(SipEvent event) const;

    std::optional<int> default_account_;
    std::array<std::optional<AccountSlot>, kShimSlots> slots_;
    EventSink sink_;
    bool no_audio_;
    bool ice_ = false;
};

// Pieces of the engine that are worth testing on their own.
Status check_status(int status);
Result<std::string> to_c_string(const std::string& text);
std::string remove_unicode_whitespace(const std::string& text);
std::string clean_display_name(const std::string& name);
int codec_priority(std::size_t position);
float clamp_level(float level);
std::vector<CodecInfo> read_codecs(int count);
std::vector<AudioDevice> read_audio_devices(int count);

}  // namespace quenby::sip
