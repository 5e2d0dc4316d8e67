/*
 * Thread-safe store for shim event records. receive() is the callback the shim calls with an
 * EventLog as user_data; it appends a copy under the mutex and wakes waiters. Readers take a
 * snapshot copy under the lock. wait_for, however, evaluates its predicate on the live vector
 * while holding the lock. eventually(), describe and without_repeats use no log.
 */
#include "event_log.h"

#include <sstream>
#include <thread>

namespace quenby::test {

void EventLog::receive(const ShimEvent* event, void* user_data) {
    auto* log = static_cast<EventLog*>(user_data);
    {
        std::lock_guard lock(log->mutex_);
        ShimEvent copy = *event;
        // The whole peer text lives only during the call: the copy points at the log's own.
        if (event->remote_full) copy.remote_full = log->remotes_.emplace_back(event->remote_full).c_str();
        log->events_.push_back(copy);
    }
    // Notification comes after the lock is released, so woken waiters do not at once block on it.
    log->changed_.notify_all();
}

std::vector<ShimEvent> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<ShimEvent> EventLog::of_kind(int kind) const {
    std::vector<ShimEvent> out;
    // Filters a snapshot from events(), outside the lock.
    for (const auto& e : events()) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

std::vector<int> EventLog::call_states(int call_id) const {
    std::vector<int> out;
    for (const auto& e : of_kind(SHIM_EVENT_CALL)) {
        if (e.call_id == call_id) out.push_back(e.state);
    }
    return out;
}

bool EventLog::wait_for(const std::function<bool(const std::vector<ShimEvent>&)>& predicate,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, first at once and then on each wakeup, so events
    // already logged satisfy it immediately. Calling a locking member of the log from inside it
    // would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool EventLog::wait_kind(int kind, int state, int call_id, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<ShimEvent>& events) {
            for (const auto& e : events) {
                // A negative state or call_id matches any.
                if (e.kind == kind && (state < 0 || e.state == state) && (call_id < 0 || e.call_id == call_id)) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so a true condition wins even when the time is
    // already up or the timeout is zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string describe(const ShimEvent& e) {
    std::ostringstream out;
    out << "{kind " << e.kind << ", state " << e.state << ", call " << e.call_id << ", code " << e.code
        << ", slot " << e.account_slot << ", remote '" << e.remote_uri << "', reason '" << e.reason
        << "', body '" << e.body << "'}";
    return out.str();
}

std::string describe(const std::vector<ShimEvent>& events) {
    std::string out;
    for (const auto& e : events) out += describe(e) + "\n";
    return out;
}

std::vector<int> without_repeats(const std::vector<int>& states) {
    std::vector<int> out;
    for (int s : states) {
        // Only adjacent equal states fold: {1,1,2,1} becomes {1,2,1}.
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

}  // namespace quenby::test
