// pjmedia's audio subsystem with the WASAPI driver registered after the stack's own ALSA
// driver, over simulated endpoints that each test makes first. It needs only the driver and
// the Core Audio simulation, so that a test on it can also be built with ThreadSanitizer
// apart from the rest of the test support.
#pragma once

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio_sim.h"
#include "wasapi_dev_win.h"

namespace quenby::test {

namespace sim = quenby::platform::sim;
using namespace std::chrono_literals;

struct LogLine {
    int level;
    std::string text;
};

// Every pjlib log line of the process, kept for the test to read.
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }
    static void write(int level, const char* data, int length) {
        auto& self = instance();
        std::lock_guard lock(self.mutex_);
        self.lines_.push_back({level, std::string(data, static_cast<size_t>(length))});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that hold the text (the sender is part of each line).
    int count(const std::string& text, int level = -1) {
        int n = 0;
        for (const auto& l : lines()) n += l.text.find(text) != std::string::npos && (level < 0 || l.level == level);
        return n;
    }
    bool wait(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        return eventually_true([&] { return count(text) > 0; }, timeout);
    }
    std::string dump() {
        std::string out;
        for (const auto& l : lines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }
    static bool eventually_true(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (check()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return check();
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

inline sim::EndpointSpec endpoint(platform::EDataFlow flow, const std::u16string& id, const std::u16string& name,
                                  unsigned rate = 48000, unsigned channels = 2) {
    sim::EndpointSpec s;
    s.flow = flow;
    s.id = id;
    s.friendly_name = name;
    s.mix_rate = rate;
    s.mix_channels = channels;
    return s;
}

class WasapiDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clear();
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_log_set_log_func(&LogCapture::write);
        pj_log_set_level(5);
        pj_log_set_decor(PJ_LOG_HAS_SENDER);
        pj_caching_pool_init(&cp_, nullptr, 0);
        pool_ = pj_pool_create(&cp_.factory, "test", 1000, 1000, nullptr);
        ASSERT_EQ(pjmedia_event_mgr_create(pool_, 0, &events_), PJ_SUCCESS);
    }

    // Starts the audio subsystem (which lists the endpoints made so far) with the driver.
    void start() {
        ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_register_factory(&pjmedia_wasapi_factory), PJ_SUCCESS);
        started_ = true;
    }

    void TearDown() override {
        if (started_) pjmedia_aud_subsys_shutdown();
        if (events_) pjmedia_event_mgr_destroy(events_);
        pj_pool_release(pool_);
        pj_caching_pool_destroy(&cp_);
        sim::clear();
        pj_shutdown();
    }

    // The global indexes of the WASAPI devices, and of every device, in pjmedia's order.
    static std::vector<pjmedia_aud_dev_info> devices() {
        std::vector<pjmedia_aud_dev_info> out;
        for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
            pjmedia_aud_dev_info info;
            EXPECT_EQ(pjmedia_aud_dev_get_info(static_cast<int>(i), &info), PJ_SUCCESS);
            out.push_back(info);
        }
        return out;
    }
    static int first_wasapi() {
        const auto all = devices();
        for (size_t i = 0; i < all.size(); ++i) {
            if (std::string(all[i].driver) == "WASAPI") return static_cast<int>(i);
        }
        return static_cast<int>(all.size());
    }
    static std::vector<pjmedia_aud_dev_info> wasapi_devices() {
        const auto all = devices();
        return {all.begin() + first_wasapi(), all.end()};
    }

    pj_caching_pool cp_;
    pj_pool_t* pool_ = nullptr;
    pjmedia_event_mgr* events_ = nullptr;
    bool started_ = false;
};

}  // namespace quenby::test
