// Another user of the machine, for the tests of the single instance: changes to a user id (and
// group id alike, without supplementary groups), then takes its steps in order, prints "ready"
// and keeps what it holds until its standard input closes. A listener keeps answering meanwhile.
//
// usage: other_user <uid> [keep-dac] <step>...
//   keep-dac                 keeps the power to open any file (to reach a socket of mode 0700)
//   folder <path> <mode>     makes a folder with that (octal) mode
//   lock <path> <mode>       makes (or opens) a file with that mode and holds an exclusive lock on it
//                            (opened for reading alone when that is all it may do: flock needs no more)
//   listen <path> <record>   listens at a local socket; each start's message is added to <record>
//                            (one line each) and answered as an instance that took it would
//   send <path> <message>    connects and sends the bytes of the file <message>; prints
//                            "answer <hex>" for the one byte answered, or "answer none"
// Ends with status 77 when it cannot become the user (no right to change user ids).
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "other_user: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail(path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Reads exactly `size` bytes within a few seconds.
bool read_all(int fd, char* data, size_t size) {
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return false;
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// One start's message (a 4-byte length, then its text), recorded and answered "accepted".
void answer(int listener, const std::string& record) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    unsigned char header[4];
    if (read_all(connection, reinterpret_cast<char*>(header), 4)) {
        const size_t length =
            (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
        std::string body(length < 65536 ? length : 0, '\0');
        if (read_all(connection, body.data(), body.size())) {
            FILE* out = std::fopen(record.c_str(), "a");
            if (out) {
                std::fprintf(out, "%s\n", body.c_str());
                std::fclose(out);
            }
            const char accepted = '\x01';
            (void)!::write(connection, &accepted, 1);
        }
    }
    ::close(connection);
}

void keep_dac_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) fail("capset");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    int next = 2;
    const bool keep_dac = argc > next && std::strcmp(argv[next], "keep-dac") == 0;
    if (keep_dac) {
        ++next;
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0) fail("keepcaps");
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
        std::fprintf(stderr, "other_user: cannot become user %u: %s\n", unsigned(id), std::strerror(errno));
        return 77;
    }
    if (keep_dac) keep_dac_override();
    ::umask(0);

    std::vector<int> listeners;
    std::vector<std::string> records;
    for (int i = next; i < argc; ++i) {
        const std::string step = argv[i];
        const auto operand = [&](int k) -> std::string {
            if (i + k >= argc) {
                std::fprintf(stderr, "other_user: %s needs more operands\n", step.c_str());
                std::exit(2);
            }
            return argv[i + k];
        };
        const auto mode = [&](int k) { return static_cast<mode_t>(std::strtoul(operand(k).c_str(), nullptr, 8)); };
        if (step == "folder") {
            if (::mkdir(operand(1).c_str(), mode(2)) != 0) fail("mkdir " + operand(1));
            i += 2;
        } else if (step == "lock") {
            int fd = ::open(operand(1).c_str(), O_RDWR | O_CREAT, mode(2));
            if (fd < 0 && errno == EACCES) fd = ::open(operand(1).c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("lock " + operand(1));
            i += 2;  // held until the process ends
        } else if (step == "listen") {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = address_of(operand(1));
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0) {
                fail("listen " + operand(1));
            }
            listeners.push_back(fd);
            records.push_back(operand(2));
            i += 2;
        } else if (step == "send") {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = address_of(operand(1));
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                fail("connect " + operand(1));
            }
            FILE* in = std::fopen(operand(2).c_str(), "rb");
            if (!in) fail(operand(2));
            std::string message;
            for (int c; (c = std::fgetc(in)) != EOF;) message.push_back(static_cast<char>(c));
            std::fclose(in);
            // An instance that cuts this user off at once is no reason to die of SIGPIPE.
            (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            unsigned char reply = 0;
            if (read_all(fd, reinterpret_cast<char*>(&reply), 1)) {
                std::printf("answer %02x\n", reply);
            } else {
                std::printf("answer none\n");
            }
            ::close(fd);
            i += 2;
        } else {
            std::fprintf(stderr, "other_user: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // Until standard input closes: answer every start that connects.
    for (;;) {
        std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
        for (int fd : listeners) watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (watched[0].revents != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
        }
        for (size_t k = 1; k < watched.size(); ++k) {
            if (watched[k].revents & POLLIN) answer(listeners[k - 1], records[k - 1]);
        }
    }
}
