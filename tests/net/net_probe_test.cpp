// The probes against real sockets on loopback: sipp answering OPTIONS, a silent UDP port, a
// closed port, TCP listeners, names that resolve through /etc/hosts and names that do not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "../store/store_fixture.h"
#include "net/net_probe.h"
#include "sip_peer.h"
#include "store/accounts.h"

namespace quenby::net {
namespace {

using Clock = std::chrono::steady_clock;
using store::AccountConfig;
using store::TransportKind;

// Whole milliseconds from start to end, truncated (2.9 ms gives 2). A probe timed inside [start,
// end] cannot report more than this, so the tests use it as the upper bound on a reported latency.
std::uint32_t window_ms(Clock::time_point start, Clock::time_point end) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Owns one descriptor and closes it on destruction. Copying is deleted so that two owners never
// close the same number. -1, the default and also what a failed socket() returns, means there is
// nothing to close.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// Asks the kernel which port the socket got, which is needed after binding to port 0. If
// getsockname fails, the EXPECT records it and the zeroed address yields port 0.
int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    return ntohs(addr.sin_port);
}

// A TCP socket on 127.0.0.1 that accepts connections (the kernel completes them).
class TcpListener {
public:
    // SO_REUSEADDR lets a fixed port such as 5061 be bound again while old connections on it still
    // linger. bound_ is true only when bind and listen both succeed, and && skips listen after a
    // failed bind. Once listening, the kernel completes handshakes into the backlog of 16 without
    // any accept call, and that is all a connect probe needs.
    explicit TcpListener(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr = loopback(port);
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 ::listen(fd_.get(), 16) == 0;
    }
    bool bound() const { return bound_; }
    int port() const { return local_port(fd_.get()); }

private:
    Fd fd_;
    bool bound_ = false;
};

// A UDP socket on 127.0.0.1 that the test reads and answers by hand.
class UdpPeer {
public:
    // Binds an ephemeral port on 127.0.0.1. A test thread reads the probe's datagram from it and
    // writes replies by hand.
    UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = loopback(0);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    int port() const { return local_port(fd_.get()); }

    // One datagram and its sender, or nothing within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr) {
        pollfd entry{fd_.get(), POLLIN, 0};
        // A timeout (0) and a poll error (negative) both give nullopt, so the caller cannot tell
        // them apart.
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // recvfrom discards whatever part of a datagram does not fit these 4096 bytes.
        char buffer[4096];
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t n =
            ::recvfrom(fd_.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return std::nullopt;
        // from is written only when a datagram was actually read.
        if (from) *from = sender;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // The send result is ignored, so a lost reply shows up only as the probe not seeing it.
    void send_to(const sockaddr_in& to, const std::string& text) {
        ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    Fd fd_;
};

// Searches for the header after a CRLF, so the start line can never match, and the name must be
// followed by exactly ": " (case-sensitive). begin skips the CRLF, the name and ": ". For
// "\r\nCall-ID: abc\r\n", begin is at + 7 + 4, the first character of "abc". A missing header
// gives "". A value with no closing CRLF runs to the end, because substr clamps an npos-based
// length.
std::string header_value(const std::string& message, const std::string& name) {
    const std::size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t begin = at + name.size() + 4;
    return message.substr(begin, message.find("\r\n", begin) - begin);
}

// Waits until a socket is bound to UDP `port` (sipp takes a while to start on a loaded
// machine), reading the kernel's table so as never to take the port itself; false after 20 s.
bool wait_until_udp_bound(int port) {
    // /proc/net/udp lists only IPv4 sockets, with each local address as hex IP:port and the port
    // as four uppercase hex digits (5060 becomes ":13C4"). The trailing space, matched against the
    // field plus " ", makes the port end the field.
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X ", port);
    // 400 tries 50 ms apart make up the 20 s limit.
    for (int attempt = 0; attempt < 400; ++attempt) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            // The first field is the slot number and the second is the local address.
            fields >> slot >> local;
            if ((local + " ").ends_with(wanted)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// sipp serving one scenario, ready for the probe.
void serve(test::Sipp& sipp) {
    // An ASSERT inside a void helper returns only from this helper, so the calling test keeps
    // running after a failure here.
    sipp.serve();
    ASSERT_TRUE(wait_until_udp_bound(sipp.port())) << sipp.log();
}

// All other fields keep their defaults. The user and domain are stored exactly as given, so the
// probe's own trimming is what the tests see.
AccountConfig account(std::string user, std::string domain, TransportKind transport) {
    AccountConfig a;
    a.displayName = "Test";
    a.username = std::move(user);
    a.domain = std::move(domain);
    a.transport = transport;
    return a;
}

// ------------------------------------------------------------------ UDP OPTIONS

TEST(OptionsProbe, SippAnswersAndTheLatencyLiesInTheWindow) {
    // Both scenarios must count as reachable, so any answer carrying the probe's token counts,
    // whatever its status.
    for (const char* scenario : {"options_200.xml", "options_404.xml"}) {
        test::Sipp sipp(scenario);
        serve(sipp);
        const std::string domain = " 127.0.0.1:" + std::to_string(sipp.port()) + " ";
        const auto start = Clock::now();
        const ServiceCheck check = probe_server(account(" alice ", domain, TransportKind::Udp));
        const auto end = Clock::now();
        EXPECT_EQ(check.account, "alice@127.0.0.1:" + std::to_string(sipp.port()));
        EXPECT_EQ(check.server, "127.0.0.1");
        EXPECT_TRUE(check.resolved);
        EXPECT_TRUE(check.reachable) << scenario << "\n" << sipp.log();
        ASSERT_TRUE(check.ms.has_value());
        EXPECT_LE(*check.ms, window_ms(start, end));
        EXPECT_EQ(sipp.wait(), 0) << sipp.log();

        // The request carried the trimmed user and the domain with its port.
        const std::string messages = sipp.messages();
        const std::string trimmed = "127.0.0.1:" + std::to_string(sipp.port());
        EXPECT_NE(messages.find("OPTIONS sip:" + trimmed + " SIP/2.0"), std::string::npos) << messages;
        EXPECT_NE(messages.find("From: <sip:alice@" + trimmed + ">;tag="), std::string::npos) << messages;
        EXPECT_NE(messages.find("User-Agent: Quenby"), std::string::npos) << messages;
    }
}

// Only a reply whose Call-ID header carries the token and whose start line begins "SIP/2.0 " is
// taken. The four decoys come at once and the real reply comes 100 ms later, so ms >= 100 proves
// that every decoy was skipped. The real reply is a 401, so any such reply counts as ok.
TEST(OptionsProbe, IgnoresAnswersWithoutTheTokenAndWaitsForTheRightOne) {
    UdpPeer peer;
    std::string request;
    std::thread server([&] {
        sockaddr_in from{};
        // The 5 s bound ends the thread even if the probe never sends.
        auto received = peer.receive(std::chrono::seconds(5), &from);
        if (!received) return;
        request = *received;
        const std::string token = header_value(request, "Call-ID");
        // An answer to some earlier probe, a keep-alive, then the real answer.
        peer.send_to(from, "SIP/2.0 200 OK\r\nCall-ID: 00000000ffff\r\nContent-Length: 0\r\n\r\n");
        peer.send_to(from, "\r\n\r\n");
        // The token appears here only in the start line, and a tab follows the version, so this
        // reply must not match.
        peer.send_to(from, "SIP/2.0\t200 " + token + "\r\n\r\n");
        // Only the version's case differs from a valid reply.
        peer.send_to(from, "sip/2.0 200 OK\r\nCall-ID: " + token + "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send_to(from, "SIP/2.0 401 Unauthorized\r\nCall-ID: " + token + "\r\nContent-Length: 0\r\n\r\n");
    });
    const auto address = parse_socket_address("127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_TRUE(address);
    const auto start = Clock::now();
    const ProbeOutcome outcome = options_probe(*address, "alice", "example.org");
    const auto end = Clock::now();
    // The join comes before request is read: the server thread writes it, and the join makes that
    // write visible.
    server.join();
    EXPECT_TRUE(outcome.ok);
    EXPECT_GE(outcome.ms, 100u);
    EXPECT_LE(outcome.ms, window_ms(start, end));

    // The datagram is the whole request, its token used three times.
    const std::string token = header_value(request, "Call-ID");
    // Twelve characters is the shortest token format_probe_token makes (8 + 4 hex digits).
    ASSERT_GE(token.size(), 12u) << request;
    const std::string via = header_value(request, "Via");
    const std::string prefix = "SIP/2.0/UDP ";
    ASSERT_TRUE(via.starts_with(prefix + "127.0.0.1:")) << via;
    const std::string local = via.substr(prefix.size(), via.find(';') - prefix.size());
    // Rebuilding the request from its parts and comparing the whole string proves that the
    // datagram holds nothing else and that the same token went into branch, tag and Call-ID.
    EXPECT_EQ(request, options_request("example.org", "alice", local, token));
}

// Wrong-token replies arrive every 150 ms for the whole wait, yet the probe must still give up
// only after about two seconds.
TEST(OptionsProbe, SilentPortFailsAtTheEndOfTheWindowEvenWithStrayDatagrams) {
    UdpPeer peer;
    // The flag is atomic because the main thread sets it while the chatter loop reads it. It is
    // set only after the probe returns.
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        sockaddr_in from{};
        if (!peer.receive(std::chrono::seconds(5), &from)) return;
        // Answers that never carry the token keep arriving.
        while (!stop) {
            peer.send_to(from, "SIP/2.0 200 OK\r\nCall-ID: not-the-token\r\n\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const auto address = parse_socket_address("127.0.0.1:" + std::to_string(peer.port()));
    const auto start = Clock::now();
    const ProbeOutcome outcome = options_probe(*address, "alice", "example.org");
    const auto took = Clock::now() - start;
    // Without this line the loop never ends, and join would hang.
    stop = true;
    chatter.join();
    EXPECT_FALSE(outcome.ok);
    EXPECT_GE(took, std::chrono::milliseconds(1990));
    // Stray datagrams never stretch the window (generous bound for slow machines).
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// free_port is a port with no listener. The probe must return well before the roughly 2 s window,
// so the refusal is noticed rather than waited out.
TEST(OptionsProbe, ClosedPortFailsWithoutWaitingTheWindow) {
    const int port = test::free_port();
    const auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    const auto start = Clock::now();
    EXPECT_FALSE(options_probe(*address, "alice", "example.org").ok);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900));
}

// A space, an empty user, '<' and '"' all fail is_safe_uri_part. The domain still resolves, so
// resolved stays true. The check after the loop proves that no datagram at all reached the peer
// during any of the four probes.
TEST(OptionsProbe, UnsafeUserOrDomainSendsNothing) {
    UdpPeer peer;
    const std::string domain = "127.0.0.1:" + std::to_string(peer.port());
    for (const auto& user : {std::string("al ice"), std::string(""), std::string("a<b"), std::string("\"x\"")}) {
        const ServiceCheck check = probe_server(account(user, domain, TransportKind::Udp));
        EXPECT_TRUE(check.resolved) << user;
        EXPECT_FALSE(check.reachable) << user;
        EXPECT_FALSE(check.ms.has_value());
    }
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(300)).has_value());
}

// Binds [::1] on an ephemeral port, and skips the test where the host has no IPv6 loopback.
TEST(OptionsProbe, Ipv6ServerGetsAnIpv6SocketAndVia) {
    Fd peer(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (::bind(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t length = sizeof(addr);
    ASSERT_EQ(::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const int port = ntohs(addr.sin6_port);
    std::string request;
    std::thread server([&] {
        pollfd entry{peer.get(), POLLIN, 0};
        // The 5 s poll bound keeps the server thread from blocking forever if no request arrives.
        if (::poll(&entry, 1, 5000) <= 0) return;
        char buffer[4096];
        sockaddr_in6 from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(peer.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) return;
        request.assign(buffer, static_cast<std::size_t>(n));
        // The reply echoes the request's Call-ID, so the probe accepts it.
        const std::string answer = "SIP/2.0 200 OK\r\nCall-ID: " + header_value(request, "Call-ID") + "\r\n\r\n";
        ::sendto(peer.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    });
    // A bare IPv6 address is the host as a whole, with the default port.
    const ServiceCheck whole = probe_server(account("alice", "::1", TransportKind::Tcp));
    EXPECT_EQ(whole.server, "::1");
    EXPECT_TRUE(whole.resolved);

    // An explicit port reaches the test's own IPv6 peer.
    const auto address = resolve_server("::1", static_cast<std::uint16_t>(port));
    ASSERT_TRUE(address);
    const ProbeOutcome outcome = options_probe(*address, "alice", "example.org");
    server.join();
    EXPECT_TRUE(outcome.ok);
    // The Via carries an IPv6 sent-by in brackets, which shows that the probe used an IPv6 local
    // socket.
    EXPECT_TRUE(header_value(request, "Via").starts_with("SIP/2.0/UDP [::1]:")) << request;
}

// ------------------------------------------------------------------ TCP and TLS

TEST(TcpProbe, ListenerConnectsClosedPortFails) {
    // The kernel completes the handshake on the listener, so a finished connect is what counts as
    // reachable.
    TcpListener listener;
    ASSERT_TRUE(listener.bound());
    const auto start = Clock::now();
    const ServiceCheck tcp = probe_server(account("bob", "127.0.0.1:" + std::to_string(listener.port()), TransportKind::Tcp));
    const auto end = Clock::now();
    EXPECT_TRUE(tcp.resolved);
    EXPECT_TRUE(tcp.reachable);
    ASSERT_TRUE(tcp.ms.has_value());
    EXPECT_LE(*tcp.ms, window_ms(start, end));

    // The listener never speaks TLS and TLS still counts as reachable, so for TLS only the TCP
    // connection is checked.
    const ServiceCheck tls = probe_server(account("bob", "127.0.0.1:" + std::to_string(listener.port()), TransportKind::Tls));
    EXPECT_TRUE(tls.reachable);

    // Resolving still succeeds, but nothing listens on the port, so the check has no latency.
    const ServiceCheck closed =
        probe_server(account("bob", "127.0.0.1:" + std::to_string(test::free_port()), TransportKind::Tcp));
    EXPECT_TRUE(closed.resolved);
    EXPECT_FALSE(closed.reachable);
    EXPECT_FALSE(closed.ms.has_value());
}

TEST(TcpProbe, TlsWithoutPortUses5061) {
    // The port is fixed at 5061 here, so the test is skipped when another socket already holds it.
    TcpListener listener(5061);
    if (!listener.bound()) GTEST_SKIP() << "port 5061 is taken in this namespace";
    // The domain has no port, so the server is reachable only if the TLS default, 5061, is the
    // port chosen.
    const ServiceCheck tls = probe_server(account("bob", "127.0.0.1", TransportKind::Tls));
    EXPECT_EQ(tls.server, "127.0.0.1");
    EXPECT_TRUE(tls.reachable);
}

// ------------------------------------------------------------------ names

TEST(ResolveServer, LocalhostResolvesToItsIpv4Address) {
    TcpListener listener;  // on 127.0.0.1 only: reaching it proves the IPv4 address was chosen
    const ServiceCheck check =
        probe_server(account("bob", "localhost:" + std::to_string(listener.port()), TransportKind::Tcp));
    // server keeps the name as written, not the address it resolved to.
    EXPECT_EQ(check.server, "localhost");
    EXPECT_TRUE(check.resolved);
    EXPECT_TRUE(check.reachable);
}

TEST(ResolveServer, NamesThatDoNotResolve) {
    // These are an unresolvable .invalid name, a bracketed IPv6 with a port (more than one colon,
    // so kept whole), a trailing colon and a port above 65535. The last three are never split by
    // split_host_port, so each whole string fails as a host.
    const std::vector<std::string> domains{"quenby-no-such-host.invalid", "[::1]:5060", "127.0.0.1:", "127.0.0.1:65536"};
    for (const std::string& domain : domains) {
        const auto start = Clock::now();
        const ServiceCheck check = probe_server(account("carol", domain, TransportKind::Udp));
        // Each failure must come within 3.5 s, so a name lookup cannot stall the probe for long.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500)) << domain;
        // server echoes the domain unchanged, even when it could not be parsed.
        EXPECT_EQ(check.server, domain);
        EXPECT_FALSE(check.resolved) << domain;
        EXPECT_FALSE(check.reachable);
        EXPECT_FALSE(check.ms.has_value());
    }
}

TEST(ResolveServer, NumericIpv6IsTakenWhole) {
    const auto address = resolve_server("::1", 5060);
    ASSERT_TRUE(address);
    // to_string writes an IPv6 address in brackets before the port.
    EXPECT_EQ(address->to_string(), "[::1]:5060");
}

// A resolver that hangs until the test lets it go.
class HangingLookup {
public:
    std::optional<SocketAddress> operator()(const std::string&, std::uint16_t port) {
        std::unique_lock lock(mutex_);
        ++running_;
        ++started_;
        released_cv_.wait(lock, [this] { return released_; });
        --running_;
        return numeric_address("127.0.0.1", port);
    }
    // The flag is set under the lock, so a waiter between its predicate check and its sleep cannot
    // miss it. The notify happens after the lock is dropped.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    int running_ = 0;
    // The total number of calls that entered; it is never decreased.
    int started_ = 0;
};

TEST(ResolverPool, AHangingResolverNeverPilesUpThreads) {
    auto lookup = std::make_shared<HangingLookup>();
    // The lambda captures the shared_ptr by value, so the HangingLookup lives as long as the pool
    // keeps that lambda. The pool's bound is 3.
    ResolverPool pool([lookup](const std::string& host, std::uint16_t port) { return (*lookup)(host, port); }, 3);

    // Repeated probes of one host share the one lookup that hangs.
    for (int i = 0; i < 20; ++i) {
        // Each call gives up after 20 ms. pending() of 1 afterwards shows that the twenty calls
        // for one host and port share a single lookup.
        EXPECT_FALSE(pool.resolve("hangs.example", 5060, std::chrono::milliseconds(20)).has_value());
    }
    EXPECT_EQ(pool.pending(), 1u);
    // Other hosts up to the bound; beyond it no thread is started and the answer comes at once.
    EXPECT_FALSE(pool.resolve("two.example", 5060, std::chrono::milliseconds(20)));
    EXPECT_FALSE(pool.resolve("three.example", 5060, std::chrono::milliseconds(20)));
    const auto start = Clock::now();
    // A 10 s timeout still returns in under 1 s, because with three lookups pending the pool
    // refuses a new host at once.
    EXPECT_FALSE(pool.resolve("four.example", 5060, std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(pool.pending(), 3u);
    // Numeric addresses need no lookup at all.
    EXPECT_TRUE(pool.resolve("127.0.0.1", 5060, std::chrono::milliseconds(0)));
    // Polls for up to 2 s, since the pool threads enter the lookup asynchronously.
    for (int wait = 0; wait < 200 && lookup->started() < 3; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly three calls entered the lookup: the refused host never reached it.
    EXPECT_EQ(lookup->started(), 3);

    // Once the resolver answers, the threads end and lookups work again.
    lookup->release();
    // Waits up to 5 s for the released threads to finish.
    for (int wait = 0; wait < 500 && pool.pending() > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pool.pending(), 0u);
    // Port 5070 differs from the 5060 of the earlier calls. The address must carry the port passed
    // now.
    const auto address = pool.resolve("hangs.example", 5070, std::chrono::seconds(10));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->to_string(), "127.0.0.1:5070");
}

// ------------------------------------------------------------------ internet and the worker

TEST(CheckInternet, FirstTargetToConnectWins) {
    TcpListener listener;
    const std::string open = "127.0.0.1:" + std::to_string(listener.port());
    const std::string closed = "127.0.0.1:" + std::to_string(test::free_port());

    const auto start = Clock::now();
    // The closed target comes first, then a string that is no address, then the open listener. A
    // result appears anyway, so a failing target does not stop the rest.
    const auto ms = check_internet({closed, "not an address", open});
    const auto end = Clock::now();
    ASSERT_TRUE(ms.has_value());
    EXPECT_LE(*ms, window_ms(start, end));

    // Here the only address:port target is closed. The others are a bare address with no port and
    // a host name, and all three must give no result.
    EXPECT_FALSE(check_internet({closed, "8.8.8.8", "resolver.example:443"}).has_value());
    EXPECT_FALSE(check_internet({}).has_value());
}

class NetProbeTest : public test::StoreTest {};

// No accounts are saved, yet the internet target is still probed. The services list is empty.
TEST_F(NetProbeTest, NoSavedAccountStillProbesTheInternet) {
    TcpListener listener;
    const auto result = net_probe({"127.0.0.1:" + std::to_string(listener.port())});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->internet.reachable);
    EXPECT_TRUE(result->internet.ms.has_value());
    EXPECT_TRUE(result->services.empty());

    const auto offline = net_probe({"127.0.0.1:" + std::to_string(test::free_port())});
    ASSERT_TRUE(offline.ok());
    // When the internet is unreachable, ms is written as null and services as an empty array.
    EXPECT_EQ(to_wire_json(*offline), R"({"internet":{"reachable":false,"ms":null},"services":[]})");
}

// The accounts are a UDP account answered by sipp, a TCP account with an unresolvable name, and a
// TLS account on a plain listener. The internet target is closed, yet every service is still
// probed, and the results keep the saved order.
TEST_F(NetProbeTest, EverySavedAccountInOrder) {
    test::Sipp sipp("options_200.xml");
    serve(sipp);
    TcpListener listener;
    const std::vector<AccountConfig> saved{
        account("alice", "127.0.0.1:" + std::to_string(sipp.port()), TransportKind::Udp),
        account("bob", "quenby-no-such-host.invalid", TransportKind::Tcp),
        account("carol", "127.0.0.1:" + std::to_string(listener.port()), TransportKind::Tls),
    };
    ASSERT_TRUE(store::save_accounts(saved).ok());

    const auto result = net_probe({"127.0.0.1:" + std::to_string(test::free_port())});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->internet.reachable);
    ASSERT_EQ(result->services.size(), 3u);
    EXPECT_EQ(result->services[0].account, "alice@127.0.0.1:" + std::to_string(sipp.port()));
    EXPECT_TRUE(result->services[0].reachable) << sipp.log();
    // With no port in the domain, account is user@domain and server is the domain itself.
    EXPECT_EQ(result->services[1].account, "bob@quenby-no-such-host.invalid");
    EXPECT_EQ(result->services[1].server, "quenby-no-such-host.invalid");
    EXPECT_FALSE(result->services[1].resolved);
    EXPECT_TRUE(result->services[2].reachable);
    EXPECT_EQ(sipp.wait(), 0) << sipp.log();
}

}  // namespace
}  // namespace quenby::net
