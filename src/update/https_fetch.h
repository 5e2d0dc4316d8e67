// One HTTPS GET with libcurl, for the updater. It blocks the calling thread until the answer,
// an error or the time limit, so it is called from a pool thread, never from the window's.
//
// Only https addresses are fetched and only https redirects followed (HTTP/1.1 only); the
// server's certificate is always verified against the system's certificate authorities and the
// address's host, and no certificate error is ever ignored. The request asks for the body as it
// is (no compression), decodes nothing and refuses a compressed answer. An answer's head (status
// line and header lines) may not exceed kMaxHeadBytes and its body `max_bytes`: the request ends
// as soon as more has been received. libcurl holds at most a small buffer at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/manifest.h"

namespace quenby::update {

// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;
// The most of one answer's head that a request takes: a release server's heads, redirects with
// long signed addresses among them, are a few KiB.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct HttpsRequest {
    std::string url;
    std::string accept;  // the Accept header; empty: none is sent
    std::size_t max_bytes = kMaxManifestBytes;
    // The whole request, from the first connection to the last byte.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // The longest silence of the server while the request is under way.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // The request fails when it brings fewer than `min_bytes_per_window` bytes in any stretch
    // of `rate_window` (0: no such limit).
    std::size_t min_bytes_per_window = 0;
    std::chrono::milliseconds rate_window{std::chrono::minutes(1)};
    // When set, the body of a 2xx answer goes here piece by piece as it arrives, instead of into
    // HttpsResponse::body, and the bodies of other answers are dropped. A piece it refuses ends
    // the request with its text.
    std::function<Result<void>(std::string_view)> sink;
};

struct HttpsResponse {
    int status = 0;  // the HTTP status of the last answer (after redirects)
    std::string body;  // empty when the request had a sink
};

// The updater's user agent: "Quenby/<version>".
std::string updater_user_agent();

// Fetches `request.url`. Any HTTP status is an answer; an error is the network layer's text (no
// connection, a refused certificate, a redirect that is not https, a head or a body over its
// limit, the time limit, too slow a transfer, a compressed answer, an answer cut short).
Result<HttpsResponse> https_get(const HttpsRequest& request);

// The application is ending: every request under way ends within moments and every later one
// fails at once, with the text kRequestsEnded. It holds until the process ends. Any thread.
void end_all_requests();

// The error of a request ended by end_all_requests.
inline constexpr std::string_view kRequestsEnded = "the application is ending";

// Runs `step` unless end_all_requests has been called, which waits meanwhile: a step that must
// never happen once the application is ending (starting an installer) either ran before or never
// runs. Fails with kRequestsEnded without running it.
Result<void> unless_ending(const std::function<Result<void>()>& step);

#ifdef QUENBY_UPDATE_TESTING
// Test builds only (the test variant of this library): from now on every request trusts exactly
// the certificate authorities in `pem` (PEM text) instead of the system's; an empty text
// restores the system's. Fails when `pem` holds no certificate.
Result<void> trust_only_for_tests(std::string_view pem);
#endif

}  // namespace quenby::update
