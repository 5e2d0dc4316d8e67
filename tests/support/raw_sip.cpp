#include "raw_sip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pjsua-lib/pjsua.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace quenby::test {

namespace {

// Builds the IPv4 loopback address in network byte order; port 0 lets bind choose a free port.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Keeps the header block up to and including the CRLF of its last header line, so every header
// line, the last one too, ends in CRLF; a message without a blank line counts wholly as headers.
std::string head_of(const std::string& message) {
    const auto end = message.find("\r\n\r\n");
    return end == std::string::npos ? message : message.substr(0, end + 2);
}

// Every header line with this name, in order.
std::vector<std::string> header_lines(const std::string& message, const std::string& name) {
    std::vector<std::string> values;
    const std::string head = head_of(message);
    // Skips the start line; each pass steps over the CRLF that ended the previous line, and the
    // loop stops once only the final CRLF is left.
    size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        start += 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            // Lines without a colon are passed over; names compare case-insensitively after
            // trailing blanks are cut, so "via :" matches "Via".
            std::string key = line.substr(0, colon);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            if (strcasecmp(key.c_str(), name.c_str()) == 0) {
                // Leading blanks of the value are dropped, so "CSeq:   2 INVITE" yields "2
                // INVITE"; trailing text is kept as it stands.
                size_t v = colon + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
                values.push_back(line.substr(v));
            }
        }
        start = end;
        if (start >= head.size()) break;
    }
    return values;
}

// The method is the first word of the start line; for a response this gives "SIP/2.0".
std::string method_of(const std::string& message) {
    const std::string line = sip_first_line(message);
    const auto space = line.find(' ');
    return space == std::string::npos ? line : line.substr(0, space);
}

int cseq_number(const std::string& message) {
    const auto cseq = sip_header(message, "CSeq");
    // atoi reads the leading number, 7 from "7 NOTIFY"; -1 when the message has no CSeq.
    return cseq ? std::atoi(cseq->c_str()) : -1;
}

}  // namespace

int shim_tcp_port() {
    // Looks at most at the first eight transports pjsua lists and returns the port of the first
    // TCP one.
    pjsua_transport_id ids[8];
    unsigned count = 8;
    if (pjsua_enum_transports(ids, &count) != PJ_SUCCESS) return -1;
    for (unsigned i = 0; i < count; ++i) {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(ids[i], &info) == PJ_SUCCESS && info.type == PJSIP_TRANSPORT_TCP) {
            return info.local_name.port;
        }
    }
    return -1;
}

std::optional<std::string> sip_header(const std::string& message, const std::string& name) {
    auto values = header_lines(message, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

std::string sip_first_line(const std::string& message) {
    return message.substr(0, message.find("\r\n"));
}

int sip_status(const std::string& message) {
    // Only a message starting with "SIP/2.0 " is a response; atoi then reads the code after those
    // eight characters, 200 from "SIP/2.0 200 OK". Every request gives 0.
    if (message.rfind("SIP/2.0 ", 0) != 0) return 0;
    return std::atoi(message.c_str() + 8);
}

std::string sip_tag(const std::string& value) {
    const auto at = value.find(";tag=");
    if (at == std::string::npos) return "";
    const auto start = at + 5;
    // The tag runs to the next ';', '>', blank or line end: "<sip:a@h>;tag=x1;foo" gives "x1".
    const auto end = value.find_first_of(";> \r\n", start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string sip_uri_of(const std::string& value) {
    // With angle brackets the URI is what lies between them ("Bob <sip:b@h:5>;tag=1" gives
    // "sip:b@h:5"); without them, everything before the first ';' ("sip:b@h;tag=1" gives
    // "sip:b@h").
    const auto open = value.find('<');
    if (open != std::string::npos) {
        const auto close = value.find('>', open);
        return value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    return value.substr(0, value.find(';'));
}

std::string tcp_exchange(int port, const std::string& bytes, std::chrono::milliseconds linger) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "";
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; on
        // any error the rest stays unsent and reading starts anyway.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The linger restarts after each chunk, so with the default 300 ms the exchange ends 300
        // ms after the last data, or at once when the shim closes and recv returns 0.
        if (::poll(&p, 1, static_cast<int>(linger.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

RawSipPeer::RawSipPeer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) throw std::runtime_error("no socket");
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof(addr);
    // getsockname reads back the port the kernel picked for port 0.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(socket_);
        throw std::runtime_error("cannot bind the raw SIP peer");
    }
    // A 1 MiB receive buffer leaves room for bursts that arrive while the thread is busy
    // answering.
    const int size = 1 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once socket_ and port_ are set, since run() reads the socket.
    thread_ = std::thread([this] { run(); });
}

RawSipPeer::~RawSipPeer() {
    // run() polls with a 50 ms timeout, so it notices stop_ within about that time; the socket is
    // closed only after the join, when no thread reads it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
}

std::string RawSipPeer::uri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

std::string RawSipPeer::via() const {
    // Each call takes a new number from branch_, the counter answer() also draws tags from, so
    // branches never repeat but may skip numbers.
    return "SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";rport;branch=z9hG4bK-raw" +
           std::to_string(++branch_);
}

void RawSipPeer::send(int to_port, const std::string& bytes) {
    sockaddr_in addr = loopback(to_port);
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

std::vector<std::string> RawSipPeer::received() const {
    // Returns a copy taken under the lock, so callers can read it while the thread keeps
    // appending.
    std::lock_guard lock(mutex_);
    return received_;
}

std::optional<std::string> RawSipPeer::wait_message(const std::function<bool(const std::string&)>& predicate,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate runs under mutex_ at once and after each wake-up, scanning from the oldest
    // message, so the earliest match is returned even if it arrived before this call. It must not
    // call methods that lock mutex_. On timeout found stays empty.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& m : received_) {
            if (predicate(m)) {
                found = m;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool RawSipPeer::wait_count(const std::function<bool(const std::string&)>& predicate, size_t count,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts every matching message received so far, earlier ones included; false when the timeout
    // passes first.
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& m : received_) {
            if (predicate(m)) ++n;
        }
        return n >= count;
    });
}

std::optional<std::string> RawSipPeer::wait_response(const std::string& call_id, int cseq, bool final_only,
                                                     std::chrono::milliseconds timeout) const {
    return wait_message(
        [&](const std::string& m) {
            const int status = sip_status(m);
            // Requests give status 0 and are skipped; only the CSeq number is compared, not its
            // method.
            if (status == 0 || (final_only && status < 200)) return false;
            return sip_header(m, "Call-ID").value_or("") == call_id && cseq_number(m) == cseq;
        },
        timeout);
}

std::optional<RawSipPeer::Subscription> RawSipPeer::wait_subscription(const std::string& event,
                                                                      std::chrono::milliseconds timeout,
                                                                      size_t index) const {
    std::unique_lock lock(mutex_);
    std::optional<Subscription> found;
    changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& s : subscriptions_) {
            // Counts only subscriptions of this event: with index 1, the second "presence"
            // subscription is returned whatever lies between.
            if (s.event == event && n++ == index) {
                found = s;
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t RawSipPeer::subscription_count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& s : subscriptions_) {
        if (s.event == event) ++n;
    }
    return n;
}

std::string RawSipPeer::notify(const Subscription& s, const std::string& extra_headers, const std::string& body,
                               int* cseq_out) {
    // cseq_ starts at 100, so the first request this peer makes up carries CSeq 101; cseq_out lets
    // the caller wait_response for its answer.
    const int cseq = next_cseq();
    if (cseq_out) *cseq_out = cseq;
    // From and To are swapped relative to the SUBSCRIBE, and the request goes to the subscriber's
    // Contact URI; the caller must send the text.
    return "NOTIFY " + s.contact + " SIP/2.0\r\n" + "Via: " + via() + "\r\n" + "Max-Forwards: 70\r\n" +
           "From: " + s.notifier + "\r\n" + "To: " + s.subscriber + "\r\n" + "Call-ID: " + s.call_id + "\r\n" +
           "CSeq: " + std::to_string(cseq) + " NOTIFY\r\n" + "Contact: <" + uri("notifier") + ">\r\n" +
           "Event: " + s.event + "\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void RawSipPeer::run() {
    std::vector<char> buffer(65536);
    while (!stop_) {
        pollfd p{socket_, POLLIN, 0};
        // The 50 ms timeout only serves to recheck stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::string message(buffer.data(), static_cast<size_t>(n));
        {
            // The lock is released before answer(), which locks mutex_ itself to store
            // subscriptions.
            std::lock_guard lock(mutex_);
            received_.push_back(message);
        }
        if (sip_status(message) == 0) answer(message);
        // Waking comes after answer(), so a waiter for a SUBSCRIBE already finds its Subscription
        // stored.
        changed_.notify_all();
    }
}

void RawSipPeer::reply(const std::string& request, int code, const std::string& reason,
                       const std::string& extra_headers, const std::string& to_tag) {
    std::string response = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    // Every Via line is copied in order; the response never has a body.
    for (const auto& via_value : header_lines(request, "Via")) response += "Via: " + via_value + "\r\n";
    std::string to = sip_header(request, "To").value_or("");
    // The to_tag is added only when To has no tag yet, so in-dialog requests keep theirs.
    if (!to_tag.empty() && sip_tag(to).empty()) to += ";tag=" + to_tag;
    response += "From: " + sip_header(request, "From").value_or("") + "\r\n";
    response += "To: " + to + "\r\n";
    response += "Call-ID: " + sip_header(request, "Call-ID").value_or("") + "\r\n";
    response += "CSeq: " + sip_header(request, "CSeq").value_or("") + "\r\n";
    response += extra_headers;
    response += "Content-Length: 0\r\n\r\n";
    // Answers go to the port in the top Via (the shim's own transport).
    const auto top = sip_header(request, "Via").value_or("");
    const auto space = top.find(' ');
    const auto colon = top.find(':', space);
    const int to_port = colon == std::string::npos ? 5060 : std::atoi(top.c_str() + colon + 1);
    send(to_port, response);
}

void RawSipPeer::answer(const std::string& request) {
    const std::string method = method_of(request);
    // ACK gets no response.
    if (method == "ACK") return;
    const std::string expires = sip_header(request, "Expires").value_or("");
    if (method == "REGISTER") {
        const std::string contact = sip_header(request, "Contact").value_or("");
        // Only the Expires header marks removal: "0", or a missing Contact, gets a plain 200;
        // otherwise the Contact is echoed with a one-hour expiry.
        if (expires == "0" || contact.empty()) {
            reply(request, 200, "OK");
        } else {
            reply(request, 200, "OK", "Contact: " + contact + ";expires=3600\r\nExpires: 3600\r\n");
        }
        return;
    }
    if (method == "SUBSCRIBE") {
        const std::string to = sip_header(request, "To").value_or("");
        // A To tag marks a refresh or unsubscribe in an existing dialog, which keeps its tag; a
        // new subscription gets a fresh "raw" tag.
        const bool refresh = !sip_tag(to).empty();
        const std::string tag = refresh ? sip_tag(to) : "raw" + std::to_string(++branch_);
        const std::string event = sip_header(request, "Event").value_or("");
        const bool ending = expires == "0";
        reply(request, 200, "OK", "Contact: <" + uri("notifier") + ">\r\nExpires: " + (ending ? "0" : "600") + "\r\n",
              tag);
        Subscription s;
        // Event parameters are cut, so "presence;id=7" is stored as "presence".
        s.event = event.substr(0, event.find(';'));
        s.call_id = sip_header(request, "Call-ID").value_or("");
        s.subscriber = sip_header(request, "From").value_or("");
        s.notifier = refresh ? to : to + ";tag=" + tag;
        s.contact = sip_uri_of(sip_header(request, "Contact").value_or(""));
        s.entity = sip_uri_of(to);
        // "Expires: 0" ends the subscription, reported as terminated; otherwise it stays active
        // for the 600 seconds the 200 granted.
        std::string state = ending ? "terminated;reason=timeout" : "active;expires=600";
        std::string type;
        std::string body;
        // Only presence and message-summary get a body and hence a NOTIFY; other packages are
        // stored but not notified.
        if (s.event == "presence") {
            type = "application/pidf+xml";
            body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                   "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + s.entity + "\">\r\n"
                   "<tuple id=\"t1\"><status><basic>open</basic></status></tuple>\r\n</presence>\r\n";
        } else if (s.event == "message-summary") {
            type = "application/simple-message-summary";
            body = "Messages-Waiting: no\r\n";
        }
        // Only new dialogs are stored, so subscription_count counts dialogs, not SUBSCRIBE
        // requests.
        if (!refresh) {
            std::lock_guard lock(mutex_);
            subscriptions_.push_back(s);
        }
        if (!type.empty() && !s.contact.empty()) {
            const std::string notify_text =
                notify(s, "Subscription-State: " + state + "\r\nContent-Type: " + type + "\r\n", body);
            const auto at = s.contact.rfind(':');
            const int to_port = at == std::string::npos ? 5060 : std::atoi(s.contact.c_str() + at + 1);
            send(to_port, notify_text);
        }
        return;
    }
    if (method == "INVITE") {
        // Incoming calls are turned down as busy, with a To tag on the final response.
        reply(request, 486, "Busy Here", "", "raw" + std::to_string(++branch_));
        return;
    }
    // Any other method gets a plain 200.
    reply(request, 200, "OK");
}

}  // namespace quenby::test
