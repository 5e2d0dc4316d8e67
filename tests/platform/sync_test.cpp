// Events and waits on several handles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"

using namespace quenby::platform;
using namespace std::chrono_literals;

namespace {

// Holds three auto-reset events that start unsignalled. They are created for one test and closed
// when the object goes out of scope.
struct Events {
    HANDLE h[3];
    Events() {
        for (auto& e : h) e = create_event(false, false);
    }
    ~Events() {
        for (auto e : h) close_handle(e);
    }
};

TEST(Sync, AutoResetEventIsTakenByOneWait) {
    Events e;
    // A timeout of 0 polls without blocking.
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_TIMEOUT);
    ASSERT_TRUE(set_event(e.h[0]));
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_TIMEOUT) << "the wait took the signal";
    set_event(e.h[0]);
    // reset_event clears a signal that no waiter has taken yet.
    reset_event(e.h[0]);
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_TIMEOUT);
}

TEST(Sync, ManualResetEventStaysSignalled) {
    // This event is manual-reset and starts signalled, so waits see the signal without consuming
    // it.
    HANDLE manual = create_event(true, true);
    EXPECT_EQ(wait_for_single_object(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single_object(manual, 0), WAIT_OBJECT_0);
    close_handle(manual);
}

TEST(Sync, LowestSignalledHandleWinsAndOthersKeepTheirSignal) {
    Events e;
    set_event(e.h[2]);
    set_event(e.h[1]);
    // With h[1] and h[2] set, the lowest index wins and only h[1] loses its signal, so the next
    // wait returns index 2.
    EXPECT_EQ(wait_for_multiple_objects(3, e.h, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(wait_for_multiple_objects(3, e.h, false, 0), WAIT_OBJECT_0 + 2);
    set_event(e.h[0]);
    set_event(e.h[2]);
    // Setting h[0] after h[2] still makes h[0] win, because the index decides, not the order of
    // signalling.
    EXPECT_EQ(wait_for_multiple_objects(3, e.h, false, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_multiple_objects(3, e.h, false, 0), WAIT_OBJECT_0 + 2);
}

TEST(Sync, WaitWakesWhenAnotherThreadSignals) {
    Events e;
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        set_event(e.h[2]);
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The 10 s timeout is far longer than the 50 ms delay. The 5 s bound on the next line shows
    // the wait woke on the signal rather than timing out.
    EXPECT_EQ(wait_for_multiple_objects(3, e.h, false, 10000), WAIT_OBJECT_0 + 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    signaller.join();
}

TEST(Sync, TimeOutAfterRoughlyTheTimeAsked) {
    Events e;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_multiple_objects(2, e.h, false, 100), WAIT_TIMEOUT);
    // The wait must not return before the 100 ms asked for. No upper bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST(Sync, BadHandlesFailTheWait) {
    Events e;
    HANDLE closed = create_event(false, false);
    close_handle(closed);
    HANDLE mixed[2] = {e.h[0], closed};
    // One closed handle fails the whole wait, even next to a valid one, and sets
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(wait_for_multiple_objects(2, mixed, false, 0), WAIT_FAILED);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(set_event(closed));
    // A count of zero handles fails, and so does wait-all (true) on otherwise valid handles.
    EXPECT_EQ(wait_for_multiple_objects(0, e.h, false, 0), WAIT_FAILED);
    EXPECT_EQ(wait_for_multiple_objects(2, e.h, true, 0), WAIT_FAILED) << "wait-all is not offered";
    // The live handle still works after a failed wait that named it.
    set_event(e.h[0]);
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_OBJECT_0);
}

TEST(Sync, ClosingAHandleWakesItsWaiterWithAFailure) {
    HANDLE event = create_event(false, false);
    std::atomic<DWORD> result{0};
    // An INFINITE wait on an event nobody sets can only end when the handle is closed.
    std::thread waiter([&] { result = wait_for_single_object(event, INFINITE); });
    std::this_thread::sleep_for(50ms);
    close_handle(event);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_FAILED);
}

TEST(Sync, AThreadsWaitCanBeMadeToFailOnce) {
    Events e;
    set_event(e.h[0]);
    DWORD other_result = 0;
    std::thread other([&] {
        // The next wait on this thread id fails with WAIT_FAILED and sets the last error to 1234.
        sim::fail_next_wait(get_current_thread_id(), 1234);
        other_result = wait_for_single_object(e.h[1], 0);
        EXPECT_EQ(get_last_error(), 1234u);
        EXPECT_EQ(wait_for_single_object(e.h[1], 0), WAIT_TIMEOUT) << "only once";
    });
    other.join();
    EXPECT_EQ(other_result, WAIT_FAILED);
    // The main thread was not targeted, so its wait still takes h[0]'s signal.
    EXPECT_EQ(wait_for_single_object(e.h[0], 0), WAIT_OBJECT_0) << "other threads wait as before";
}

TEST(Sync, InterlockedWordsAndCriticalSection) {
    std::atomic<std::int32_t> word{0};
    // Returns the previous value and swaps only when that value equals the comparand 0.
    EXPECT_EQ(interlocked_compare_exchange(&word, 5, 0), 0);
    EXPECT_EQ(interlocked_compare_exchange(&word, 7, 0), 5) << "no exchange when the word differs";
    EXPECT_EQ(word.load(), 5);
    // interlocked_exchange swaps unconditionally and returns the old value.
    EXPECT_EQ(interlocked_exchange(&word, 0), 5);
    EXPECT_EQ(word.load(), 0);

    CRITICAL_SECTION section;
    initialize_critical_section(&section);
    enter_critical_section(&section);
    enter_critical_section(&section);  // recursive, as a critical section is
    leave_critical_section(&section);
    leave_critical_section(&section);
    // Each enter is matched by a leave before the section is deleted.
    delete_critical_section(&section);
}

TEST(Thread, IdsDifferPerThreadAndTicksAdvance) {
    const DWORD mine = get_current_thread_id();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(get_current_thread_id(), mine);
    DWORD other = 0;
    std::thread([&] { other = get_current_thread_id(); }).join();
    EXPECT_NE(other, mine);
    const DWORD t0 = get_tick_count();
    std::this_thread::sleep_for(20ms);
    // Unsigned DWORD subtraction keeps the difference right even if the tick count wraps between
    // the two reads.
    EXPECT_GE(get_tick_count() - t0, 20u);
}

}  // namespace
