#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <pthread.h>

namespace quenby {

int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// Writes on `fd`, which does not wait (non-blocking), until it takes no more.
std::size_t write_what_fits(int fd, std::string_view bytes, bool socket) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::size_t write_without_waiting(int fd, std::string_view bytes) {
    struct stat status {};
    if (bytes.empty() || ::fstat(fd, &status) != 0) return 0;
    // A file on a disk takes every byte without waiting for anyone.
    if (S_ISREG(status.st_mode)) return write_all(fd, bytes) == 0 ? bytes.size() : 0;
    if (S_ISSOCK(status.st_mode)) return write_what_fits(fd, bytes, true);
    // A pipe or a terminal: the descriptor's own description may be shared with other processes
    // (the shell's terminal), so it keeps its mode; a description of this process's own that
    // does not wait is opened on the same pipe or terminal instead. A pipe whose reader is gone
    // would raise SIGPIPE: it is held back on this thread and taken away again.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    std::size_t done = 0;
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int own = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        done = write_what_fits(own, bytes, false);
        ::close(own);
    } else {
        // Without /proc: only when there is room now, and one piece that a pipe takes whole.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
            const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
            if (n > 0) done = static_cast<std::size_t>(n);
        }
    }
    if (!was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return done;
}

void report_error_line(std::string_view sentence, std::string_view error) {
    std::string line(sentence);
    line += error;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quenby
