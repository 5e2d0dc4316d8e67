/*
 * A background thread sleeps on a condition variable until a deadline. step() names the current
 * step and moves the deadline a full limit forward, and the destructor sets done_ and joins. If
 * the deadline passes with no new step, the thread prints what_ and the step name and dumps every
 * thread's stack by spawning gdb against this process. It then ends the process with _Exit(1), so
 * destructors and atexit handlers do not run.
 */
#include "hang_watchdog.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace quenby::test {

void print_all_stacks() {
    // Yama may only let a process's ancestors trace it: let the debugger in.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(getpid());
    const char* argv[] = {"gdb", "-batch", "-nx", "-q", "-p", pid.c_str(),
                          "-ex", "set print thread-events off",
                          "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gdb's standard output goes to this process's standard error, after the FATAL line.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    // posix_spawnp searches PATH; a nonzero status means gdb did not start.
    const int status = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        std::fprintf(stderr, "(no stacks: gdb could not be started)\n");
        return;
    }
    // A debugger that does not finish in a minute is given up.
    for (int waited = 0; waited < 600; ++waited) {
        int code = 0;
        // 600 polls of 100 ms make the minute; a waitpid error also ends the wait.
        const pid_t done = waitpid(child, &code, WNOHANG);
        if (done == child || done < 0) return;
        usleep(100 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::fprintf(stderr, "(gdb did not finish within a minute)\n");
}

HangWatchdog::HangWatchdog(std::string what, std::chrono::seconds limit)
    : what_(std::move(what)), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {
    // The thread starts in the body, after every member it reads has been initialized.
    thread_ = std::thread([this] { watch(); });
}

HangWatchdog::~HangWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HangWatchdog::step(const std::string& step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = step;
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    changed_.notify_all();
}

void HangWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        // wait_until also returns on step(), on the destructor's notice and on spurious wakeups.
        // After a timeout, deadline_ is checked again because step() may have moved it just as the
        // wait ended, and done_ takes precedence over a late deadline.
        if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !done_ &&
            std::chrono::steady_clock::now() >= deadline_) {
            std::fprintf(stderr, "FATAL: %s: %s did not finish within %lld s: the SIP stack hangs. Stacks:\n",
                         what_.c_str(), step_.c_str(), static_cast<long long>(limit_.count()));
            std::fflush(stderr);
            // The mutex stays held while gdb runs, so a step() from a test thread blocks until the
            // process ends.
            print_all_stacks();
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
}

}  // namespace quenby::test
