// A watchdog for tests that race threads of the SIP stack against each other: when the
// guarded steps do not finish in time the process is stuck (two threads waiting on each
// other's locks, say), and nothing after it could run, not even the shut-down. The watchdog
// then prints every thread's stack, taken with gdb, and ends the program with a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quenby::test {

// Prints the stack of every thread of this process to the standard error, through
// `gdb -batch` attached to it (a note instead when gdb is missing or fails).
void print_all_stacks();

class HangWatchdog {
public:
    HangWatchdog(std::string what, std::chrono::seconds limit);
    ~HangWatchdog();
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // Starts a new step with a full time limit; `step` names it in the failure.
    void step(const std::string& step);

private:
    void watch();

    const std::string what_;
    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_;
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace quenby::test
