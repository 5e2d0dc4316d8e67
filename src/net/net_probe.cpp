/*
 * Runs the network diagnosis: net_probe loads the saved accounts and net_probe_worker starts one
 * thread for the internet check and one per account, then joins them all before collecting the
 * results. The internet check starts TCP connects to the configured targets on detached threads
 * that report through a shared OutcomeChannel, and takes the first success. Each account's domain
 * is split into host and port, resolved through a ResolverPool (numeric hosts at once, names on
 * detached lookup threads), then probed with a SIP OPTIONS datagram for UDP accounts or a TCP
 * connect otherwise. to_json and to_wire_json turn the result into its reply form.
 */
#include "net/net_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/utf8.h"
#include "store/text.h"

#ifndef QUENBY_INTERNET_TARGETS
// A comma-separated list of numeric address:port entries, split once by internet_targets; an entry
// that parse_socket_address rejects counts as a failed target in check_internet.
#define QUENBY_INTERNET_TARGETS "1.1.1.1:443,8.8.8.8:443,9.9.9.9:443"
#endif

namespace quenby::net {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by every probe_token call; the relaxed fetch_add only has to hand each call a distinct
// value, not order other memory, and it wraps to 0 after 2^32 calls.
std::atomic<std::uint32_t> probe_counter{0};

// Closes a descriptor on every way out.
class Socket {
public:
    // Takes ownership of `fd`; a negative value from a failed ::socket is held but not closed.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that two objects can never close the same descriptor.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 when past.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounding up matters near the deadline: 0.3 ms left gives 1 rather than 0, which wait_for
    // would take as an expired deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the count within poll's int timeout; a longer wait is covered by several polls
    // in wait_for's loop.
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Waits for `events` on fd until `deadline`; true when they came.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeout = remaining_ms(deadline);
        if (timeout == 0) return false;
        pollfd entry{fd, events, 0};
        // poll also returns a positive count for errors and hang-ups it reports regardless of
        // `events`, so callers check the socket's state afterwards (SO_ERROR, or the recv result).
        const int n = ::poll(&entry, 1, timeout);
        if (n > 0) return true;
        if (n == 0) continue;  // the loop re-checks the clock
        // An interrupted poll is retried with the timeout recomputed from the clock; any other
        // poll error ends the wait as if it had timed out.
        if (errno != EINTR) return false;
    }
}

// Keeps the rule that ms is set exactly when the target was reachable.
std::optional<std::uint32_t> ms_if(bool reachable, std::uint32_t ms) {
    return reachable ? std::optional<std::uint32_t>(ms) : std::nullopt;
}

// An absent time is written as JSON null, so the "ms" key is present either way.
store::Json ms_json(const std::optional<std::uint32_t>& ms) {
    return ms ? store::Json(*ms) : store::Json(nullptr);
}

// Many senders, one receiver: the outcomes of the internet targets in arrival order.
struct OutcomeChannel {
    // Guards both outcomes and senders.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<ProbeOutcome> outcomes;
    // Threads that have not sent yet; check_internet raises it before starting each thread.
    std::size_t senders = 0;

    void send(ProbeOutcome outcome) {
        {
            std::lock_guard lock(mutex);
            outcomes.push_back(outcome);
            // Lowering the count under the same lock as the push means the receiver can never see
            // it reach 0 while an outcome is still outside the queue.
            --senders;
        }
        arrived.notify_all();
    }
};

// Splits at commas and trims each entry, dropping empty ones: " a, b,,c," yields "a", "b", "c".
std::vector<std::string> split_targets(std::string_view list) {
    std::vector<std::string> targets;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // With no comma left, substr(0, npos) takes the rest of the list.
        const std::string_view entry = store::trim_whitespace(list.substr(0, comma));
        if (!entry.empty()) targets.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return targets;
}

}  // namespace

// ------------------------------------------------------------------ addresses

std::string SocketAddress::to_string() const {
    // Zeroed and sized for the longer IPv6 form, so either text fits with its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is formatted as IPv6, with brackets around the address.
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// Tries the dotted IPv4 form first, then IPv6; no name lookup happens here.
std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port) {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    // Clears the storage so nothing of the IPv4 attempt remains before the IPv6 fields are filled
    // in.
    address = SocketAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// Splits at the last colon: "[::1]:443" gives host "::1" and port 443; "::1:443" is rejected
// because its unbracketed host holds a colon.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets here
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars into unsigned rejects signs, and the end check rejects trailing text such as
    // "443x"; values above 65535 are refused before the narrowing cast.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        return std::nullopt;
    }
    auto address = numeric_address(std::string(host), static_cast<std::uint16_t>(port));
    // "1.1.1.1" is IPv4 only and "::1" IPv6 only, as their forms say.
    if (address && (address->family() == AF_INET6) != text.starts_with('[')) return std::nullopt;
    return address;
}

// ------------------------------------------------------------------ small helpers

std::pair<std::string, std::uint16_t> split_host_port(std::string_view domain, std::uint16_t default_port) {
    // "sip.example.com:5080" gives host "sip.example.com" and port 5080; "host:abc", "host:" and
    // "2001:db8::1" keep the whole text as the host with `default_port`.
    const std::size_t colon = domain.rfind(':');
    if (colon != std::string_view::npos && domain.substr(0, colon).find(':') == std::string_view::npos) {
        std::string_view digits = domain.substr(colon + 1);
        // from_chars does not accept a '+', so one is stripped here before the digit check.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        unsigned long port = 0;
        if (all_digits) {
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // A number too large for unsigned long makes from_chars report out of range, so it
            // falls through to the default port like any value above 65535.
            if (ec == std::errc() && end == digits.data() + digits.size() && port <= 65535) {
                return {std::string(domain.substr(0, colon)), static_cast<std::uint16_t>(port)};
            }
        }
    }
    return {std::string(domain), default_port};
}

// These values are spliced into the request line and headers of options_request, so rejecting
// white space and control characters keeps a value from ending a line or splitting a field.
bool is_safe_uri_part(std::string_view text) {
    if (text.empty() || !utf8::is_valid(text)) return false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8::decode(text, i, cp);
        if (length == 0) return false;
        i += length;
        // Rejects C0 controls, DEL and the C1 controls, besides the characters that delimit a SIP
        // URI in a header.
        if (utf8::is_white_space(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == U'<' || cp == U'>' ||
            cp == U'"') {
            return false;
        }
    }
    return true;
}

// Nanoseconds below one billion fit in eight hex digits and a counter needs at most eight, so 16
// characters and the terminator fit; nanoseconds 0x1234 and counter 5 give "000012340005".
std::string format_probe_token(std::uint32_t nanoseconds, std::uint32_t counter) {
    char text[24];
    std::snprintf(text, sizeof(text), "%08x%04x", static_cast<unsigned>(nanoseconds), static_cast<unsigned>(counter));
    return text;
}

std::string probe_token() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before the epoch gives 0; the modulo keeps the value below one billion, which
    // fits in 32 bits.
    const auto within_second = nanos < 0 ? 0 : static_cast<std::uint32_t>(nanos % 1'000'000'000);
    return format_probe_token(within_second, probe_counter.fetch_add(1, std::memory_order_relaxed));
}

// Truncates to whole milliseconds: 1 999 999 ns gives 1; a zero or negative span gives 0.
std::uint32_t elapsed_ms(Clock::time_point start) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (nanos <= 0) return 0;
    const auto ms = static_cast<unsigned long long>(nanos) / 1'000'000ULL;
    return ms > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(ms);
}

std::string options_request(std::string_view domain, std::string_view user, std::string_view local,
                            std::string_view token) {
    std::string request;
    // Room for the fixed text plus domain and user, each of which appears twice.
    request.reserve(320 + 2 * domain.size() + 2 * user.size());
    // Appends its parts and then CR LF, so an empty list writes the blank line that ends the
    // headers.
    const auto line = [&request](std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) request.append(part);
        request.append("\r\n");
    };
    line({"OPTIONS sip:", domain, " SIP/2.0"});
    // The branch begins with the RFC 3261 cookie; rport asks the server to answer to the port the
    // datagram came from.
    line({"Via: SIP/2.0/UDP ", local, ";branch=z9hG4bK", token, ";rport"});
    line({"Max-Forwards: 70"});
    line({"From: <sip:", user, "@", domain, ">;tag=", token});
    line({"To: <sip:", user, "@", domain, ">"});
    // The token is also the Call-ID, which lets options_probe recognise the answer by finding the
    // token in it.
    line({"Call-ID: ", token});
    line({"CSeq: 1 OPTIONS"});
    line({"User-Agent: Quenby"});
    line({"Content-Length: 0"});
    line({});
    return request;
}

// ------------------------------------------------------------------ probes

ProbeOutcome tcp_probe(const SocketAddress& address) {
    // The clock starts before the socket is created, so the time includes setup as well as the
    // connect.
    const auto start = Clock::now();
    // Non-blocking, so connect returns at once and the wait is bounded by kConnectTimeout.
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return {};
    // An immediate success, as on loopback, skips the wait.
    if (::connect(socket.get(), address.get(), address.length) != 0) {
        // After EINTR the connect goes on in the background, so it is waited for like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return {};
        // Writability only means the connect finished; SO_ERROR tells whether it succeeded.
        if (!wait_for(socket.get(), POLLOUT, start + kConnectTimeout)) return {};
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    }
    // Returning destroys the Socket, closing the connection right after it was made.
    return {true, elapsed_ms(start)};
}

ProbeOutcome options_probe(const SocketAddress& address, std::string_view user, std::string_view domain) {
    // Checked before any socket is opened, so a rejected user or domain sends nothing.
    if (!is_safe_uri_part(user) || !is_safe_uri_part(domain)) return {};
    Socket socket(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return {};
    // Zeroed storage leaves port 0, so binding lets the kernel pick an ephemeral port.
    SocketAddress any;
    if (address.family() == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&any.storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        any.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&any.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        any.length = sizeof(sockaddr_in6);
    }
    // Connected, the socket only receives datagrams from the server's address and port.
    if (::bind(socket.get(), any.get(), any.length) != 0) return {};
    // Connecting a UDP socket fixes its peer and its local address, which getsockname then reports
    // for the Via header.
    if (::connect(socket.get(), address.get(), address.length) != 0) return {};
    SocketAddress local;
    // getsockname needs the buffer's capacity in the length and replaces it with the size used.
    local.length = sizeof(local.storage);
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) return {};

    const std::string token = probe_token();
    const std::string request = options_request(domain, user, local.to_string(), token);
    // Started after the request is built, so the time measures the round trip.
    const auto start = Clock::now();
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE; it is reported as a return value
    // instead.
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // A short send counts as a failure.
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) return {};

    // The whole window counts from sending: a stray datagram never extends it.
    const auto deadline = start + kAnswerWindow;
    // A longer datagram is truncated by recv, so the token must fall within the first
    // kReceiveBuffer bytes.
    char buffer[kReceiveBuffer];
    for (;;) {
        if (!wait_for(socket.get(), POLLIN, deadline)) return {};
        // The socket itself blocks; MSG_DONTWAIT keeps recv from blocking when poll's readiness
        // does not hold.
        const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            // Retries go back to wait_for with the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return {};  // refused (nothing listens there) or another receive error
        }
        const std::string text = utf8::sanitize(std::string_view(buffer, static_cast<std::size_t>(n)));
        // Any status line counts, so a 404 or 405 answer still shows the server reachable; a
        // datagram without the token is ignored and the loop waits on.
        if (text.size() >= 8 && text.starts_with("SIP/2.0 ") && text.find(token) != std::string::npos) {
            return {true, elapsed_ms(start)};
        }
    }
}

// ------------------------------------------------------------------ resolver

std::optional<SocketAddress> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type gives one entry per address instead of one per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // Entries too large for sockaddr_storage are skipped so the memcpy below stays in bounds.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        // For the list [IPv6 A, IPv4 B, IPv4 C] this picks A, then B and stops; with [IPv6 A, IPv6
        // B] it keeps A.
        if (chosen == nullptr || (entry->ai_family == AF_INET && chosen->ai_family != AF_INET)) chosen = entry;
        if (chosen->ai_family == AF_INET) break;
    }
    std::optional<SocketAddress> address;
    if (chosen != nullptr) {
        address.emplace();
        std::memcpy(&address->storage, chosen->ai_addr, chosen->ai_addrlen);
        address->length = chosen->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return address;
}

// Held by shared_ptr in the pool and in every lookup thread, so it lives as long as the longest of
// them.
struct ResolverPool::State {
    // Written by its lookup thread under the mutex; every caller waiting for the same key holds
    // the same Pending.
    struct Pending {
        bool done = false;
        std::optional<SocketAddress> address;
    };
    using Key = std::pair<std::string, std::uint16_t>;

    Lookup lookup;
    std::size_t max_pending;
    mutable std::mutex mutex;
    std::condition_variable finished;
    // One entry per host and port whose lookup is running; the lookup thread removes it when done.
    std::map<Key, std::shared_ptr<Pending>> pending;
};

ResolverPool::ResolverPool(Lookup lookup, std::size_t max_pending) : state_(std::make_shared<State>()) {
    state_->lookup = std::move(lookup);
    state_->max_pending = max_pending;
}

std::size_t ResolverPool::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
}

std::optional<SocketAddress> ResolverPool::resolve(const std::string& host, std::uint16_t port,
                                                   Clock::duration wait) {
    // Numeric hosts are answered here and never count toward max_pending.
    if (auto address = numeric_address(host, port)) return address;
    const auto deadline = Clock::now() + wait;
    const State::Key key{host, port};
    std::unique_lock lock(state_->mutex);
    std::shared_ptr<State::Pending> lookup;
    // A running lookup for the same host and port is joined rather than started again.
    if (const auto it = state_->pending.find(key); it != state_->pending.end()) {
        lookup = it->second;
    } else {
        // With max_pending lookups outstanding, a new host gets no address at once, which
        // probe_server reports as unresolved.
        if (state_->pending.size() >= state_->max_pending) return std::nullopt;
        lookup = std::make_shared<State::Pending>();
        // Inserted before the thread starts, so a concurrent caller for the same key finds it.
        state_->pending.emplace(key, lookup);
        try {
            // The thread owns what it uses; it is never waited for, and its late answer only
            // reaches whoever still waits.
            std::thread([state = state_, lookup, key] {
                std::optional<SocketAddress> address;
                try {
                    // Called without the lock, so a hanging resolver blocks no other caller; an
                    // exception counts as no address.
                    address = state->lookup(key.first, key.second);
                } catch (...) {
                    address.reset();
                }
                {
                    std::lock_guard done_lock(state->mutex);
                    lookup->address = address;
                    lookup->done = true;
                    // Removes the map entry only while it still holds this lookup.
                    if (auto entry = state->pending.find(key); entry != state->pending.end() && entry->second == lookup) {
                        state->pending.erase(entry);
                    }
                }
                // Wakes every waiter whatever its key; each one's predicate checks its own done
                // flag.
                state->finished.notify_all();
            }).detach();
        } catch (...) {
            // If the thread cannot be started, the entry is removed so later callers do not wait
            // for a lookup that never runs, and the error propagates.
            state_->pending.erase(key);
            throw;
        }
    }
    // The lock is released while waiting; the predicate guards against spurious wakeups.
    state_->finished.wait_until(lock, deadline, [&] { return lookup->done; });
    // On timeout the answer is no address, while the lookup keeps running and stays counted in
    // pending until it ends.
    return lookup->done ? lookup->address : std::nullopt;
}

ResolverPool& ResolverPool::system() {
    // Never destroyed: lookup threads may still hold its state when the process ends.
    static ResolverPool* pool = new ResolverPool(system_lookup);
    return *pool;
}

std::optional<SocketAddress> resolve_server(const std::string& host, std::uint16_t port) {
    return ResolverPool::system().resolve(host, port, kResolveDeadline);
}

// ------------------------------------------------------------------ the diagnosis

ServiceCheck probe_server(const store::AccountConfig& account) {
    // TLS accounts default to kDefaultSipsPort, every other transport to kDefaultSipPort.
    const std::uint16_t default_port =
        account.transport == store::TransportKind::Tls ? kDefaultSipsPort : kDefaultSipPort;
    // The trimmed domain, port included if one was given, is also the domain written into the
    // OPTIONS request.
    const std::string_view domain = store::trim_whitespace(account.domain);
    auto [host, port] = split_host_port(domain, default_port);

    ServiceCheck check;
    check.account = store::account_id(account);
    const auto address = resolve_server(host, port);
    // Set after resolve_server has used the host, and also when resolution failed.
    check.server = std::move(host);
    // An unresolved server keeps resolved and reachable false and ms empty.
    if (!address) return check;
    check.resolved = true;
    // Only UDP accounts get a SIP answer check; the others get a plain TCP connect, with no TLS
    // handshake.
    const ProbeOutcome outcome = account.transport == store::TransportKind::Udp
                                     ? options_probe(*address, store::trim_whitespace(account.username), domain)
                                     : tcp_probe(*address);
    check.reachable = outcome.ok;
    check.ms = ms_if(outcome.ok, outcome.ms);
    return check;
}

std::optional<std::uint32_t> check_internet(const std::vector<std::string>& targets) {
    // Shared with the detached threads, so the channel outlives this call when it returns at the
    // first success.
    auto channel = std::make_shared<OutcomeChannel>();
    for (const std::string& target : targets) {
        {
            std::lock_guard lock(channel->mutex);
            // Raised before the thread starts, so the receiver cannot see 0 before that thread has
            // sent.
            ++channel->senders;
        }
        try {
            std::thread([channel, target] {
                ProbeOutcome outcome;
                try {
                    // An unparsable target sends the default outcome, which is not ok.
                    if (const auto address = parse_socket_address(target)) outcome = tcp_probe(*address);
                } catch (...) {
                    outcome = {};
                }
                channel->send(outcome);
            }).detach();
        } catch (...) {
            std::lock_guard lock(channel->mutex);
            --channel->senders;
            throw;
        }
    }
    // With no targets, senders is 0 and the result is nullopt at once.
    std::unique_lock lock(channel->mutex);
    for (;;) {
        channel->arrived.wait(lock, [&] { return !channel->outcomes.empty() || channel->senders == 0; });
        while (!channel->outcomes.empty()) {
            const ProbeOutcome outcome = channel->outcomes.front();
            channel->outcomes.pop_front();
            // The first ok outcome wins: if A fails after 5 ms and B connects after 30 ms, the
            // result is 30; later outcomes are ignored.
            if (outcome.ok) return outcome.ms;
        }
        if (channel->senders == 0) return std::nullopt;
    }
}

// Accounts are taken by value so the references held by the threads stay valid until they are
// joined.
NetProbeResult net_probe_worker(std::vector<store::AccountConfig> accounts, const std::vector<std::string>& targets) {
    std::optional<std::uint32_t> internet;
    // One slot per account, so each thread writes only its own slot and the output keeps the
    // accounts' order.
    std::vector<std::optional<ServiceCheck>> services(accounts.size());
    {
        // Scoped threads: leaving this block, normally or by an exception, joins them all.
        std::vector<std::jthread> threads;
        threads.reserve(accounts.size() + 1);
        // Each thread writes only its own variable, so no lock is needed; the joins at the end of
        // the block make the writes visible here.
        threads.emplace_back([&internet, &targets] {
            try {
                internet = check_internet(targets);
            } catch (...) {
                internet.reset();
            }
        });
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            threads.emplace_back([&services, &accounts, i] {
                try {
                    services[i] = probe_server(accounts[i]);
                } catch (...) {
                    services[i].reset();
                }
            });
        }
    }
    NetProbeResult result;
    // reachable is derived from the presence of ms, keeping the two consistent.
    result.internet = {internet.has_value(), internet};
    for (auto& service : services) {
        // An account whose probe threw has an empty slot and is left out.
        if (service) result.services.push_back(std::move(*service));
    }
    return result;
}

Result<NetProbeResult> net_probe(const std::vector<std::string>& targets) {
    try {
        // A failure while loading the accounts also becomes the error text.
        return net_probe_worker(store::load_accounts(), targets);
    } catch (const std::exception& failure) {
        return Error{std::string("The network diagnosis failed: ") + failure.what()};
    } catch (...) {
        return Error{"The network diagnosis failed"};
    }
}

const std::vector<std::string>& internet_targets() {
    // Split once, on first use, under the language's guarantee for function-local statics.
    static const std::vector<std::string> targets = split_targets(QUENBY_INTERNET_TARGETS);
    return targets;
}

store::Json to_json(const NetProbeResult& result) {
    store::Json json = store::Json::object();
    store::Json internet = store::Json::object();
    internet["reachable"] = result.internet.reachable;
    internet["ms"] = ms_json(result.internet.ms);
    json["internet"] = std::move(internet);
    store::Json services = store::Json::array();
    for (const ServiceCheck& service : result.services) {
        store::Json entry = store::Json::object();
        entry["account"] = service.account;
        entry["server"] = service.server;
        entry["resolved"] = service.resolved;
        entry["reachable"] = service.reachable;
        entry["ms"] = ms_json(service.ms);
        services.push_back(std::move(entry));
    }
    json["services"] = std::move(services);
    return json;
}

std::string to_wire_json(const NetProbeResult& result) {
    // The same structure as to_json, written without extra white space.
    return store::write_json(to_json(result), store::JsonStyle::Compact);
}

}  // namespace quenby::net
