// The network diagnosis: can this machine reach the internet, and does each saved account's
// SIP server resolve and answer? Sockets of its own, never the SIP engine's.
//
// net_probe() is the body of the "net_probe" command; it blocks for up to about 4 seconds and
// belongs on the blocking pool. Every probe of one call runs in parallel.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/accounts.h"
#include "store/json_text.h"

namespace quenby::net {

inline constexpr std::uint16_t kDefaultSipPort = 5060;
inline constexpr std::uint16_t kDefaultSipsPort = 5061;
inline constexpr std::chrono::milliseconds kResolveDeadline{2000};
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kAnswerWindow{2000};
inline constexpr std::size_t kReceiveBuffer = 2048;
// Distinct host names whose lookups may be outstanding at once, across all calls. A lookup
// still running when a later probe asks for the same host is shared, not started again.
inline constexpr std::size_t kMaxPendingLookups = 16;

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // "192.0.2.1:5060" or "[2001:db8::1]:5060"
    std::string to_string() const;
};

// A numeric address and port ("1.1.1.1:443", "[::1]:443"); never looked up.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct InternetCheck {
    bool reachable = false;
    std::optional<std::uint32_t> ms;  // set exactly when reachable
};

struct ServiceCheck {
    std::string account;  // the account's id: trimmed username "@" trimmed domain
    std::string server;   // the host that was probed, also when it did not resolve
    bool resolved = false;
    bool reachable = false;
    std::optional<std::uint32_t> ms;  // set exactly when reachable
};

struct NetProbeResult {
    InternetCheck internet;
    std::vector<ServiceCheck> services;
};

// {"internet":{"reachable":…,"ms":…},"services":[{"account","server","resolved","reachable","ms"}…]}
store::Json to_json(const NetProbeResult& result);
// The reply's wire form: the JSON above, compact.
std::string to_wire_json(const NetProbeResult& result);

// The fixed internet targets of this build (the QUENBY_INTERNET_TARGETS build setting; by
// default three public DNS resolvers on port 443).
const std::vector<std::string>& internet_targets();

// The command body: loads the saved accounts and runs net_probe_worker on them. An unexpected
// internal failure of the worker is the error text.
Result<NetProbeResult> net_probe(const std::vector<std::string>& targets = internet_targets());

// Probes the internet and every account in parallel; waits for all account probes. An
// account whose probe failed outright is left out; the others keep their order.
NetProbeResult net_probe_worker(std::vector<store::AccountConfig> accounts,
                                const std::vector<std::string>& targets = internet_targets());

// TCP connects to every target at once; the milliseconds of the first to connect, or nullopt
// when none did. A target that is no numeric address and port counts as failed.
std::optional<std::uint32_t> check_internet(const std::vector<std::string>& targets = internet_targets());

ServiceCheck probe_server(const store::AccountConfig& account);

// Splits "host:port" at the last colon when the text before it holds no other colon and the
// text after it is a port number (digits, at most one leading "+", 0 to 65535); else the whole
// text is the host and the port is `default_port`.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view domain, std::uint16_t default_port);

// The server's address (the first IPv4 one the resolver lists, else the first), waiting at most
// kResolveDeadline for the system resolver.
std::optional<SocketAddress> resolve_server(const std::string& host, std::uint16_t port);

struct ProbeOutcome {
    bool ok = false;
    std::uint32_t ms = 0;  // meaningful only when ok
};

// A TCP connect with kConnectTimeout; the socket is closed at once.
ProbeOutcome tcp_probe(const SocketAddress& address);

// One SIP OPTIONS request over UDP; ok when an answer from the server beginning "SIP/2.0 " and
// carrying the request's token arrives within kAnswerWindow of sending. Nothing is sent when
// `user` or `domain` fails is_safe_uri_part.
ProbeOutcome options_probe(const SocketAddress& address, std::string_view user, std::string_view domain);

// The request options_probe sends; `local` is the socket's own address as to_string writes it.
std::string options_request(std::string_view domain, std::string_view user, std::string_view local,
                            std::string_view token);

// Not empty, valid UTF-8, and free of white space, control characters, "<", ">" and '"'.
bool is_safe_uri_part(std::string_view text);

// Eight hexadecimal digits of the nanoseconds within the current second, then the process's
// probe counter (incremented by every call) in at least four: unique among overlapping probes.
std::string probe_token();
std::string format_probe_token(std::uint32_t nanoseconds, std::uint32_t counter);

// Whole milliseconds since `start` on the monotonic clock; 4294967295 when that does not fit.
std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Host-name lookups on threads of their own, so that a caller can stop waiting for a resolver
// that hangs. The number of outstanding lookups is bounded: a caller asking for a host whose
// lookup is still running shares it, and when kMaxPendingLookups distinct hosts are pending a
// new one is answered "no address" at once, so a hanging resolver never piles up threads.
class ResolverPool {
public:
    using Lookup = std::function<std::optional<SocketAddress>(const std::string& host, std::uint16_t port)>;

    explicit ResolverPool(Lookup lookup, std::size_t max_pending = kMaxPendingLookups);

    // A numeric host is answered without a lookup. Otherwise waits up to `wait` for the lookup.
    std::optional<SocketAddress> resolve(const std::string& host, std::uint16_t port,
                                         std::chrono::steady_clock::duration wait);

    // Lookup threads that have not ended yet.
    std::size_t pending() const;

    // The pool resolve_server uses, backed by the system resolver.
    static ResolverPool& system();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The system resolver: getaddrinfo, the first IPv4 address, else the first address.
std::optional<SocketAddress> system_lookup(const std::string& host, std::uint16_t port);

// A numeric IPv4 or IPv6 address with the port; nullopt when `host` is not one.
std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port);

}  // namespace quenby::net
