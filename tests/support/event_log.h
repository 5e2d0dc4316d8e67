// Collects the shim's event records for tests. The receiver copies each record and returns
// at once: it runs on pjsua's threads and inside shim calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shim.h"

namespace quenby::test {

class EventLog {
public:
    static void receive(const ShimEvent* event, void* user_data);

    std::vector<ShimEvent> events() const;
    std::vector<ShimEvent> of_kind(int kind) const;
    // The states of the call events for one call, in order.
    std::vector<int> call_states(int call_id) const;

    // Waits until the predicate holds over the events seen so far.
    bool wait_for(const std::function<bool(const std::vector<ShimEvent>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for an event of a kind (and state, when given) for a call (when given).
    bool wait_kind(int kind, int state = -1, int call_id = -1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Forgets the events seen so far.
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ShimEvent> events_;
    // The whole peer texts the copies in events_ point at; kept for the log's life (also
    // across clear(), since copies handed out may still point here).
    std::deque<std::string> remotes_;
};

// Polls the condition every 10 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string describe(const ShimEvent& event);
std::string describe(const std::vector<ShimEvent>& events);

// A list of states with runs of the same state folded into one (the shim may report a state
// again, e.g. "active" from the call state and again from the media state).
std::vector<int> without_repeats(const std::vector<int>& states);

}  // namespace quenby::test
