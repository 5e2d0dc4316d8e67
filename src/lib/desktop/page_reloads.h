// How often the page is loaded again after its renderer process ended. A renderer that keeps
// ending (a page that crashes it at once, a machine short of memory) must not be started over
// and over: the page is loaded again at most `limit` times within `window`. Past that it waits
// until it is wanted again (the window is asked to show) and the window has passed since the
// oldest of those loads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace quenby::desktop {

class PageReloads {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kLimit = 3;
    static constexpr std::chrono::seconds kWindow{60};

    explicit PageReloads(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The renderer ended: true when the page is to be loaded again now; false when it waits.
    bool renderer_ended();
    // The window is asked to show: true when a page that waits is to be loaded now.
    bool window_wanted();
    // A page waits to be loaded again.
    bool waiting() const { return waiting_; }
    // The loads within the window before the last end, as counted when it came.
    std::size_t recent() const { return loads_.size(); }
    // While waiting: how long from now until the window lets the page load again (zero once it
    // does).
    std::chrono::steady_clock::duration wait_left() const;

private:
    // Forgets the loads that lie a whole window back.
    void forget_old(std::chrono::steady_clock::time_point now);
    // Counts a load now.
    bool load(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::deque<std::chrono::steady_clock::time_point> loads_;
    bool waiting_ = false;
};

}  // namespace quenby::desktop
