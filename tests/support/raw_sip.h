// A SIP peer made of bare sockets, for tests that send hand-made (and hostile) messages:
// it answers REGISTER and SUBSCRIBE like a registrar and a notifier, remembers the
// subscription dialogs so that tests can send NOTIFYs inside them, and records every
// message it receives. Only 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenby::test {

// The local port of the shim's TCP transport, -1 when there is none.
int shim_tcp_port();

// The value of the first header line with this name (case-insensitive), without the name,
// the colon and leading blanks; none when absent. Only the header part is searched.
std::optional<std::string> sip_header(const std::string& message, const std::string& name);
// The first line of a message.
std::string sip_first_line(const std::string& message);
// The status code of a response, 0 for a request.
int sip_status(const std::string& message);
// The value of a tag parameter in a From or To value ("" when none).
std::string sip_tag(const std::string& value);
// The URI inside the angle brackets of a name-addr (or the whole value without parameters).
std::string sip_uri_of(const std::string& value);

// Sends bytes to 127.0.0.1:port over a fresh TCP connection and returns what arrives until
// `linger` passes without new data (or the peer closes). "" when the connection fails.
std::string tcp_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds linger = std::chrono::milliseconds(300));

class RawSipPeer {
public:
    // A subscription that this peer accepted as notifier.
    struct Subscription {
        std::string event;        // "presence" or "message-summary"
        std::string call_id;
        std::string subscriber;   // the subscriber's From value (with its tag): our To
        std::string notifier;     // our From value, with our tag
        std::string contact;      // the subscriber's Contact URI: the target of NOTIFYs
        std::string entity;       // the URI that was subscribed to
    };

    RawSipPeer();
    ~RawSipPeer();
    RawSipPeer(const RawSipPeer&) = delete;
    RawSipPeer& operator=(const RawSipPeer&) = delete;

    int port() const { return port_; }
    std::string uri(const std::string& user) const;
    // A Via value for requests sent from this peer, with a fresh branch.
    std::string via() const;

    // Sends one datagram from this peer's socket to 127.0.0.1:to_port.
    void send(int to_port, const std::string& bytes);

    // Every message received so far, in order.
    std::vector<std::string> received() const;
    // Waits until a received message satisfies the predicate; returns it.
    std::optional<std::string> wait_message(const std::function<bool(const std::string&)>& predicate,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` received messages satisfy the predicate.
    bool wait_count(const std::function<bool(const std::string&)>& predicate, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a response to the request with this Call-ID and CSeq number; with `final_only`
    // provisional responses are passed over.
    std::optional<std::string> wait_response(const std::string& call_id, int cseq, bool final_only = true,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the shim subscribed to the event package; the subscription with that index
    // among those of the package (the first by default).
    std::optional<Subscription> wait_subscription(const std::string& event,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                  size_t index = 0) const;
    // How many subscriptions to the package this peer has accepted.
    size_t subscription_count(const std::string& event) const;

    // An in-dialog NOTIFY text for a subscription (CSeq from this peer's counter).
    std::string notify(const Subscription& subscription, const std::string& extra_headers,
                       const std::string& body, int* cseq_out = nullptr);
    // The next CSeq number for requests this peer makes up.
    int next_cseq() { return ++cseq_; }

private:
    void run();
    void answer(const std::string& request);
    void reply(const std::string& request, int code, const std::string& reason,
               const std::string& extra_headers = "", const std::string& to_tag = "");

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> cseq_{100};
    mutable std::atomic<unsigned> branch_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> received_;
    std::vector<Subscription> subscriptions_;
    std::thread thread_;
};

}  // namespace quenby::test
