/*
 * Keeps the times of recent page loads in a deque, oldest first, and drops any that are a full
 * kWindow old. A load is allowed while fewer than kLimit remain; otherwise the page is marked
 * waiting until window_wanted finds room.
 */
#include "lib/desktop/page_reloads.h"

#include <utility>

namespace quenby::desktop {

PageReloads::PageReloads(Clock clock) : clock_(std::move(clock)) {}

void PageReloads::forget_old(std::chrono::steady_clock::time_point now) {
    while (!loads_.empty() && now - loads_.front() >= kWindow) loads_.pop_front();
}

bool PageReloads::load(std::chrono::steady_clock::time_point now) {
    forget_old(now);
    if (loads_.size() >= kLimit) {
        waiting_ = true;
        return false;
    }
    loads_.push_back(now);
    waiting_ = false;
    return true;
}

bool PageReloads::renderer_ended() { return load(clock_()); }

bool PageReloads::window_wanted() { return waiting_ && load(clock_()); }

std::chrono::steady_clock::duration PageReloads::wait_left() const {
    if (!waiting_ || loads_.size() < kLimit) return std::chrono::steady_clock::duration::zero();
    const auto now = clock_();
    // Example: with loads at 0, 10 and 20 s and a limit of 3, the oldest load leaves the window at
    // 0 + 60 = 60 s, and a load is allowed from then.
    const auto free_at = loads_[loads_.size() - kLimit] + kWindow;
    return free_at > now ? free_at - now : std::chrono::steady_clock::duration::zero();
}

}  // namespace quenby::desktop
